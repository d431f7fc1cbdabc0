#include "platform/glimmet/GlimmetDefaults.h"
#include "platform/glimmet/GlimmetICCM.h"
#include "platform/glimmet/GlimmetL10N.h"
#include "platform/glimmet/GlimmetSpot.h"
#include "tests/support/SimRoot.h"
#include "tools/printsim/Fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

const std::string kBom = "\xEF\xBB\xBF";

void freeText(char* text)
{
    if (text) {
        EXPECT_TRUE(osim::releaseBlock(text, {"text"}, "ostrel_free"));
    }
}

std::vector<std::string> takeList(char** list, int32_t count)
{
    std::vector<std::string> texts(list, list + count);
    if (list && count) {
        EXPECT_TRUE(osim::releaseStringList(list, count, "freeStringList"));
    }
    return texts;
}

// Bytes that the server accepts as an ICC profile.
std::string iccBytes(std::size_t size, char fill)
{
    std::string data(size, fill);
    data.replace(36, 4, "acsp");
    data.replace(16, 4, "CMYK");
    return data;
}

std::shared_ptr<osim::Server> seedServer(const kvt_test::SimRoot& root, const std::string& address,
                                         const std::string& kind, int profiles = 0, std::size_t profileBytes = 0)
{
    root.addServer(address);
    auto srv = osim::findServer(address);
    printsim::FixtureSpec fixture;
    fixture.kind = kind;
    fixture.address = address;
    fixture.profiles = profiles;
    fixture.profileBytes = profileBytes;
    printsim::seedColour(*srv, fixture);
    return srv;
}

double epochNow()
{
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

class GlimmetTest : public ::testing::Test {
protected:
    kvt_test::SimRoot root;
    std::shared_ptr<osim::Server> server = seed("10.0.0.20", "colour");
    OstrelServerHandle* conn = osim::connect(server, "admin");

    std::shared_ptr<osim::Server> seed(const std::string& address, const std::string& kind)
    {
        auto srv = seedServer(root, address, kind);
        srv->write("server.json", osim::parse(R"({"devices":[{"name":"dev0","prettyName":"Colour Press 1"}]})"));
        return srv;
    }

    int open(OstrelSessionHandle& h, const char* resource, const char* access = "ADMIN")
    {
        return ostrel_COLR_openSession(conn, "Colour Press 1", resource, access, "", "", "", &h, nullptr);
    }

    std::string property(OstrelSessionHandle& h, const std::string& key, int* status = nullptr)
    {
        char* value = nullptr;
        int rc = ostrel_COLR_getProperty(&h, key.c_str(), &value, nullptr);
        if (status) {
            *status = rc;
        }
        std::string text = value ? value : "";
        freeText(value);
        return text;
    }

    std::string mapDescription(OstrelSessionHandle& h, const std::string& description)
    {
        char* id = nullptr;
        ostrel_ICCM_mapDescriptionToProfile(&h, description.c_str(), &id, nullptr);
        std::string text = id ? id : "";
        freeText(id);
        return text;
    }

    std::string readAll(OstrelSessionHandle& h, const std::string& id, int* reads = nullptr)
    {
        ostrel_ICCProfileHandle p = nullptr;
        EXPECT_EQ(ostrel_ICCM_openProfile(&h, id.c_str(), ostrel_icc_open_read, &p, nullptr), 0);
        std::string data;
        char buffer[8192];
        for (int n = 1;; ++n) {
            int32_t size = sizeof(buffer);
            EXPECT_EQ(ostrel_ICCM_readProfile(p, buffer, &size, nullptr), 0);
            if (size <= 0) {
                if (reads) {
                    *reads = n;
                }
                break;
            }
            data.append(buffer, static_cast<std::size_t>(size));
        }
        EXPECT_EQ(ostrel_ICCM_closeProfile(p, nullptr, nullptr), 0);
        return data;
    }

    // Creates a profile in 8 KB writes; its id, or "" when the close refused.
    std::string create(OstrelSessionHandle& h, const std::string& description, const std::string& data,
                       int* closeStatus = nullptr)
    {
        ostrel_ICCProfileHandle p = nullptr;
        EXPECT_EQ(ostrel_ICCM_createProfile(&h, ostrel_icc_output, description.c_str(), "Made here", &p, nullptr), 0);
        for (std::size_t at = 0; at < data.size(); at += 8192) {
            int32_t written = 0;
            ostrel_ICCM_writeProfile(p, data.data() + at, int32_t(std::min<std::size_t>(8192, data.size() - at)),
                                     &written, nullptr);
        }
        char* id = nullptr;
        int rc = ostrel_ICCM_closeProfile(p, &id, nullptr);
        if (closeStatus) {
            *closeStatus = rc;
        }
        std::string text = id ? id : "";
        freeText(id);
        return text;
    }

    void TearDown() override
    {
        osim::disconnect(conn);
        EXPECT_EQ(osim::outstandingBlocks(), 0u);
        EXPECT_EQ(osim::badReleases(), 0u);
    }
};

TEST_F(GlimmetTest, CreatedProfileIsSeenWholeByAnotherProcess)
{
    const std::string description = kBom + "Made in a child";
    const std::string data = iccBytes(20000, 'q');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        OstrelServerHandle* c = osim::connect(osim::findServer("10.0.0.20"), "admin");
        OstrelSessionHandle h{};
        ostrel_COLR_openSession(c, "Colour Press 1", "ICCM", "ADMIN", "", "", "", &h, nullptr);
        std::string id = create(h, description, data);
        ostrel_COLR_closeSession(&h, nullptr);
        ssize_t n = write(fds[1], id.data(), id.size());
        _exit(n == ssize_t(id.size()) && !id.empty() ? 0 : 1);
    }
    close(fds[1]);
    char buffer[32] = {};
    ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string id(buffer, n > 0 ? std::size_t(n) : 0);
    EXPECT_EQ(id, "%6"); // after the fixture's five

    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    EXPECT_EQ(mapDescription(h, description), id);
    EXPECT_EQ(mapDescription(h, "Made in a child"), ""); // descriptions match as stored
    EXPECT_EQ(readAll(h, id), data);
    EXPECT_EQ(property(h, "ICC.OUTPUT." + id + ".DESC"), description);
    EXPECT_EQ(property(h, "ICC.OUTPUT." + id + ".GCR"), "MEDIUM"); // from the type's template
    // A printer profile comes with measurement data of its own.
    EXPECT_EQ(property(h, "ICC.OUTPUT." + id + ".MEAS"), "%M6");
    EXPECT_EQ(property(h, "DATANAME.MEAS.%M6.RECPAPER"), "");

    char** langs = nullptr;
    char** texts = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ostrel_ICCM_getProfileDescriptions(&h, id.c_str(), &langs, &texts, &count, nullptr), 0);
    EXPECT_EQ(takeList(langs, count), std::vector<std::string>{"en_US"});
    EXPECT_EQ(takeList(texts, count), std::vector<std::string>{description});

    // A profile of exactly one block reads as one full block, then the end.
    int reads = 0;
    EXPECT_EQ(readAll(h, "%2", &reads).size(), 8192u);
    EXPECT_EQ(reads, 2);
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, ProfileRefusals)
{
    OstrelSessionHandle h{}, edit{}, reader{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    ASSERT_EQ(open(edit, "EDIT"), 0);
    ASSERT_EQ(open(reader, "ICCM", "USER"), 0);
    struct Case {
        const char* what;
        OstrelSessionHandle* session;
        const char* id;
        int status;
    } cases[] = {
        {"locked", &h, "%3", OSTREL_E_LOCKED},
        {"named by an association", &h, "%1", OSTREL_E_IN_USE},
        {"unknown", &h, "%99", OSTREL_E_NOT_FOUND},
        {"not a profile session", &edit, "%5", OSTREL_E_HANDLE},
        {"read-only access", &reader, "%5", OSTREL_E_AUTH},
        {"free", &h, "%5", 0},
        {"already deleted", &h, "%5", OSTREL_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ostrel_ICCM_deleteProfile(c.session, c.id, nullptr), c.status) << c.what;
    }
    EXPECT_EQ(mapDescription(h, "Newsprint Simulation 45"), "%3");

    // Ids are never reused; a description is unique.
    EXPECT_EQ(create(h, "Replacement", iccBytes(4000, 'r')), "%6");
    ostrel_ICCProfileHandle p = nullptr;
    EXPECT_EQ(ostrel_ICCM_createProfile(&h, ostrel_icc_output, "Replacement", "x", &p, nullptr), OSTREL_E_EXISTS);
    EXPECT_EQ(ostrel_ICCM_createProfile(&h, ostrel_icc_none, "Typeless", "x", &p, nullptr), OSTREL_E_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ostrel_ICCM_openProfile(&h, "%5", ostrel_icc_open_read, &p, nullptr), OSTREL_E_NOT_FOUND);
    for (auto* s : {&h, &edit, &reader}) {
        EXPECT_EQ(ostrel_COLR_closeSession(s, nullptr), 0);
    }
    EXPECT_EQ(ostrel_COLR_closeSession(&h, nullptr), OSTREL_E_HANDLE);
}

// Lookups by description stay right when the profiles change behind this
// process's back (written straight into the documents here, as another
// process would).
TEST_F(GlimmetTest, DescriptionLookupsFollowChangesMadeElsewhere)
{
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    const std::string studio = server->view("icc/4.json")->getValue<std::string>("description");
    const std::string free = server->view("icc/5.json")->getValue<std::string>("description");
    EXPECT_EQ(mapDescription(h, studio), "%4");
    EXPECT_EQ(mapDescription(h, free), "%5");

    // Renamed: the old description names nothing, the new one the same profile.
    osim::Json renamed = server->read("icc/4.json");
    renamed->set("description", "Renamed elsewhere");
    server->write("icc/4.json", renamed);
    EXPECT_EQ(mapDescription(h, studio), "");
    EXPECT_EQ(mapDescription(h, "Renamed elsewhere"), "%4");

    // Deleted, then made again under a new id.
    osim::Json gone = server->read("icc/5.json");
    ASSERT_TRUE(server->remove("icc/5.json"));
    EXPECT_EQ(mapDescription(h, free), "");
    gone->set("id", "%7");
    server->write("icc/7.json", gone);
    EXPECT_EQ(mapDescription(h, free), "%7");
    // A description this process has never seen is still refused when taken.
    gone->set("id", "%8");
    gone->set("description", "Never looked up");
    server->write("icc/8.json", gone);
    ostrel_ICCProfileHandle p = nullptr;
    EXPECT_EQ(ostrel_ICCM_createProfile(&h, ostrel_icc_output, "Never looked up", "x", &p, nullptr), OSTREL_E_EXISTS);
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, CreationWhoseWritesFailedLeavesNoProfile)
{
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    server->write("faults.json", osim::parse(R"({"functions":{"ostrel_ICCM_writeProfile":{"status":-3,"from":2,"count":1}}})"));
    int status = 0;
    EXPECT_EQ(create(h, "Broken upload", iccBytes(30000, 'b'), &status), "");
    EXPECT_NE(status, 0);
    server->write("faults.json", osim::parse("{}"));
    EXPECT_EQ(create(h, "Not a profile", std::string(30000, 'z'), &status), "");
    EXPECT_EQ(status, OSTREL_E_ARGUMENT);
    EXPECT_EQ(mapDescription(h, "Broken upload"), "");
    EXPECT_EQ(server->list("icc").size(), 5u);
    // The next good creation still gets the next id.
    EXPECT_EQ(create(h, "Good upload", iccBytes(300, 'g')), "%6");
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, ProfileHandleLeftOpenIsOutstanding)
{
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    ostrel_ICCProfileHandle p = nullptr;
    ASSERT_EQ(ostrel_ICCM_openProfile(&h, "%1", ostrel_icc_open_read, &p, nullptr), 0);
    EXPECT_EQ(osim::outstandingBlocks(), 1u);
    EXPECT_EQ(ostrel_ICCM_closeProfile(p, nullptr, nullptr), 0);
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
    ostrel_COLR_closeSession(&h, nullptr);
}

// A profile being read keeps giving the bytes it had when it was opened,
// whether its file is replaced or removed meanwhile.
TEST_F(GlimmetTest, ProfileReadGoesOnWithTheBytesItWasOpenedOn)
{
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    const std::string before = readAll(h, "%1");
    ASSERT_GT(before.size(), 8192u);
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        ostrel_ICCProfileHandle p = nullptr;
        ASSERT_EQ(ostrel_ICCM_openProfile(&h, "%1", ostrel_icc_open_read, &p, nullptr), 0);
        std::string data(8192, '\0');
        int32_t size = 8192;
        ASSERT_EQ(ostrel_ICCM_readProfile(p, &data[0], &size, nullptr), 0);
        ASSERT_EQ(size, 8192);
        if (replace) {
            server->writeBytes("icc/1.icc", iccBytes(before.size() * 2, 'r'));
        } else {
            ASSERT_EQ(::unlink((server->dir() + "/icc/1.icc").c_str()), 0);
        }
        char buffer[3000];
        do {
            size = sizeof(buffer);
            ASSERT_EQ(ostrel_ICCM_readProfile(p, buffer, &size, nullptr), 0);
            data.append(buffer, std::size_t(std::max(size, 0)));
        } while (size > 0);
        EXPECT_EQ(ostrel_ICCM_closeProfile(p, nullptr, nullptr), 0);
        EXPECT_TRUE(data == before);
        if (replace) {
            server->writeBytes("icc/1.icc", before);
        }
    }
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, ProfileWithoutDataReadsAsPlaceholderBlocks)
{
    ASSERT_EQ(::unlink((server->dir() + "/icc/4.icc").c_str()), 0);
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    std::string data = readAll(h, "%4");
    ASSERT_EQ(data.size(), 8192u);
    EXPECT_EQ(data.compare(0, 5, "\xFF\xCC\x33\x00\x00", 5), 0);
    EXPECT_EQ(data.compare(8185, 7, "\xFF\xCC\x33\x00\x00\x00\x00", 7), 0);
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, PropertyWritesGiveTheServersAnswers)
{
    OstrelSessionHandle h{}, reader{};
    ASSERT_EQ(open(h, "ICCM"), 0);
    ASSERT_EQ(open(reader, "EDIT", "USER"), 0);
    struct Case {
        const char* key;
        const char* value;
        int status;
    } cases[] = {
        {"SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT", "Saturation", 0},
        {"SYSTEM.SETTINGS.FACTORY.RENDERINGINTENT", "Saturation", ostrel_color_skipped},
        {"SYSTEM.ARCH.APP.ICCM.VERSION", "9.9", ostrel_color_skipped},
        {"SYSTEM.USER.admin.APP", "SPOT", ostrel_color_skipped},
        {"SPOT.MULTICOLORMAP.SEPARATIONS.SEP1.NAME", "x", ostrel_color_skipped},
        {"SYSTEM.SETTINGS.CURRENT.NOSUCHSETTING", "1", ostrel_color_unsupported},
        {"SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.DEFAULT", "%99", OSTREL_E_NOT_FOUND},
        {"SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.DEFAULT", "%2", 0},
        {"ICC.SIMULATION.%3.PAPERWHITE", "OFF", ostrel_color_skipped}, // locked profile
        {"ICC.OUTPUT.%1.NAME", "Renamed", ostrel_color_skipped},
        {"ICC.OUTPUT.%1.MEAS", "%M2", ostrel_color_skipped}, // the server's own reference
        {"ICC.OUTPUT.%1.GCR", "HEAVY", 0},
        {"ICC.OUTPUT.%1.NOTEMPLATE", "1", ostrel_color_unsupported},
        {"ICC.OUTPUT.%77.GCR", "HEAVY", ostrel_color_unsupported},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ostrel_COLR_setProperty(&h, c.key, c.value, nullptr), c.status) << c.key;
    }
    EXPECT_EQ(property(h, "SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT"), "Saturation");
    EXPECT_EQ(property(h, "SYSTEM.SETTINGS.FACTORY.RENDERINGINTENT"), "Perceptual");
    EXPECT_EQ(property(h, "ICC.OUTPUT.%1.GCR"), "HEAVY");
    EXPECT_EQ(ostrel_COLR_setProperty(&reader, "SYSTEM.SETTINGS.CURRENT.PUREBLACK", "OFF", nullptr), OSTREL_E_AUTH);

    // The association moved away from %1, which may now be deleted.
    EXPECT_EQ(ostrel_COLR_setProperty(&h, "SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.COATED", "NONE", nullptr), 0);
    EXPECT_EQ(ostrel_ICCM_deleteProfile(&h, "%1", nullptr), 0);

    server->write("faults.json", osim::parse(R"({"functions":{"ostrel_COLR_setProperty":{"status":-9}}})"));
    EXPECT_EQ(ostrel_COLR_setProperty(&h, "SYSTEM.SETTINGS.CURRENT.PUREBLACK", "OFF", nullptr), ostrel_color_skipped);
    EXPECT_EQ(property(h, "SYSTEM.SETTINGS.CURRENT.PUREBLACK"), "ON");
    ostrel_COLR_closeSession(&h, nullptr);
    ostrel_COLR_closeSession(&reader, nullptr);
}

TEST_F(GlimmetTest, PropertyViews)
{
    OstrelSessionHandle h{};
    ASSERT_EQ(open(h, "EDIT"), 0);
    auto texts = [&](const char* key, bool names, int* status = nullptr) {
        char** list = nullptr;
        int32_t count = -1;
        int rc = names ? ostrel_COLR_getList(&h, key, &list, &count, nullptr)
                       : ostrel_COLR_getProperties(&h, key, &list, &count, nullptr);
        if (status) {
            *status = rc;
        }
        std::vector<std::string> v = takeList(list, count);
        return std::set<std::string>(v.begin(), v.end());
    };
    auto all = texts("", false);
    EXPECT_TRUE(all.count("SYSTEM.SETTINGS.CURRENT.OUTPUTPROFILE=%1"));
    EXPECT_TRUE(all.count("SPOT.MULTICOLORMAP.NSEPARATIONS=2"));
    EXPECT_TRUE(all.count("SPOT.MULTICOLORMAP.SEPARATIONS.SEP2.PROFILE=%2"));
    EXPECT_TRUE(all.count("ICC.SIMULATION.%3.LOCKED=YES"));
    auto iccAll = texts("ICC.ALL", false);
    EXPECT_TRUE(iccAll.count("%3.DESC=Newsprint Simulation 45"));
    EXPECT_TRUE(iccAll.count("%1.TYPE=OUTPUT"));
    EXPECT_TRUE(texts("SYSTEM.USER", false).count("admin.APP=ICCM"));
    EXPECT_TRUE(texts("SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC", false).count("UNCOATED=%2"));
    EXPECT_EQ(texts("DATANAME.MEAS.%M1", true),
              (std::set<std::string>{"COMMENTS", "DATE", "DESC", "PRODCODE", "RECPAPER"}));
    EXPECT_TRUE(texts("ICC.OUTPUT.TEMPLATE", true).count("GCR"));
    EXPECT_EQ(property(h, "ICC.OUTPUT.%1.MEAS"), "%M1");
    int status = 0;
    texts("NO.SUCH.GROUP", true, &status);
    EXPECT_EQ(status, OSTREL_E_NOT_FOUND);
    // A group is a whole part of the key: nothing lies below a cut-off name.
    for (const char* cut : {"SYSTEM.SETTINGS.CURRENT.OUTPUTPROF", "SPOT.MULTICOLORMAP.SEPARATIONS.SEP"}) {
        EXPECT_TRUE(texts(cut, false).empty()) << cut;
        EXPECT_FALSE(texts(std::string(cut).substr(0, std::string(cut).rfind('.')).c_str(), false).empty()) << cut;
    }
    property(h, "SYSTEM.SETTINGS.CURRENT", &status);
    EXPECT_EQ(status, OSTREL_E_NOT_FOUND);
    ostrel_COLR_closeSession(&h, nullptr);

    // A black-and-white server answers for its users, and has no profiles.
    auto bw = seed("10.0.0.21", "bw");
    OstrelServerHandle* c = osim::connect(bw, "admin");
    ASSERT_EQ(ostrel_COLR_openSession(c, "Colour Press 1", "ICCM", "ADMIN", "", "", "", &h, nullptr), 0);
    EXPECT_EQ(texts("SYSTEM.USER", false).size(), 5u);
    EXPECT_TRUE(texts("ICC.ALL", false, &status).empty());
    EXPECT_EQ(status, 0);
    ostrel_COLR_closeSession(&h, nullptr);
    osim::disconnect(c);
}

TEST_F(GlimmetTest, ColourManagerBusyForATimeThenAvailable)
{
    server->write("faults.json", osim::parse(R"({"conditions":{"colorBusyUntil":)" + std::to_string(epochNow() + 1.5) + "}}"));
    OstrelSessionHandle d{}, h{};
    EXPECT_EQ(ostrel_CLDF_openSession(conn, "Colour Press 1", nullptr, nullptr, nullptr, nullptr, ostrel_cldf_current,
                                      &d, nullptr),
              ostrel_cldf_busy);
    EXPECT_EQ(open(h, "ICCM"), 0); // only the colour defaults wait
    EXPECT_EQ(ostrel_COLR_closeSession(&h, nullptr), 0);
    std::this_thread::sleep_for(milliseconds(1600));
    EXPECT_EQ(ostrel_CLDF_openSession(conn, "Colour Press 1", nullptr, nullptr, nullptr, nullptr, ostrel_cldf_current,
                                      &d, nullptr),
              ostrel_cldf_ok);
    EXPECT_EQ(ostrel_CLDF_closeSession(&d, nullptr), 0);

    server->write("faults.json", osim::parse(R"({"conditions":{"colorUnavailable":true}})"));
    EXPECT_EQ(open(h, "ICCM"), OSTREL_E_UNAVAILABLE);
    EXPECT_EQ(ostrel_CLDF_openSession(conn, "Colour Press 1", nullptr, nullptr, nullptr, nullptr, ostrel_cldf_current,
                                      &d, nullptr),
              ostrel_cldf_unavailable);
    server->write("faults.json", osim::parse("{}"));
    EXPECT_EQ(open(h, "ICCM", "ADMIN"), 0);
    EXPECT_EQ(ostrel_COLR_openSession(conn, "No Such Press", "ICCM", "ADMIN", "", "", "", &d, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(ostrel_COLR_openSession(conn, "Colour Press 1", "PAINT", "ADMIN", "", "", "", &d, nullptr), OSTREL_E_ARGUMENT);
    ostrel_COLR_closeSession(&h, nullptr);
}

TEST_F(GlimmetTest, SessionsOfOneClientWorkSideBySide)
{
    OstrelSessionHandle defaults{}, iccm{}, edit{}, spot{}, l10n{};
    ASSERT_EQ(ostrel_CLDF_openSession(conn, "Colour Press 1", nullptr, nullptr, nullptr, nullptr, ostrel_cldf_current,
                                      &defaults, nullptr),
              0);
    ASSERT_EQ(open(iccm, "ICCM"), 0);
    ASSERT_EQ(open(edit, "EDIT"), 0);
    ASSERT_EQ(open(spot, "SPOT"), 0);
    ASSERT_EQ(ostrel_L10N_openSession(conn, "Colour Press 1", "de_DE", "UTF8", &l10n, nullptr), 0);

    // Colour defaults: walk the values, then choose one.
    auto values = [&](const char* name) {
        std::vector<std::string> out;
        EXPECT_EQ(ostrel_CLDF_setCurrentKey(&defaults, name, nullptr), 0);
        for (char* v = nullptr; ostrel_CLDF_getNextValue(&defaults, &v, nullptr) == 0; v = nullptr) {
            out.push_back(v);
            freeText(v);
        }
        return out;
    };
    EXPECT_EQ(values("GRAYREPRODUCTION"), (std::vector<std::string>{"CMYK", "K"}));
    EXPECT_EQ(values("OUTPUTPROFILE"), (std::vector<std::string>{"NONE", "1", "2"}));
    EXPECT_EQ(ostrel_CLDF_setCurrentKey_setDefaultValue(&defaults, "GRAYREPRODUCTION", "K", nullptr), 0);
    EXPECT_EQ(ostrel_CLDF_setCurrentKey_setDefaultValue(&defaults, "GRAYREPRODUCTION", "RGB", nullptr), ostrel_cldf_end);
    EXPECT_EQ(ostrel_CLDF_setCurrentKey(&defaults, "NOSUCHKEY", nullptr), ostrel_cldf_end);
    EXPECT_EQ(server->read("colour/defaults.json")->getObject("keys")->getObject("GRAYREPRODUCTION")->getValue<std::string>("default"), "K");
    auto currentDefault = [&](const char* name) {
        char* v = nullptr;
        const int rc = ostrel_CLDF_getDefaultValue(&defaults, name, &v, nullptr);
        std::string s = rc == 0 && v ? v : "(" + std::to_string(rc) + ")";
        freeText(v);
        return s;
    };
    EXPECT_EQ(currentDefault("GRAYREPRODUCTION"), "K");
    EXPECT_EQ(currentDefault("OUTPUTPROFILE"), "1");
    EXPECT_EQ(currentDefault("NOSUCHKEY"), "(" + std::to_string(ostrel_cldf_end) + ")");

    // A separation map, written through the spot session and read as properties.
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&spot, "SEP3", "Gold", "Y100M20", "%2", nullptr), 0);
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&spot, "SEP3", "Gold", "Y100M20", "%42", nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&spot, "SEP0", "Gold", "Y100M20", "", nullptr), OSTREL_E_ARGUMENT);
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&spot, "SEP9", "Gold", "Y100M20", "", nullptr), OSTREL_E_ARGUMENT);
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&edit, "SEP3", "Gold", "Y100M20", "", nullptr), OSTREL_E_HANDLE);
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.NSEPARATIONS"), "3");
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.SEPARATIONS.SEP3.MODE"), "SPOT");
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.SEPARATIONS.SEP3.PROFILE"), "%2");
    // Written last first: a separation past the end extends the table, the
    // ones between take the factory map, or this one where there is none.
    EXPECT_EQ(ostrel_SPOT_updateMultiColorMapping(&spot, "SEP5", "Teal", "C100Y40", "NONE", nullptr), 0);
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.NSEPARATIONS"), "5");
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.SEPARATIONS.SEP4.NAME"), "Teal");
    EXPECT_EQ(property(edit, "SPOT.MULTICOLORMAP.SEPARATIONS.SEP5.MAP"), "C100Y40");

    // Localisation: a profile key names the profile; missing texts fall back to en_US.
    auto text = [&](const char* key) {
        char* t = nullptr;
        int rc = ostrel_L10N_getString(&l10n, key, &t, nullptr);
        std::string s = rc == 0 && t ? t : "(" + std::to_string(rc) + ")";
        freeText(t);
        return s;
    };
    EXPECT_EQ(text("%1"), "Coated Press");
    EXPECT_EQ(text("PUREBLACK"), "Reinschwarz");
    EXPECT_EQ(text("TOTALINKLIMIT"), "Total ink limit");
    EXPECT_EQ(text("NOSUCHKEY"), "(" + std::to_string(OSTREL_E_NOT_FOUND) + ")");

    // Closing one session leaves the others working.
    EXPECT_EQ(ostrel_COLR_closeSession(&edit, nullptr), 0);
    EXPECT_EQ(mapDescription(iccm, "Studio RGB Wide"), "%4");
    EXPECT_EQ(values("PUREBLACK").size(), 2u);
    EXPECT_EQ(ostrel_L10N_closeSession(&l10n, nullptr), 0);
    EXPECT_EQ(ostrel_COLR_closeSession(&spot, nullptr), 0);
    EXPECT_EQ(ostrel_COLR_closeSession(&iccm, nullptr), 0);
    EXPECT_EQ(ostrel_CLDF_closeSession(&defaults, nullptr), 0);
    EXPECT_EQ(ostrel_CLDF_closeSession(&defaults, nullptr), OSTREL_E_HANDLE);
}

TEST_F(GlimmetTest, ColourEventsArriveOnAnotherThreadUntilCancelled)
{
    server->write("events.json",
                  osim::parse(R"({"COLR":[{"after":0.05,"event":{"type":2,"profile":"%6"}},{"every":0.1,"for":30}]})"));
    struct Seen {
        std::atomic<int> count{0};
        std::atomic<bool> otherThread{true};
        std::atomic<bool> profileSeen{false};
        std::thread::id self = std::this_thread::get_id();
    } seen;
    OstrelNotificationBlock block{};
    ASSERT_EQ(ostrel_COLR_getEvents2(
                  conn,
                  [](ostrel_OstrelExtendedColorEvent* event, void* user) {
                      auto* s = static_cast<Seen*>(user);
                      s->otherThread = s->otherThread && std::this_thread::get_id() != s->self;
                      if (event->eventType == 2 && std::string(event->profileId) == "%6") {
                          s->profileSeen = true;
                      }
                      ++s->count;
                  },
                  &seen, &block),
              0);
    std::this_thread::sleep_for(milliseconds(350));
    ASSERT_TRUE(osim::cancelEventSource(&block));
    int atCancel = seen.count;
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_GE(atCancel, 2);
    EXPECT_EQ(seen.count.load(), atCancel);
    EXPECT_TRUE(seen.otherThread);
    EXPECT_TRUE(seen.profileSeen);
}

TEST(ColourFixture, ComparesEqualForOneKindAndDiffersBetweenKinds)
{
    kvt_test::SimRoot root;
    auto make = [&](const std::string& address, const std::string& kind, int profiles = 0, std::size_t bytes = 0) {
        return seedServer(root, address, kind, profiles, bytes);
    };
    auto a = make("a", "colour"), b = make("b", "colour"), c = make("c", "colour2"), m = make("m", "macroman");
    osim::Json ca = printsim::compareColour(*a), cc = printsim::compareColour(*c);
    EXPECT_EQ(osim::stringify(ca), osim::stringify(printsim::compareColour(*b)));
    auto part = [](const osim::Json& doc, const std::string& name) {
        osim::Json wrapped = new Poco::JSON::Object;
        wrapped->set("v", doc->get(name));
        return osim::stringify(wrapped);
    };
    for (const auto& section : *ca) {
        EXPECT_NE(part(ca, section.first), part(cc, section.first)) << section.first;
    }
    EXPECT_NE(osim::stringify(ca), osim::stringify(printsim::compareColour(*m)));
    // Ids are left out: references read as what they name.
    EXPECT_EQ(osim::stringify(ca).find("\"%1\""), std::string::npos);
    EXPECT_EQ(printsim::profileKey(*a, "%3"), "Newsprint Simulation 45");
    EXPECT_EQ(printsim::profileKey(*a, "3"), "Newsprint Simulation 45");
    EXPECT_EQ(printsim::profileKey(*a, "Studio RGB Wide"), "Studio RGB Wide");
    EXPECT_EQ(printsim::profileKey(*a, "%9"), "");
    EXPECT_EQ(printsim::profileKey(*c, "%3"), "Newsprint Simulation 52");

    auto big = make("big", "colour", 12, 100000);
    EXPECT_EQ(big->list("icc").size(), 12u);
    std::string data;
    ASSERT_TRUE(big->readBytes("icc/12.icc", data));
    EXPECT_EQ(data.size(), 100000u);
    EXPECT_EQ(data.compare(36, 4, "acsp"), 0);
    auto few = make("few", "colour", 2);
    EXPECT_EQ(few->read("colour/properties.json")->getObject("properties")->getValue<std::string>(
                  "SYSTEM.ARCH.APP.ICCM.SIMULATION.ASSOC.NEWSPRINT"),
              "NONE");
}

} // namespace
