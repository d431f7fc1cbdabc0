// Connection, server identity, devices and features, faults and the reboot window.
#include "TavikTestSupport.h"

#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikFeat.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

#include <chrono>
#include <thread>

using namespace tavik_test;

namespace {

std::string serialOf(OstrelServerHandle* h)
{
    OstrelServerInfo* info = nullptr;
    EXPECT_EQ(0, SERVER_getInfo(h, &info, nullptr));
    std::string serial = info && info->serialNumber ? info->serialNumber : "<none>";
    SERVER_freeInfo(h, info, nullptr);
    return serial;
}

} // namespace

TEST(TavikConnect, RefusesWhatAServerWould)
{
    std::string address = seedServer("colour");
    std::string down = seedServer("colour");
    setFaults(down, R"({"conditions": {"unreachable": true}})");
    struct Case {
        const char* what;
        std::string address;
        const char* user;
        int status;
    } cases[] = {
        {"admin", address, "admin", 0},
        {"listed user", address, "operator", 0},
        {"unknown user", address, "guest", OSTREL_E_AUTH},
        {"no such server", "nowhere.test", "admin", OSTREL_E_UNREACHABLE},
        {"unreachable server", down, "admin", OSTREL_E_UNREACHABLE},
        {"empty address", "", "admin", OSTREL_E_ARGUMENT},
    };
    for (const auto& c : cases) {
        OstrelServerHandle* h = nullptr;
        EXPECT_EQ(c.status, QORM_connectUTF8(c.address.c_str(), c.user, "test", "", -1, -1, &h, nullptr)) << c.what;
        EXPECT_EQ(c.status == 0, h != nullptr) << c.what;
        if (h) {
            EXPECT_EQ(0, INIT_handleIsValid(h, nullptr));
            EXPECT_EQ(0, INIT_disconnect(h, nullptr));
        }
    }
    EXPECT_EQ(OSTREL_E_ARGUMENT, QORM_connectUTF8(address.c_str(), "admin", "test", "", -1, -1, nullptr, nullptr));
    // A handle that was disconnected is refused, not dereferenced.
    OstrelServerHandle* h = connectTo(address);
    INIT_disconnect(h, nullptr);
    EXPECT_EQ(OSTREL_E_HANDLE, INIT_handleIsValid(h, nullptr));
    EXPECT_EQ(OSTREL_E_HANDLE, SERVER_getInfo(h, nullptr, nullptr));
}

TEST(TavikServer, InformationWithAndWithoutSerial)
{
    std::string address = seedServer("colour");
    OstrelServerHandle* h = connectTo(address);
    OstrelServerInfo* info = nullptr;
    ASSERT_EQ(0, SERVER_getInfo(h, &info, nullptr));
    EXPECT_STREQ("PRESS-COLOUR-01", info->serverName);
    EXPECT_STREQ("3.2.0.118", info->buildVersion);
    EXPECT_STREQ("SN-4471-0091", info->serialNumber);
    EXPECT_EQ(1, info->deviceCount);
    EXPECT_GT(info->serverTime, 1700000000);
    EXPECT_EQ(0, SERVER_freeInfo(h, info, nullptr));

    char* id = nullptr;
    ASSERT_EQ(0, SERVER_getProductID(h, &id, nullptr));
    EXPECT_STREQ("VX-8800C", id);
    ostrel_free(id);

    setFaults(address, R"({"conditions": {"noSerial": true}})");
    EXPECT_EQ("<none>", serialOf(h));
    INIT_disconnect(h, nullptr);
    EXPECT_EQ(0u, osim::outstandingBlocks());
}

TEST(TavikServer, DevicesAndFeaturesInServerOrder)
{
    std::string address = seedServer("colour2");
    OstrelServerHandle* h = connectTo(address);
    char** names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, DEV_getPrettyDeviceNameList(h, &names, &count, nullptr));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("Colour Press 2", names[0]);
    EXPECT_STREQ("Colour Press 2 Finisher", names[1]);
    freeStringList(names, count);
    ASSERT_EQ(0, DEV_getDeviceNameList(h, &names, &count, nullptr));
    EXPECT_STREQ("dev1", names[1]);
    freeStringList(names, count);

    char** values = nullptr;
    ASSERT_EQ(0, FEAT_getFeatureList(h, &names, &values, &count, nullptr));
    ASSERT_EQ(7, count);
    EXPECT_STREQ("NONPPP_PAPER_CATALOG", names[0]);
    EXPECT_STREQ("UTF8_VERSION", names[6]);
    EXPECT_STREQ("3", values[6]);
    freeStringList(names, count);
    freeStringList(values, count);
    EXPECT_EQ(OSTREL_E_ARGUMENT, FEAT_getFeatureOptions(h, &names, nullptr, &count, nullptr));
    INIT_disconnect(h, nullptr);
    EXPECT_EQ(0u, osim::outstandingBlocks());
}

TEST(TavikServer, InjectedFaultsAndDelaysTakeEffectAndStop)
{
    std::string address = seedServer("colour");
    OstrelServerHandle* h = connectTo(address);
    setFaults(address, R"({"functions": {"SERVER_getInfo": {"status": -7, "from": 2, "count": 2},
                           "DEV_getDeviceNameList": {"status": 0, "delayMs": 300, "count": 1}}})");
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        OstrelServerInfo* info = nullptr;
        statuses.push_back(SERVER_getInfo(h, &info, nullptr));
        EXPECT_EQ(statuses.back() == 0, info != nullptr);
        if (info)
            SERVER_freeInfo(h, info, nullptr);
    }
    EXPECT_EQ((std::vector<int>{0, -7, -7, 0}), statuses);

    auto timed = [&] {
        auto start = std::chrono::steady_clock::now();
        char** names = nullptr;
        int32_t count = 0;
        EXPECT_EQ(0, DEV_getDeviceNameList(h, &names, &count, nullptr));
        freeStringList(names, count);
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(timed(), std::chrono::milliseconds(300));
    EXPECT_LT(timed(), std::chrono::milliseconds(300));

    // The journal shows each call with its status.
    auto lines = journal(address, "SERVER_getInfo");
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(-7, lines[1]->getValue<int>("status"));
    INIT_disconnect(h, nullptr);
}

TEST(TavikServer, RebootEndsConnectionsAndTheServerComesBack)
{
    std::string address = seedServer("colour");
    osim::Server(address).update("server.json", [](osim::Json& doc) {
        doc->set("rebootSeconds", 1);
        return true;
    });
    OstrelServerHandle* before = connectTo(address);
    ASSERT_EQ(0, SERVER_reboot(before, nullptr));

    OstrelServerHandle* h = nullptr;
    EXPECT_EQ(OSTREL_E_UNREACHABLE, QORM_connectUTF8(address.c_str(), "admin", "t", "", -1, -1, &h, nullptr));
    EXPECT_NE(0, INIT_handleIsValid(before, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    // Reachable again, but the old connection did not survive the reboot.
    EXPECT_NE(0, INIT_handleIsValid(before, nullptr));
    OstrelServerHandle* after = connectTo(address);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(0, INIT_handleIsValid(after, nullptr));
    EXPECT_EQ("SN-4471-0091", serialOf(after));
    INIT_disconnect(before, nullptr);
    INIT_disconnect(after, nullptr);
}

TEST(TavikServer, MacRomanServerHandsOutMacRomanBytes)
{
    std::string address = seedServer("macroman");
    OstrelServerHandle* h = connectTo(address);
    OstrelServerInfo* info = nullptr;
    ASSERT_EQ(0, SERVER_getInfo(h, &info, nullptr));
    EXPECT_STREQ("Presse Caf\x8E", info->serverName);
    SERVER_freeInfo(h, info, nullptr);

    char** names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, DEV_getPrettyDeviceNameList(h, &names, &count, nullptr));
    EXPECT_STREQ("Presse Couleur \xD0 Z\x9Frich", names[0]);
    freeStringList(names, count);

    char* encoding = nullptr;
    ASSERT_EQ(0, LOCL_getDefaultEncoding(h, &encoding, nullptr));
    EXPECT_STREQ("MacRoman", encoding);
    ostrel_free(encoding);

    // A localisation session opened for UTF-8 hands out UTF-8; one opened for the
    // server's encoding hands out MacRoman.
    for (auto [enc, expected] : {std::pair<const char*, const char*>{"UTF8", "Couch\xC3\xA9 \xC3\xA9pais"},
                                 {"", "Couch\x8E \x8Epais"}}) {
        OstrelSessionHandle locl{};
        ASSERT_EQ(0, LOCL_openSession(h, 0, "", enc, &locl, nullptr));
        char* text = nullptr;
        ASSERT_EQ(0, LOCL_getStringWithContext(&locl, "MediaType", "Coated", &text, nullptr));
        EXPECT_STREQ(expected, text);
        ostrel_free(text);
        EXPECT_EQ(OSTREL_E_NOT_FOUND, LOCL_getString(&locl, "Unknown", &text, nullptr));
        EXPECT_EQ(nullptr, text);
        LOCL_closeSession(&locl, nullptr);
    }
    INIT_disconnect(h, nullptr);
    EXPECT_EQ(0u, osim::outstandingBlocks());
}
