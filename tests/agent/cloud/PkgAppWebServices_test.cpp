// The set-up and teardown of a dispatch run's web services, built as the
// Dispatch action builds them, against the local cloud service.
#include "DispatchRunSupport.h"

#include "tests/platform/TestProxy.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using run_test::DispatchRun;
using run_test::Update;

namespace {

// Seen by the library's terminate entry below, then reset.
std::function<void()> g_onTerminate;
int g_terminateCalls = 0;

}  // namespace

// Observes the library's terminate entry and passes the call on unchanged.
extern "C" void Terminate_ICloudInterface()
{
    ++g_terminateCalls;
    if (g_onTerminate)
        g_onTerminate();
    static auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "Terminate_ICloudInterface"));
    if (real)
        real();
}

namespace {

bool Listening(Poco::UInt16 port)
{
    try
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.close();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

Poco::UInt16 PortOf(const TxtSubstitution& table, const std::string& prefix)
{
    return Poco::URI(run_test::Entry(table, "{" + prefix + "-url}")).getPort();
}

class PkgAppWebServicesTest : public ::testing::Test
{
protected:
    void TearDown() override { g_onTerminate = nullptr; }

    kvt_test::LocalCloudProcess cloud;
    DispatchRun run{cloud.url()};
};

TEST_F(PkgAppWebServicesTest, SetUpLoadsThePluginTwiceAndAttachesEveryGateway)
{
    run.AddGateway("gwa");
    run.AddServer({"service:webui", "protocol:http", "port:0"});
    run.AddGateway("gwb");
    const PellantState before = run_test::Pellant();
    {
        auto services = run.Start();
        const auto& state = services->SeeWebServicesState();

        // The base's check load is over; the gateways share the second one.
        const PellantState during = run_test::Pellant();
        EXPECT_EQ(before.initialised + 2, during.initialised);
        EXPECT_EQ(before.terminated + 1, during.terminated);

        ASSERT_EQ(3u, state.servers.size());
        EXPECT_EQ(2u, services->SeeGatewayServices().size());
        ASSERT_TRUE(services->SeeCloudInterface());
        ASSERT_TRUE(services->SeeProxy());
        EXPECT_TRUE(run_test::Exists(state.caFilePath));
        EXPECT_TRUE(run.Has(Update::warning, "unsupported service (webui). "));
        EXPECT_FALSE(run.Has(Update::failed, ""));

        // What the Dispatch action copies into its own table.
        EXPECT_EQ(cloud.url(), run_test::Entry(state.table, "{clienturl}"));
        EXPECT_FALSE(run_test::Entry(state.table, "{client-id}").empty());
        EXPECT_FALSE(run_test::Entry(state.table, "{client-secret}").empty());
        EXPECT_NE(0, PortOf(state.table, "gwa"));
        EXPECT_NE(0, PortOf(state.table, "gwb"));
        EXPECT_FALSE(run_test::Entry(state.table, "{localws-certificate}").empty());
    }
    EXPECT_EQ(before.terminated + 2, run_test::Pellant().terminated);
}

TEST_F(PkgAppWebServicesTest, WithoutAGatewayTheSecondPluginLoadEndsInsideConstruction)
{
    run.AddServer({"service:webui", "protocol:http", "port:0"});
    const PellantState before = run_test::Pellant();
    auto services = run.Start();
    const PellantState after = run_test::Pellant();
    EXPECT_EQ(before.initialised + 2, after.initialised);
    EXPECT_EQ(before.terminated + 2, after.terminated);
    EXPECT_TRUE(services->SeeGatewayServices().empty());
    EXPECT_TRUE(services->SeeCloudInterface());
    EXPECT_TRUE(services->SeeProxy());
    EXPECT_FALSE(run.Has(Update::failed, ""));
}

// No local server: no certificate, no key made for it, no CA file; the cloud side still runs.
TEST_F(PkgAppWebServicesTest, WithoutALocalServerNoCertificateIsMade)
{
    auto services = run.Start();
    const auto& state = services->SeeWebServicesState();
    EXPECT_TRUE(state.servers.empty());
    EXPECT_TRUE(services->SeeCloudInterface());
    EXPECT_TRUE(run_test::Entry(state.table, "{localws-certificate}").empty());
    EXPECT_TRUE(run_test::Entry(state.table, "{localws-privatekey}").empty());
    EXPECT_FALSE(run_test::Exists(state.caFilePath));
    EXPECT_FALSE(run.Has(Update::failed, ""));
}

TEST_F(PkgAppWebServicesTest, TeardownReleasesTheCloudSideBeforeTheLocalServersStop)
{
    run.AddGateway("gw");
    auto services = run.Start();
    const auto& state = services->SeeWebServicesState();
    const Poco::UInt16 port = PortOf(state.table, "gw");
    const std::string caFile = state.caFilePath;
    ASSERT_TRUE(services->SeeCloudInterface());
    ASSERT_TRUE(Listening(port));
    ASSERT_TRUE(run_test::Exists(caFile));
    // Kept to see when the run lets its proxy go.
    const PkgAppWebServices::ProxyPtr proxy = services->SeeProxy();
    const PellantState loaded = run_test::Pellant();

    struct
    {
        bool called = false;
        long pluginTerminated = 0;
        long openInterfaces = -1;
        int proxyHolders = -1;
        bool listening = false;
        bool caFileThere = false;
    } atTerminate;
    g_onTerminate = [&] {
        atTerminate.called = true;
        atTerminate.pluginTerminated = run_test::Pellant().terminated;
        atTerminate.openInterfaces = CloudInterface::OpenInterfaces();
        atTerminate.proxyHolders = proxy.referenceCount();
        atTerminate.listening = Listening(port);
        atTerminate.caFileThere = run_test::Exists(caFile);
    };
    const int callsBefore = g_terminateCalls;
    services.reset();

    ASSERT_TRUE(atTerminate.called);
    EXPECT_EQ(callsBefore + 1, g_terminateCalls);
    EXPECT_EQ(loaded.terminated + 1, atTerminate.pluginTerminated) << "gateways go first";
    EXPECT_EQ(0, atTerminate.openInterfaces) << "then the cloud interface";
    EXPECT_EQ(1, atTerminate.proxyHolders) << "then the proxy";
    EXPECT_TRUE(atTerminate.listening) << "local servers stop after the library ends";
    EXPECT_TRUE(atTerminate.caFileThere);
    EXPECT_FALSE(Listening(port));
    EXPECT_FALSE(run_test::Exists(caFile));
}

// A gateway on TLS serves with a certificate that the run's CA file vouches for.
TEST_F(PkgAppWebServicesTest, TLSGatewayIsTrustedThroughTheRunsCAFile)
{
    // One certificate property map gives the run a CA certificate.
    run.app->Set("SelfCert.Prop", "serial:1");
    // Callers need not present a certificate of their own.
    run.AddServer({"service:gateway", "prefix:gws", "protocol:https", "ssl-mode:Relaxed", "port:0"});
    auto services = run.Start();
    const auto& state = services->SeeWebServicesState();
    ASSERT_EQ(1u, services->SeeGatewayServices().size());
    const Poco::URI url(run_test::Entry(state.table, "{gws-url}"));
    EXPECT_EQ("https", url.getScheme());

    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.caLocation = state.caFilePath;
    params.loadDefaultCAs = false;
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params));
    Poco::Net::HTTPSClientSession session(url.getHost(), url.getPort(), context);
    session.setTimeout(Poco::Timespan(60, 0));
    // The server side ends the connection, so no TLS session outlives the test.
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/echo/tls", Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("client_id", run_test::Entry(state.table, "{client-id}"));
    request.set("client_secret", run_test::Entry(state.table, "{client-secret}"));
    Poco::Net::HTTPResponse response;
    std::string body;
    try
    {
        session.sendRequest(request);
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    }
    catch (const Poco::Exception& e)
    {
        FAIL() << e.displayText() << "\n" << run.AllMessages();
    }
    EXPECT_EQ(200, response.getStatus());
    EXPECT_EQ("/echo/tls", response.get("X-Echo-Target", ""));
    services.reset();
    // Idle serving threads end, and with them their TLS library state.
    Poco::ThreadPool::defaultPool().stopAll();
}

// The names the temporary-file namer gives next in this process: "tmp", the
// process number and a counter in six letters, lowest first.
std::vector<std::string> NextTemporaryNames(int count)
{
    const std::string name = Poco::TemporaryFile::tempName();
    const std::string stem = name.substr(0, name.size() - 6);
    unsigned long n = 0;
    for (int i = 5; i >= 0; --i)
        n = n * 26 + static_cast<unsigned long>(name[name.size() - 6 + i] - 'a');
    std::vector<std::string> names;
    for (int k = 1; k <= count; ++k)
    {
        std::string suffix;
        for (unsigned long m = n + k, i = 0; i < 6; ++i, m /= 26)
            suffix += static_cast<char>('a' + m % 26);
        names.push_back(stem + suffix);
    }
    return names;
}

// Someone on the machine plants links at every name the temporary-file
// namer gives next: the run still starts, its CA file is made elsewhere, in
// a folder only the agent can write, and what the links lead to is never written.
TEST_F(PkgAppWebServicesTest, PlantedNamesNeitherStopTheRunNorReceiveItsCAFile)
{
    run.AddGateway("gw");
    kvt_test::TempDir dir;
    const std::string victim = dir.write("victim.txt", "keep me");
    const std::vector<std::string> planted = NextTemporaryNames(64);
    for (const std::string& name : planted)
        ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0) << name;
    {
        auto services = run.Start();
        EXPECT_FALSE(run.Has(Update::failed, "")) << run.AllMessages();
        const std::string caFile = services->SeeWebServicesState().caFilePath;
        EXPECT_TRUE(run_test::Exists(caFile));
        EXPECT_TRUE(std::find(planted.begin(), planted.end(), caFile) == planted.end()) << caFile;
        std::string folderPath = Poco::Path(caFile).parent().toString();
        folderPath.pop_back();  // the folder itself, not what a link there leads to
        struct stat folder;
        ASSERT_EQ(::lstat(folderPath.c_str(), &folder), 0);
        EXPECT_TRUE(S_ISDIR(folder.st_mode));
        EXPECT_EQ(0700u, folder.st_mode & 0777);
        EXPECT_EQ(::geteuid(), folder.st_uid);
    }
    for (const std::string& name : planted)
        ::unlink(name.c_str());
    EXPECT_EQ("keep me", kvt_test::ReadFile(victim));
}

TEST(AppWebServicesConfiguration, FillsTheRunsTableAndLists)
{
    const struct
    {
        const char* name;
        std::map<std::string, std::string> config;
        std::map<std::string, std::string> given;  // the caller's table
        std::map<std::string, std::string> expected;
        std::size_t rootCerts;
    } cases[] = {
        {"Defaults", {}, {},
         {{"{app-httpresponseplugin}", "Pellant" + Poco::SharedLibrary::suffix()},
          {"{clientsslmode}", "Strict"}, {"{app-ciphertype}", "aes256"}, {"{app-ca}", ""},
          {"{cert-hostname}", "127.0.0.1"}},
         0},
        {"CAOnly", {{"CA", "ca-only.pem"}}, {}, {{"{app-ca}", "ca-only.pem"}}, 0},
        {"CertificateAuthorityWins", {{"CA", "ca.pem"}, {"CertificateAuthority", "authority.pem"}}, {},
         {{"{app-ca}", "authority.pem"}}, 0},
        {"GivenHostNamesStay", {}, {{"{hostname}", "given-host"}, {"{cert-hostname}", "cert-host"}},
         {{"{hostname}", "given-host"}, {"{cert-hostname}", "cert-host"}}, 0},
        {"RootCertsFromSelfCerts", {{"SelfCert.Prop", "subject:/CN=a/"}, {"SelfCert[1].Prop", "subject:/CN=b/"}}, {},
         {}, 2},
        {"OwnRootCerts", {{"SelfCert.Prop", "subject:/CN=a/"}, {"RootCert.Prop", "subject:/CN=r/"}}, {}, {}, 1},
    };
    for (const auto& c : cases)
    {
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        for (const auto& entry : c.config)
            config->setString(entry.first, entry.second);
        TxtSubstitution given;
        for (const auto& entry : c.given)
            given.UpdateSubstitutionTable(entry.first, entry.second);
        AppWebServices::WebServicesCfg record;
        ASSERT_TRUE(AppWebServices::ReadWebServicesConfiguration(*config, given, &record)) << c.name;
        for (const auto& entry : c.expected)
            EXPECT_EQ(entry.second, run_test::Entry(record.table, entry.first)) << c.name << " " << entry.first;
        EXPECT_FALSE(run_test::Entry(record.table, "{hostname}").empty()) << c.name;
        EXPECT_EQ(c.rootCerts, record.rootCert.size()) << c.name;
    }
}

struct PluginFailure
{
    const char* name;
    const char* path;
};

void PrintTo(const PluginFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

class PluginFailures : public PkgAppWebServicesTest, public ::testing::WithParamInterface<PluginFailure>
{
};

TEST_P(PluginFailures, AreReportedAndTheRunGoesOnWithoutWhatFailed)
{
    run.app->Set("HTTPResponsePlugin", GetParam().path);
    run.AddGateway("gw");
    const int callsBefore = g_terminateCalls;
    {
        auto services = run.Start();
        const auto& state = services->SeeWebServicesState();

        EXPECT_TRUE(run.Has(Update::failed, "exception  initiating Agent web services"));
        EXPECT_TRUE(run.HasDetail("unable to load HTTP response plugin"));
        EXPECT_TRUE(run.Has(Update::incomplete, "failed to initiate Agent web services"));
        // The cloud side still asks, with the default state's table.
        EXPECT_TRUE(run.Has(Update::failed, "exception initiating application web services"));
        EXPECT_TRUE(run.HasDetail("unable to create cloud interface"));

        EXPECT_TRUE(state.servers.empty());
        EXPECT_TRUE(state.caFilePath.empty());
        EXPECT_FALSE(state.authorizationManager);
        EXPECT_TRUE(run_test::Entry(state.table, "{clienturl}").empty());
        EXPECT_FALSE(services->SeeCloudInterface());
        EXPECT_TRUE(services->SeeGatewayServices().empty());
    }
    EXPECT_EQ(callsBefore + 1, g_terminateCalls);
    EXPECT_EQ(0, CloudInterface::OpenInterfaces());
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, PluginFailures,
    ::testing::Values(PluginFailure{"Missing", "/nonexistent/kadrill-test/NoSuchPlugin.so"},
                      PluginFailure{"MissingSymbol", VARIANT_NO_CREATE_PATH},
                      PluginFailure{"InitialiserFalse", VARIANT_INIT_FALSE_PATH}),
    [](const ::testing::TestParamInfo<PluginFailure>& info) { return std::string(info.param.name); });

struct ProxyCase
{
    const char* name;
    std::map<std::string, std::string> settings;
    // What the library was handed; empty server and port when none.
    std::string server, port, user, password;
    int method;
    bool made;
};

void PrintTo(const ProxyCase& proxyCase, std::ostream* out)
{
    *out << proxyCase.name;
}

class ProxySettings : public PkgAppWebServicesTest, public ::testing::WithParamInterface<ProxyCase>
{
};

TEST_P(ProxySettings, ReachTheLibraryAsConfigured)
{
    for (const auto& setting : GetParam().settings)
        run.app->Set(setting.first, setting.second);
    auto services = run.Start();
    const PkgAppWebServices::ProxyPtr proxy = services->SeeProxy();
    if (!GetParam().made)
    {
        EXPECT_FALSE(proxy);
        EXPECT_FALSE(services->SeeCloudInterface());
        EXPECT_TRUE(run.Has(Update::failed, "exception initiating application web services"));
        EXPECT_TRUE(run.HasDetail("unable to create proxy"));
        return;
    }
    ASSERT_TRUE(proxy);
    EXPECT_STREQ(GetParam().server.c_str(), proxy->SeeServer());
    EXPECT_STREQ(GetParam().port.c_str(), proxy->SeePort());
    EXPECT_STREQ(GetParam().user.c_str(), proxy->SeeUser());
    EXPECT_STREQ(GetParam().password.c_str(), proxy->SeePassword());
    EXPECT_EQ(GetParam().method, static_cast<int>(proxy->SeeAuthMethod()));
    EXPECT_TRUE(services->SeeCloudInterface());
    // Neither the password nor any other secret of the run is reported.
    const std::string all = run.AllMessages();
    EXPECT_EQ(std::string::npos, all.find("pw-7719"));
    EXPECT_EQ(std::string::npos, all.find(DispatchRun::kPassphrase));
    EXPECT_EQ(std::string::npos, all.find(DispatchRun::kActivation));
}

const std::map<std::string, std::string> kFullProxy{
    {"Proxy.Server", "127.0.0.1"}, {"Proxy.Port", "3128"}, {"Proxy.UserName", "agent"},
    {"Proxy.Password", "pw-7719"}};

std::map<std::string, std::string> With(std::map<std::string, std::string> settings,
                                        const std::map<std::string, std::string>& more)
{
    for (const auto& entry : more)
        settings[entry.first] = entry.second;
    return settings;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxySettings,
    ::testing::Values(
        ProxyCase{"NotConfigured", {}, "", "", "", "", 0, true},
        ProxyCase{"EnabledLowerCase", With(kFullProxy, {{"Proxy.Enabled", "true"}}), "", "", "", "", 0, true},
        ProxyCase{"EnabledNoKeys", {{"Proxy.Enabled", "True"}}, "", "", "", "", 0, true},
        ProxyCase{"Basic", With(kFullProxy, {{"Proxy.Enabled", "True"}}), "127.0.0.1", "3128", "agent",
                  "pw-7719", 0, true},
        ProxyCase{"DigestLowerCase", With(kFullProxy, {{"Proxy.Enabled", "True"}, {"Proxy.Method", "digest"}}),
                  "127.0.0.1", "3128", "agent", "pw-7719", 0, true},
        ProxyCase{"Digest", With(kFullProxy, {{"Proxy.Enabled", "True"}, {"Proxy.Method", "Digest"}}),
                  "127.0.0.1", "3128", "agent", "pw-7719", 1, true},
        ProxyCase{"ServerWithoutPort", {{"Proxy.Enabled", "True"}, {"Proxy.Server", "127.0.0.1"}}, "", "", "", "",
                  0, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

class ProxyRoute : public PkgAppWebServicesTest, public ::testing::WithParamInterface<bool>
{
};

// The run's cloud interface goes through the configured proxy.
TEST_P(ProxyRoute, CarriesGatewayRequests)
{
    const bool digest = GetParam();
    kvt_test::TestProxy proxy("agent", "pw-7719", digest);
    run.app->Set("Proxy.Enabled", "True");
    run.app->Set("Proxy.Server", "127.0.0.1");
    run.app->Set("Proxy.Port", std::to_string(proxy.port()));
    run.app->Set("Proxy.UserName", "agent");
    run.app->Set("Proxy.Password", "pw-7719");
    run.app->Set("Proxy.Method", digest ? "Digest" : "Basic");
    run.AddGateway("gw");
    auto services = run.Start();
    const TxtSubstitution& table = services->SeeWebServicesState().table;
    run_test::Reply reply = run_test::Exchange(
        Poco::URI(run_test::Entry(table, "{gw-url}")), "GET", "/echo/proxied",
        {{"client_id", run_test::Entry(table, "{client-id}")},
         {"client_secret", run_test::Entry(table, "{client-secret}")}});
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("/echo/proxied", reply.headers["X-Echo-Target"]);
    EXPECT_EQ(1, proxy.forwards());
    EXPECT_EQ(std::string::npos, run.AllMessages().find("pw-7719"));
}

INSTANTIATE_TEST_SUITE_P(Proxy, ProxyRoute, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Digest" : "Basic");
                         });

}  // namespace
