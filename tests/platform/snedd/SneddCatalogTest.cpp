// The paper catalog as the sync program reads and changes it: rows, values,
// row status, deletion refusals, trays, profile associations, events, and
// what another process sees.
#include "tests/platform/snedd/SneddTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace snedd_test;

namespace {

const char* const kPlainA4 = "Plain210x297";      // tray 1
const char* const kBond = "Bond210x297";          // free
const char* const kSilk = "Silk210x297";          // free
const char* const kLockedMatt = "Coated Matt320x450";
const char* const kNewsprint = "Newsprint210x297"; // in a job
const char* const kTemplate = "Template Plain";
const char* const kLockedTemplate = "Template Heavy";

class SneddCatalogTest : public ColourCatalogTest {};

TEST_F(SneddCatalogTest, RowsValuesAndPpdSettingsAsTheCatalogReaderTakesThem)
{
    char** names = nullptr;
    char** display = nullptr;
    int32_t columns = 0;
    ASSERT_EQ(PCAT_getVisibleColumnNames(h, "en_US", &names, &display, &columns, nullptr), 0);
    ASSERT_EQ(columns, 10);
    EXPECT_STREQ(names[0], "DescriptiveName");
    EXPECT_STREQ(display[1], "Size");

    int32_t* ids = nullptr;
    char** rowNames = nullptr;
    char** rowStatus = nullptr;
    PCAT_Row* rows = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PCAT_getAllRowsEx(h, "en_US", names, columns, &ids, &rowNames, &rowStatus, &rows, &count, nullptr), 0);
    ASSERT_EQ(count, 30);
    const int32_t bond = midOf(h, kBond);
    bool seen = false;
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(rows[i].count, columns);
        if (ids[i] == bond) {
            seen = true;
            EXPECT_STREQ(rows[i].values[0], "Bond");
            EXPECT_STREQ(rows[i].values[1], "210x297");
            EXPECT_STREQ(rows[i].values[3], "100");
            EXPECT_STREQ(rowNames[i], kBond);
            // The second list is not the row status (101 for Bond): its texts are left open.
            EXPECT_STREQ(rowStatus[i], "0");
        }
        if (i > 0) {
            EXPECT_LT(ids[i - 1], ids[i]) << "catalog order is ascending media id";
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(PCAT_freeRows(rows, count), 0);
    freeBlock(ids);
    freeList(rowNames, count);
    freeList(rowStatus, count);
    freeList(names, columns);
    freeList(display, columns);

    char** keys = nullptr;
    char** values = nullptr;
    int32_t nk = 0, nv = 0;
    ASSERT_EQ(PCAT_getPPDKeys(h, &keys, &nk, nullptr), 0);
    ASSERT_EQ(PCAT_getPPDValues(h, bond, &values, &nv, nullptr), 0);
    ASSERT_EQ(nk, 4);
    ASSERT_EQ(nv, 4);
    EXPECT_STREQ(keys[1], "MediaWeight");
    EXPECT_STREQ(values[1], "100");
    freeList(keys, nk);
    freeList(values, nv);

    // "Publish" and "QOR:Publish" name the same value; a value the medium has not is refused.
    for (const char* key : {"Publish", "QOR:Publish"}) {
        char* text = nullptr;
        ASSERT_EQ(PCAT_getPCValue(h, "en_US", midOf(h, "Photo Gloss210x297"), key, &text, nullptr), 0);
        EXPECT_STREQ(text, "no");
        freeBlock(text);
    }
    char* none = nullptr;
    EXPECT_EQ(PCAT_getPCValue(h, "en_US", bond, "NoSuchValue", &none, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SneddCatalogTest, RowStatusTellsInUseLockedAndTemplateMedia)
{
    const struct {
        const char* name;
        int status;
    } cases[] = {
        {kBond, PC_STATUS_AVAILABLE},      {kPlainA4, PC_STATUS_IN_TRAY},
        {kNewsprint, PC_STATUS_IN_JOB},    {"Brochure Matt320x450", PC_STATUS_IN_PRESET},
        {"Banner297x1200", PC_STATUS_IN_PRINTER}, {kLockedMatt, PC_STATUS_LOCKED},
        {kTemplate, PC_STATUS_TEMPLATE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(h, midOf(h, c.name)), c.status) << c.name;
    }
    EXPECT_EQ(statusOf(h, 999), OSTREL_E_NOT_FOUND);
}

TEST_F(SneddCatalogTest, LockedAndInUseMediaRefuseDeletionAndADeletedMediumIsGone)
{
    const struct {
        const char* name;
        int status;
    } refused[] = {
        {kLockedMatt, OSTREL_E_LOCKED},     {kLockedTemplate, OSTREL_E_LOCKED},
        {kPlainA4, OSTREL_E_IN_USE},        {kNewsprint, OSTREL_E_IN_USE},
        {"Banner297x1200", OSTREL_E_IN_USE},
    };
    for (const auto& c : refused) {
        const int32_t mid = midOf(h, c.name);
        EXPECT_EQ(PCAT_deleteRow(h, mid, 1, nullptr), c.status) << c.name;
        EXPECT_EQ(midOf(h, c.name), mid) << c.name << " stays";
    }
    EXPECT_EQ(PCAT_deleteRow(h, 999, 1, nullptr), OSTREL_E_NOT_FOUND);

    const int32_t bond = midOf(h, kBond);
    const std::size_t before = mediaMap(h).size();
    EXPECT_EQ(PCAT_deleteRow(h, bond, 1, nullptr), 0);
    EXPECT_EQ(mediaMap(h).size(), before - 1);
    EXPECT_EQ(statusOf(h, bond), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(PCAT_deleteRow(h, bond, 1, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(PCAT_putPCValue(h, "en_US", bond, "ProductID", "X", nullptr), OSTREL_E_NOT_FOUND);

    // A template that is not locked can go.
    EXPECT_EQ(PCAT_deleteRow(h, midOf(h, kTemplate), 1, nullptr), 0);
}

TEST_F(SneddCatalogTest, TraysHoldMediaAndAnEmptiedTrayFreesItsMedium)
{
    PCAT_TrayInfo** trays = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PCAT_getAllTrayInfo(h, "en_US", &trays, &count, nullptr), 0);
    ASSERT_EQ(count, 4);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(trays[i]->trayNo, i + 1);
    }
    EXPECT_STREQ(trays[0]->trayName, "Tray1");
    EXPECT_EQ(trays[0]->mid, midOf(h, kPlainA4));
    EXPECT_STREQ(trays[3]->trayDisp, "Bypass tray");
    EXPECT_EQ(trays[3]->mid, -1);
    EXPECT_EQ(PCAT_freeTrayInfo(trays, count), 0);

    const int32_t bond = midOf(h, kBond);
    const struct {
        int32_t tray, mid;
        int status;
    } cases[] = {
        {4, bond, 0},
        {9, bond, OSTREL_E_NOT_FOUND},
        {4, 999, OSTREL_E_NOT_FOUND},
        {4, midOf(h, kTemplate), OSTREL_E_ARGUMENT},
        {4, -2, OSTREL_E_ARGUMENT},
        {1, -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PCAT_assignTrayInTable(h, c.tray, c.mid, nullptr), c.status) << c.tray << " " << c.mid;
    }
    ASSERT_EQ(PCAT_getAllTrayInfo(h, "en_US", &trays, &count, nullptr), 0);
    EXPECT_EQ(trays[0]->mid, -1);
    EXPECT_EQ(trays[3]->mid, bond);
    EXPECT_EQ(PCAT_freeTrayInfo(trays, count), 0);
    EXPECT_EQ(statusOf(h, bond), PC_STATUS_IN_TRAY);
    EXPECT_EQ(PCAT_deleteRow(h, bond, 1, nullptr), OSTREL_E_IN_USE);
    EXPECT_EQ(PCAT_deleteRow(h, midOf(h, kPlainA4), 1, nullptr), 0);
}

TEST_F(SneddCatalogTest, ProfileAssociationsAndValuesAreWrittenPerMedium)
{
    const int32_t gloss = midOf(h, "Coated Gloss210x297");
    const int32_t synthetic = midOf(h, "Synthetic320x450");
    char* front = nullptr;
    char* back = nullptr;
    ASSERT_EQ(PCAT_getColorProfileAssociation(h, synthetic, &front, &back, nullptr), 0);
    EXPECT_STREQ(front, "%2");
    EXPECT_EQ(back, nullptr) << "a side without a profile is null";
    freeBlock(front);

    // Locked media take values and associations too.
    for (int32_t mid : {gloss, midOf(h, kLockedMatt)}) {
        EXPECT_EQ(PCAT_updateColorProfileAssociation(h, mid, "%2", "", nullptr), 0);
        ASSERT_EQ(PCAT_getColorProfileAssociation(h, mid, &front, &back, nullptr), 0);
        EXPECT_STREQ(front, "%2");
        EXPECT_EQ(back, nullptr);
        freeBlock(front);
        EXPECT_EQ(PCAT_putPCValue(h, "en_US", mid, "ProductID", "NEW-1", nullptr), 0);
        char* text = nullptr;
        ASSERT_EQ(PCAT_getPCValue(h, "en_US", mid, "ProductID", &text, nullptr), 0);
        EXPECT_STREQ(text, "NEW-1");
        freeBlock(text);
    }
    EXPECT_EQ(PCAT_putPCValue(h, "en_US", gloss, "QOR:FrontColorProfile", "%3", nullptr), 0);
    ASSERT_EQ(PCAT_getColorProfileAssociation(h, gloss, &front, &back, nullptr), 0);
    EXPECT_STREQ(front, "%3");
    freeBlock(front);

    EXPECT_EQ(PCAT_updateColorProfileAssociation(h, 999, "%1", "%1", nullptr), OSTREL_E_NOT_FOUND);
    // What a media list could not carry is refused.
    for (const auto& nv : {std::make_pair("QOR:MID", "7"), std::make_pair("Two words", "x"),
                           std::make_pair("ProductID", "a\x01b")}) {
        EXPECT_EQ(PCAT_putPCValue(h, "en_US", gloss, nv.first, nv.second, nullptr), OSTREL_E_ARGUMENT) << nv.first;
    }
}

TEST_F(SneddCatalogTest, ChangesOfOneProcessAreSeenByAnother)
{
    const int32_t bond = midOf(h, kBond);
    const int32_t silk = midOf(h, kSilk);
    const std::string address = colour.address;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OstrelServerHandle* other = osim::connect(osim::findServer(address), "other");
        int failures = 0;
        failures += PCAT_deleteRow(other, bond, 1, nullptr) != 0;
        failures += PCAT_putPCValue(other, "en_US", silk, "ProductID", "SILK-2", nullptr) != 0;
        failures += PCAT_assignTrayInTable(other, 4, silk, nullptr) != 0;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(midOf(h, kBond), -1);
    char* text = nullptr;
    ASSERT_EQ(PCAT_getPCValue(h, "en_US", silk, "ProductID", &text, nullptr), 0);
    EXPECT_STREQ(text, "SILK-2");
    freeBlock(text);
    EXPECT_EQ(PCAT_deleteRow(h, silk, 1, nullptr), OSTREL_E_IN_USE) << "the other process loaded it into tray 4";
}

TEST_F(SneddCatalogTest, BadHandlesAndNullOutputsAreRefused)
{
    int32_t* ids = nullptr;
    char** names = nullptr;
    int32_t n = 0;
    char* text = nullptr;
    PCAT_TrayInfo** trays = nullptr;
    OstrelNotificationBlock block{};
    auto* stale = reinterpret_cast<OstrelServerHandle*>(&block);
    const struct {
        const char* what;
        int status;
        int expected;
    } cases[] = {
        {"null handle", PCAT_getMIDs(nullptr, &ids, &names, &n, nullptr), OSTREL_E_HANDLE},
        {"unknown handle", PCAT_deleteRow(stale, 1, 1, nullptr), OSTREL_E_HANDLE},
        {"null ids", PCAT_getMIDs(h, nullptr, &names, &n, nullptr), OSTREL_E_ARGUMENT},
        {"null text", PCAT_getPCValue(h, "en_US", 1, "Publish", nullptr, nullptr), OSTREL_E_ARGUMENT},
        {"null key", PCAT_getPCValue(h, "en_US", 1, nullptr, &text, nullptr), OSTREL_E_ARGUMENT},
        {"null status", PCAT_getPCRowStatus(h, 1, nullptr, nullptr), OSTREL_E_ARGUMENT},
        {"null trays", PCAT_getAllTrayInfo(h, "en_US", &trays, nullptr, nullptr), OSTREL_E_ARGUMENT},
        {"null value", PCAT_putPCValue(h, "en_US", 1, "ProductID", nullptr, nullptr), OSTREL_E_ARGUMENT},
        {"null buffer", PCAT_export(h, nullptr, &n, nullptr), OSTREL_E_ARGUMENT},
        {"null callback", PCAT_getEvents(h, "en_US", nullptr, nullptr, &block), OSTREL_E_ARGUMENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.what;
    }
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(trays, nullptr);
}

TEST_F(SneddCatalogTest, ReleasingRowsTwiceIsABadRelease)
{
    const char* columns[] = {"DescriptiveName"};
    int32_t* ids = nullptr;
    char** names = nullptr;
    char** statuses = nullptr;
    PCAT_Row* rows = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PCAT_getAllRowsEx(h, "en_US", columns, 1, &ids, &names, &statuses, &rows, &count, nullptr), 0);
    EXPECT_GT(osim::outstandingBlocks(), 4u);
    EXPECT_EQ(PCAT_freeRows(rows, count), 0);
    EXPECT_NE(PCAT_freeRows(rows, count), 0);
    EXPECT_EQ(osim::badReleases(), 1u);
    freeBlock(ids);
    freeList(names, count);
    freeList(statuses, count);
    osim::unload(); // books reset for TearDown's check
}

struct Received {
    std::atomic<int> calls{0};
    std::atomic<int> lastMid{0};
    std::atomic<bool> otherThread{true};
    std::thread::id caller = std::this_thread::get_id();
};

void onEvent(OstrelPCATEvent* event, void* user)
{
    auto* r = static_cast<Received*>(user);
    r->lastMid = event->mid;
    if (std::this_thread::get_id() == r->caller) {
        r->otherThread = false;
    }
    r->calls++;
}

TEST_F(SneddCatalogTest, EventsArriveOnTheFrameworksThreadUntilCancelled)
{
    colour.server->write("events.json",
                         osim::parse(R"({"PCAT":[{"every":0.02,"for":30,"start":0.02,
                                                  "event":{"type":3,"mid":6,"name":"Bond210x297"}}]})"));
    Received received;
    OstrelNotificationBlock block{};
    ASSERT_EQ(PCAT_getEvents(h, "en_US", onEvent, &received, &block), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.calls < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(osim::cancelEventSource(&block));
    const int atCancel = received.calls;
    EXPECT_GE(atCancel, 3);
    EXPECT_EQ(received.lastMid, 6);
    EXPECT_TRUE(received.otherThread);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(received.calls, atCancel);
}

TEST(SneddEncodingTest, TextsComeInTheServersEncodingAndTheMediaListInUtf8)
{
    kvt_test::SimRoot root;
    CatalogServer mac = seed("macroman", "MacRoman");
    const std::string utf8 = "Papier glacé210x297";
    const std::string macName = osim::convert(utf8, "UTF-8", "MacRoman");
    ASSERT_NE(macName, utf8);
    EXPECT_NE(midOf(mac.handle, macName), -1);
    EXPECT_EQ(midOf(mac.handle, utf8), -1);
    EXPECT_NE(exportText(mac.handle).find("DescriptiveName=\"Papier glacé\""), std::string::npos);

    // A value written in the server's encoding is kept as the same text.
    const int32_t mid = midOf(mac.handle, macName);
    const std::string macValue = osim::convert("Grün–Weiß", "UTF-8", "MacRoman");
    ASSERT_EQ(PCAT_putPCValue(mac.handle, "de_DE", mid, "ProductID", macValue.c_str(), nullptr), 0);
    char* text = nullptr;
    ASSERT_EQ(PCAT_getPCValue(mac.handle, "de_DE", mid, "ProductID", &text, nullptr), 0);
    EXPECT_EQ(std::string(text), macValue);
    freeBlock(text);
    EXPECT_NE(exportText(mac.handle).find("ProductID=\"Grün–Weiß\""), std::string::npos);
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
}

} // namespace
