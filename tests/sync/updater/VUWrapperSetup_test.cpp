// The wrapper's set-up, portal refresh, texts and the debug dump.
#include "tests/sync/updater/UpdaterTestSupport.h"

#include <Poco/Path.h>

#include <climits>
#include <functional>
#include <unistd.h>

namespace {

using namespace updater_test;

std::string programFolder()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return Poco::Path(std::string(buf, std::size_t(n > 0 ? n : 0))).parent().toString();
}

class VUWrapperSetupTest : public UpdaterTest
{
};

TEST_F(VUWrapperSetupTest, OpensThePortalWithTheWorkFolderAndDumpsOnlyAtDebugLevel)
{
    config->setString("Proxy.Enabled", "true"); // lower case: no proxy
    config->setString("Proxy.Server", "proxy.invalid");
    {
        VUWrapper w(*config, kColour, work.path() + "/updater/");
        ASSERT_TRUE(w.HasPortal());
        EXPECT_TRUE(Poco::File(work.path() + "/updater").isDirectory());
        EXPECT_EQ(journalArgs("open_vu_portal_to_velmar")->getValue<std::string>("workDirectory"),
                  work.path() + "/updater");
        EXPECT_TRUE(loggedContaining(std::string("loaded VU plugin (") + TROVANE_MODULE + ")"));
        EXPECT_TRUE(loggedContaining(std::string("Created the VU interface: ") + TROVANE_MODULE));
        EXPECT_TRUE(errors().empty());
    }
    const auto calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_GetSWPlatform"), 0) << "no dump at information level";
    EXPECT_TRUE(loggedContaining("updater portal destroyed"));
}

TEST_F(VUWrapperSetupTest, DumpDescribesThePortalAtTheLoggersOwnLevel)
{
    for (int level : {int(Poco::Message::PRIO_DEBUG), int(Poco::Message::PRIO_TRACE)}) {
        capture->messages.clear();
        Poco::Logger::root().setLevel(level);
        auto w = wrapper();
        ASSERT_TRUE(w->HasPortal());
        const Poco::Message* dump = nullptr;
        for (const auto& m : capture->messages) {
            if (m.getText().find("Portal status") != std::string::npos) {
                dump = &m;
            }
        }
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(int(dump->getPriority()), level);
        const std::string& text = dump->getText();
        for (const char* line : {"\nPortal status           : PortalOK\n", "Velmar S/W Platform      : 7.100000\n",
                                 "Velmar API support       : 1\n", "Velmar API version       : 3.2\n",
                                 "Patching in progress    : 0\n", "Patching lock available : 1\n",
                                 "\nVelmar API Windows versions available on Torvik\n    32 API-3.2-win: Updater "
                                 "interface 3.2\n",
                                 "\nPatches available on Torvik\n     1 P1: Server update 1\n     2 P2: Server update "
                                 "2\n     3 P3: Utility update 3\n",
                                 "\nPatches installed on Velmar\n    xx P1: Server update 1\n",
                                 "\nPatches missing on Velmar\n     2 P2: Server update 2\n"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
        const std::string tail = "\nScheduled patch installations\n\n\n";
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

TEST_F(VUWrapperSetupTest, DefaultModuleIsBesideTheRunningProgramNeverABareName)
{
    config->remove("VUPath");
    const std::string expected = programFolder() + "Trovane" + Poco::SharedLibrary::suffix();
    EXPECT_EQ(VUWrapper::DefaultModulePath(), expected);
    EXPECT_TRUE(Poco::Path(expected).isAbsolute());
    auto w = wrapper(); // no module beside the test program
    EXPECT_FALSE(w->HasPortal());
    EXPECT_TRUE(loggedContaining("Failure loading VU module: ", Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(loggedContaining(expected, Poco::Message::PRIO_ERROR));
}

TEST_F(VUWrapperSetupTest, FailedSetUpLeavesAnUnusableWrapperWhoseOperationsFailCleanly)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> lines; // error lines, in order, by their beginnings
        bool moduleLoaded;
    };
    const std::string file = work.write("plain-file", "x");
    const std::vector<Case> cases = {
        {"missing module", [&] { config->setString("VUPath", work.path() + "/none/Trovane.so"); },
         {"Failure loading VU module: ", "failed to create the VU interface: ", "failed to create the update portal: ",
          "VUWrapper constructor failed: "},
         false},
        {"module without the entry points", [&] { config->setString("VUPath", "/lib/x86_64-linux-gnu/libm.so.6"); },
         {"failed to create the VU interface: Runtime exception: failed to import 'open_vu_portal_to_velmar' from VU "
          "module",
          "failed to create the update portal: Runtime exception: missing the interface function to open a new portal",
          "VUWrapper constructor failed: Runtime exception: failed to create an updater portal"},
         true},
        {"bad service address", [&] { config->setString("TorvikURL", "http://[::1/des/mervik.asmx"); },
         {"VUWrapper constructor failed: "},
         false},
        {"simulation flag not a boolean", [&] { config->setString("SimulationMode", "maybe"); },
         {"VUWrapper constructor failed: "},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config = new Poco::Util::MapConfiguration;
        config->setString("VUPath", TROVANE_MODULE);
        c.arrange();
        capture->messages.clear();
        VUWrapper w(*config, kColour, work.path());
        EXPECT_FALSE(w.HasPortal());
        const auto lines = errors();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        }
        EXPECT_EQ(loggedContaining("loaded VU plugin"), c.moduleLoaded);
    }

    // A work folder that cannot be made ends the set-up before the module.
    capture->messages.clear();
    VUWrapper blocked(*config, kColour, file + "/updater");
    EXPECT_FALSE(blocked.HasPortal());
    EXPECT_FALSE(loggedContaining("loaded VU plugin"));

    // Every operation of the unusable wrapper: false with one error line.
    std::string lock = "kept";
    bool flag = true;
    std::vector<std::string> ids;
    VUWrapper::AvailableMap available;
    Poco::JSON::Array patches;
    const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
        {"failed to refresh VU portal: Runtime exception: invalid VU interface",
         [&] { return blocked.RefreshPortal(kColour, true); }},
        {"failed VU all patches: Runtime exception: invalid VU portal", [&] { return blocked.GetAllPatches(&available); }},
        {"failed VU installation status: Runtime exception: invalid VU portal",
         [&] { return blocked.IsVelmarInstalling(&flag); }},
        {"failed VU supported status: Runtime exception: invalid VU portal",
         [&] { return blocked.IsVelmarUpdaterSupported(&flag); }},
        {"failed VU supported status: Runtime exception: invalid VU portal",
         [&] { return blocked.AddVelmarUpdaterSupport(nullptr, nullptr); }},
        {"failed VU aquire lock: Runtime exception: invalid VU portal", [&] { return blocked.AquireLock(&lock); }},
        {"failed VU release lock: Runtime exception: invalid VU portal", [&] { return blocked.ReleaseLock("x"); }},
        {"failed VU download patches: Runtime exception: invalid VU portal",
         [&] { return blocked.DownloadPatches({"P2"}, nullptr, nullptr); }},
        {"failed GetUpdateInfoList: Runtime exception: invalid VU portal",
         [&] { return blocked.GetUpdateInfoList({"P2"}, nullptr); }},
        {"failed verifaction of patch list: Runtime exception: invalid VU portal",
         [&] { return blocked.VerifyPatchlist({"P2"}); }},
        {"failed VU apply patches: Runtime exception: invalid VU portal",
         [&] { return blocked.ApplyPatches("lock", {"P2"}, nullptr, nullptr); }},
    };
    for (const auto& op : ops) {
        capture->messages.clear();
        EXPECT_FALSE(op.second()) << op.first;
        EXPECT_EQ(errors(), std::vector<std::string>{op.first});
    }
    EXPECT_EQ(lock, "kept");
    EXPECT_TRUE(flag);
}

TEST_F(VUWrapperSetupTest, RefreshKeepsAPortalThatIsNotOKAndRecoversLater)
{
    auto w = wrapper();
    ASSERT_TRUE(w->HasPortal());
    setReachable(kColour, false);
    EXPECT_FALSE(w->RefreshPortal(kColour, true));
    EXPECT_TRUE(loggedContaining("failed to refresh VU portal: Runtime exception: new portal status is not OK",
                                 Poco::Message::PRIO_ERROR));
    EXPECT_TRUE(w->HasPortal());
    setReachable(kColour, true);
    EXPECT_TRUE(w->RefreshPortal(kColour, true));
    const auto calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_vu_portal_to_velmar"), 3);
}

TEST_F(VUWrapperSetupTest, ProxyIsUsedOnlyWhenEnabledIsExactlyTrueAndItsPasswordIsNeverLogged)
{
    for (const char* value : {"True", "true", "TRUE", ""}) {
        Poco::AutoPtr<Poco::Util::MapConfiguration> c = new Poco::Util::MapConfiguration;
        if (*value) {
            c->setString("Proxy.Enabled", value);
        }
        c->setString("Proxy.Server", "127.0.0.1");
        c->setString("Proxy.Port", "3,128");
        c->setString("Proxy.UserName", "user");
        c->setString("Proxy.Password", "pw-never-logged");
        VUWrapper::Proxy proxy;
        const bool enabled = std::string(value) == "True";
        EXPECT_EQ(VUWrapper::ReadProxySettings(*c, &proxy), enabled) << value;
        EXPECT_EQ(proxy.password, enabled ? "pw-never-logged" : "") << value;
        EXPECT_EQ(proxy.port, enabled ? "3,128" : "") << value;
    }

    config->setString("Proxy.Enabled", "True");
    config->setString("Proxy.Server", "127.0.0.1");
    config->setString("Proxy.Port", "3,128");
    config->setString("Proxy.Password", "pw-never-logged");
    Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
    {
        auto w = wrapper();
        ASSERT_TRUE(w->HasPortal());
        w->RefreshPortal(kColour, true);
        std::string lock;
        w->AquireLock(&lock);
        w->ReleaseLock(lock);
    }
    config->setString("VUPath", work.path() + "/missing.so");
    wrapper();
    ASSERT_FALSE(capture->messages.empty());
    EXPECT_FALSE(loggedContaining("pw-never-logged"));
}

// A portal whose answers the test chooses.
class FixedPortal : public IVelmarUpdatePortal
{
public:
    explicit FixedPortal(int status) : m_status(status) {}
    Status GetPortalStatus() override { return Status(m_status); }
    float GetSWPlatform() override { return 0; }
    bool IsVelmarAPISupported() override { return false; }
    std::string GetVelmarAPIVersion() override { return ""; }
    std::string GetVelmarAPIUpdated() override { return ""; }
    std::string GetMinimumVelmarAPI() override { return ""; }
    const std::vector<_UpdateInfo>* GetAPIVersionsOnTorvik(int, int*) override { return nullptr; }
    bool AddVelmarUpdaterSupport(int, VUProgressCallback, void*, int*) override { return false; }
    bool CheckVelmarSideSupport(int*) override { return false; }
    bool EnableVelmarSideSupport(int, int*) override { return false; }
    bool IsRemoteUpdateEnabled() override { return false; }
    bool IsPatchingInProgress(int*) override { return false; }
    bool IsPatchingLockAvailable(int*) override { return false; }
    bool AcquireLock(std::string&, int*) override { return false; }
    bool ReleaseLock(const std::string&, int*) override { return false; }
    const std::vector<_UpdateInfo>* GetPatchesOnTorvik(int*) override { return nullptr; }
    const std::vector<_InstallInfo>* GetInstalledPatches(int*) override { return nullptr; }
    const std::vector<_UpdateInfo>* GetMissingPatches() override { return nullptr; }
    bool CanVelmarBePatched() override { return false; }
    bool VerifyPatchOrder(const std::vector<_UpdateInfo>&) override { return false; }
    bool DownloadPatches(const std::vector<std::string>&, VUProgressCallback, void*, int*) override { return false; }
    bool ApplyPatches(const std::vector<_UpdateInfo>&, VUProgressCallback, void*, int*) override { return false; }
    const std::vector<std::string>* GetCurrentInstallations(int* err) override
    {
        *err = 9; // a list that must not be shown
        return &m_list;
    }
    const std::vector<std::string>* GetScheduledInstallations(int*) override { return nullptr; }
    const std::vector<_StatusMessage>* GetStatusMessages(int, int*) override { return nullptr; }
    bool ConfigurePortal(int) override { return true; }
    bool IsTorvikAvailable() override { return false; }

private:
    int m_status;
    std::vector<std::string> m_list{"shown-by-mistake"};
};

TEST_F(VUWrapperSetupTest, StatusAndErrorTexts)
{
    const struct {
        int status;
        bool named;
        const char* text;
    } statuses[] = {{0, true, "PortalOK"},
                    {1, true, "PortalUninitialized"},
                    {2, true, "PortalUnavailable"},
                    {3, false, "portal status exceeds upper bound: 3"},
                    {-1, false, "portal status exceeds lower bound: -1"}};
    for (const auto& s : statuses) {
        FixedPortal portal(s.status);
        std::string text;
        EXPECT_EQ(VUWrapper::PortalStatusMsg(&portal, &text), s.named) << s.status;
        EXPECT_EQ(text, s.text);
        EXPECT_EQ(VUWrapper::PortalStatusMsg(&portal, nullptr), s.named);
    }
    const struct {
        int code;
        const char* text;
    } codes[] = {{0, "success"},
                 {1, "success"},
                 {2, "VUPDATE_ERROR_OUT_OF_MEMORY"},
                 {14, "VUPDATE_ERROR_SSL"},
                 {30, "VUPDATE_ERROR_UNKNOWN"},
                 {31, "unknown error code"},
                 {-1, "unknown error code"}};
    for (const auto& c : codes) {
        EXPECT_EQ(VUWrapper::ErrorMsgString(VupErrors(c.code)), c.text) << c.code;
    }

    // Lists a portal cannot give are empty sections; an error code hides a list.
    Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    FixedPortal broken(5);
    VUWrapper::DumpVUPortal(&broken);
    ASSERT_FALSE(capture->messages.empty());
    const std::string text = capture->messages.back().getText();
    EXPECT_NE(text.find("Portal status           : portal status exceeds upper bound: 5\n"), std::string::npos);
    EXPECT_NE(text.find("\nCurrent patch installations\n\nScheduled patch installations\n\n\n"), std::string::npos);
    EXPECT_EQ(text.find("shown-by-mistake"), std::string::npos);
}

} // namespace
