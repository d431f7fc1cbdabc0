// The cloud-interface library against a running localcloud.
#include "platform/quellisext/QuellisExt.h"
#include "tests/support/LocalCloudProcess.h"
#include "tests/platform/TestProxy.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SharedPtr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

using QORQuellisExt::ICloudInterface;
using QORQuellisExt::IProxy;
using QORQuellisExt::IQORCloudInterface;
using kvt_test::LocalCloudProcess;

namespace {

using CloudPtr = Poco::SharedPtr<IQORCloudInterface, Poco::ReferenceCounter,
                                 IQORCloudInterface::ReleaseExtWebServer>;

const std::string kCertFile = std::string(KVT_SOURCE_DIR) + "/tests/platform/data/localhost.pem";
const std::string kKeyFile = std::string(KVT_SOURCE_DIR) + "/tests/platform/data/localhost.key";
const std::vector<std::string> kHTTPS{"--cert", kCertFile, "--key", kKeyFile};

void Initialize(bool trustTestCA)
{
    std::string text;
    const std::string config =
        trustTestCA ? R"({"QuellisExt":{"CAFile":")" + kCertFile + R"(","Timeout":"20"}})" : "{}";
    ASSERT_TRUE(Initialize_ICloudInterface(config.c_str(), text)) << text;
}

CloudPtr Connect(const std::string& url, IProxy* proxy = nullptr)
{
    CloudPtr cloud(Create_QORCloudInterface(nullptr, proxy, url.c_str(), 0));
    if (!cloud)
        throw std::runtime_error("no cloud interface for " + url);
    return cloud;
}

std::string Sha256(const std::string& data)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}

std::string RandomBytes(std::size_t size)
{
    std::mt19937 random(1234);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

Poco::JSON::Object::Ptr ParseObject(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A port nothing listens on.
Poco::UInt16 ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const Poco::UInt16 port = socket.address().port();
    socket.close();
    return port;
}

// A body stream that cannot be rewound, as a server request's is.
class OneWayStream : public std::istream
{
public:
    explicit OneWayStream(const std::string& data) : std::istream(&buffer_), buffer_(data) {}

private:
    struct Buffer : std::streambuf
    {
        explicit Buffer(const std::string& text) : data(text)
        {
            setg(&data[0], &data[0], &data[0] + data.size());
        }
        std::string data;
    } buffer_;
};

struct Exchange
{
    int result = -1;
    Poco::Net::HTTPResponse response;
    std::string body;
};

// head fields: name/value pairs; contentLength: set it from the body.
Exchange Send(ICloudInterface& cloud, const std::string& method, const std::string& target,
              const std::string& body, bool contentLength,
              const std::vector<std::pair<std::string, std::string>>& fields = {})
{
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPRequest::HTTP_1_1);
    for (const auto& field : fields)
        request.add(field.first, field.second);
    if (contentLength)
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::stringstream head, responseHead, responseBody;
    OneWayStream requestBody(body);
    request.write(head);
    Exchange exchange;
    exchange.result = cloud.SendHTTPRequest(head, requestBody, responseHead, responseBody);
    exchange.body = responseBody.str();
    if (exchange.result == 0)
        exchange.response.read(responseHead);
    else
        EXPECT_EQ("", responseHead.str());
    return exchange;
}

class CloudInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override { Initialize(true); }
    void TearDown() override
    {
        EXPECT_EQ(clonesAtStart_, CloudInterface::OpenClones()) << "a clone was not released";
        Terminate_ICloudInterface();
    }

    const long clonesAtStart_ = CloudInterface::OpenClones();
};

TEST_F(CloudInterfaceTest, EveryOperationReachesTheService)
{
    LocalCloudProcess service({"--max-payload", "4242", "--connection-status", "3", "--device-id",
                               "dev-7", "--censor-word", "secret"});
    CloudPtr root = Connect(service.url());
    ICloudInterface* cloud = root->CloneInterface(0, 0, 0);
    ASSERT_NE(nullptr, cloud);

    std::string id = "unchanged";
    EXPECT_EQ(0, cloud->GetDeviceID(id));
    EXPECT_EQ("dev-7", id);
    EXPECT_EQ(3, cloud->GetConnectionStatus());
    EXPECT_EQ(4242u, cloud->GetMaximumPayloadSize());
    EXPECT_EQ(0, cloud->PostDirective(R"({"directive":"x"})", 5));
    EXPECT_EQ(0, cloud->UpdateInformation(2, 1.5, "report", R"("text")", "{}"));
    EXPECT_EQ(0, cloud->UpdateDirectiveStatus("d-1", "complete", "all done"));

    const std::string binary = RandomBytes(3000);
    std::istringstream uploadData(binary);
    std::ostringstream uploadReply;
    EXPECT_EQ(0, cloud->UploadFileUsingPath(uploadData, "/up/path", "cmd", "file.bin",
                                            "application/octet-stream", "h1", "m1", 12.25,
                                            &uploadReply));
    EXPECT_EQ(Sha256(binary), ParseObject(uploadReply.str())->getValue<std::string>("sha256"));
    std::istringstream streamData("streamed text");
    EXPECT_EQ(0, cloud->StreamUsingPath(streamData, "/stream/path", "text/plain", nullptr));

    std::string censored;
    EXPECT_TRUE(cloud->CensorPayload("cmd", "a secret word", censored));
    EXPECT_EQ("a [censored] word", censored);
    EXPECT_EQ(-1, cloud->ReservedOperation1());
    EXPECT_EQ(-1, cloud->ReservedOperation2());
    EXPECT_EQ(-1, cloud->ReservedOperation3());
    EXPECT_EQ(0, cloud->Release());

    std::vector<std::string> paths;
    for (const auto& entry : service.entries("request"))
        paths.push_back(entry->getValue<std::string>("method") + " " +
                        entry->getValue<std::string>("path"));
    EXPECT_EQ((std::vector<std::string>{
                  "GET /api/agents/deviceid", "GET /api/agents/connection",
                  "GET /api/agents/maxpayload", "POST /api/agents/directives",
                  "POST /api/agents/information", "POST /api/agents/status",
                  "POST /api/agents/uploads", "POST /api/agents/streams",
                  "POST /api/agents/censor"}),
              paths);

    auto directive = service.entries("directive").at(0);
    EXPECT_EQ(R"({"directive":"x"})", directive->getValue<std::string>("content"));
    EXPECT_EQ(5, directive->getValue<int>("cmdactions"));
    auto information = service.entries("information").at(0);
    EXPECT_EQ(2, information->getValue<int>("version"));
    EXPECT_EQ(1.5, information->getValue<double>("timestamp"));
    EXPECT_EQ("report", information->getValue<std::string>("command"));
    EXPECT_EQ(R"("text")", information->getValue<std::string>("payload"));
    EXPECT_EQ("{}", information->getValue<std::string>("extra"));
    auto status = service.entries("status").at(0);
    EXPECT_EQ("d-1", status->getValue<std::string>("id"));
    EXPECT_EQ("complete", status->getValue<std::string>("status"));
    EXPECT_EQ("all done", status->getValue<std::string>("msg"));
    auto upload = service.entries("upload").at(0);
    for (const auto& member : std::vector<std::pair<std::string, std::string>>{
             {"path", "/up/path"}, {"commandname", "cmd"}, {"filename", "file.bin"},
             {"mediatype", "application/octet-stream"}, {"hash", "h1"}, {"manifest", "m1"},
             {"sha256", Sha256(binary)}})
        EXPECT_EQ(member.second, upload->getValue<std::string>(member.first)) << member.first;
    EXPECT_EQ(12.25, upload->getValue<double>("timestamp"));
    EXPECT_EQ(3000, upload->getValue<int>("size"));
    EXPECT_FALSE(upload->has("data"));  // binary stays out of the journal
    auto stream = service.entries("stream").at(0);
    EXPECT_EQ("streamed text", stream->getValue<std::string>("data"));
    EXPECT_EQ("/stream/path", stream->getValue<std::string>("path"));
}

// Each operation when the service refuses it and when nothing answers.
TEST_F(CloudInterfaceTest, RefusalsAndTransportFailuresGiveTheirResults)
{
    struct Case
    {
        const char* name;
        const char* path;
        std::function<long long(ICloudInterface&)> call;
        long long refused;
        long long unreachable;
    };
    const std::vector<Case> cases{
        {"PostDirective", "/api/agents/directives",
         [](ICloudInterface& c) { return c.PostDirective("{}", 0); }, 503, -1},
        {"UpdateInformation", "/api/agents/information",
         [](ICloudInterface& c) { return c.UpdateInformation(0, 0, "c", "", ""); }, 503, -1},
        {"UpdateDirectiveStatus", "/api/agents/status",
         [](ICloudInterface& c) { return c.UpdateDirectiveStatus("i", "s", "m"); }, 503, -1},
        {"UploadFileUsingPath", "/api/agents/uploads",
         [](ICloudInterface& c) {
             std::istringstream data("x");
             return c.UploadFileUsingPath(data, "p", "c", "f", "t", "", "", 0, nullptr);
         },
         503, -1},
        {"StreamUsingPath", "/api/agents/streams",
         [](ICloudInterface& c) {
             std::istringstream data("x");
             return c.StreamUsingPath(data, "p", "t", nullptr);
         },
         503, -1},
        {"CensorPayload", "/api/agents/censor",
         [](ICloudInterface& c) {
             std::string out = "kept";
             const bool ok = c.CensorPayload("c", "p", out);
             return ok ? 1LL : out == "kept" ? 0LL : 2LL;
         },
         0, 0},
        {"GetConnectionStatus", "/api/agents/connection",
         [](ICloudInterface& c) { return c.GetConnectionStatus(); }, -1, -1},
        {"GetMaximumPayloadSize", "/api/agents/maxpayload",
         [](ICloudInterface& c) { return static_cast<long long>(c.GetMaximumPayloadSize()); }, 0, 0},
        {"GetDeviceID", "/api/agents/deviceid",
         [](ICloudInterface& c) {
             std::string id = "kept";
             const int result = c.GetDeviceID(id);
             return id == "kept" ? result : 1000LL;
         },
         503, -1},
    };
    std::vector<std::string> failing;
    for (const Case& c : cases)
    {
        failing.push_back("--fail-path");
        failing.push_back(c.path);
    }
    LocalCloudProcess service(failing);
    CloudPtr refusing = Connect(service.url());
    CloudPtr unreachable = Connect("http://127.0.0.1:" + std::to_string(ClosedPort()));
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.refused, c.call(*refusing)) << c.name;
        EXPECT_EQ(c.unreachable, c.call(*unreachable)) << c.name;
        EXPECT_NE("", CloudInterface::LastError()) << c.name;
    }
    EXPECT_EQ(cases.size(), service.entries("request").size());
    EXPECT_TRUE(service.entries("directive").empty());

    const Exchange lost = Send(*unreachable, "GET", "/echo", "", false);
    EXPECT_NE(0, lost.result);
}

TEST_F(CloudInterfaceTest, SendHTTPRequestCarriesHeadAndBodyBothWays)
{
    struct Case
    {
        const char* name;
        const char* method;
        const char* target;
        std::string body;
        bool contentLength;
        int status;
    };
    const std::vector<Case> cases{
        {"get with query", "GET", "/echo/a?x=1&y=two", "", false, 200},
        {"large binary body", "POST", "/echo/large", RandomBytes(6 * 1024 * 1024 + 7), true, 200},
        {"body without length goes chunked", "PUT", "/echo/c", RandomBytes(100000), false, 200},
        {"error status, chunked answer", "POST", "/echo/e?status=404&chunked=1", "not here", true,
         404},
        {"empty post", "POST", "/echo/empty", "", false, 200},
    };
    LocalCloudProcess service;
    CloudPtr cloud = Connect(service.url() + "/");
    for (const Case& c : cases)
    {
        const Exchange exchange =
            Send(*cloud, c.method, c.target, c.body, c.contentLength, {{"X-Test", c.name}});
        ASSERT_EQ(0, exchange.result) << c.name << ": " << CloudInterface::LastError();
        EXPECT_EQ(c.status, exchange.response.getStatus()) << c.name;
        EXPECT_EQ(c.method, exchange.response.get("X-Echo-Method", "")) << c.name;
        EXPECT_EQ(c.target, exchange.response.get("X-Echo-Target", "")) << c.name;
        EXPECT_EQ(c.name, exchange.response.get("X-Test", "")) << c.name;
        EXPECT_TRUE(exchange.body == c.body) << c.name << ": body differs, " << exchange.body.size()
                                             << " bytes for " << c.body.size();
    }
    const auto requests = service.entries("request");
    ASSERT_EQ(cases.size(), requests.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(cases[i].body.size(), requests[i]->getValue<std::size_t>("bodySize"));
        EXPECT_EQ("127.0.0.1:" + std::to_string(service.port()),
                  requests[i]->getObject("headers")->getValue<std::string>("Host"));
    }
}

TEST_F(CloudInterfaceTest, BasePathOfTheServerURLPrefixesEveryTarget)
{
    LocalCloudProcess service;
    CloudPtr cloud = Connect(service.url() + "/echo/base/");
    const Exchange exchange = Send(*cloud, "GET", "/inner?q=1", "", false);
    ASSERT_EQ(0, exchange.result);
    EXPECT_EQ("/echo/base/inner?q=1", exchange.response.get("X-Echo-Target", ""));
}

TEST_F(CloudInterfaceTest, MalformedRequestHeadSendsNothing)
{
    LocalCloudProcess service;
    CloudPtr cloud = Connect(service.url());
    std::stringstream head("not a request head"), body, responseHead, responseBody;
    EXPECT_NE(0, cloud->SendHTTPRequest(head, body, responseHead, responseBody));
    EXPECT_EQ("", responseHead.str());
    EXPECT_TRUE(service.entries().empty());
}

TEST_F(CloudInterfaceTest, HTTPSTrustsOnlyTheConfiguredCA)
{
    LocalCloudProcess service(kHTTPS);
    ASSERT_EQ(0u, service.url().find("https://"));
    CloudPtr trusting = Connect(service.url());
    Initialize(false);
    CloudPtr untrusting = Connect(service.url());

    EXPECT_EQ(0, Send(*trusting, "GET", "/echo", "", false).result) << CloudInterface::LastError();
    EXPECT_NE(0, Send(*untrusting, "GET", "/echo", "", false).result);
    EXPECT_EQ(1u, service.entries("request").size());
}

// Basic credentials reach the proxy, never the service.
TEST_F(CloudInterfaceTest, ProxyCarriesBothSchemes)
{
    LocalCloudProcess plain;
    LocalCloudProcess secure(kHTTPS);
    kvt_test::TestProxy proxy("puser", "p:ss word");
    const std::string port = std::to_string(proxy.port());
    std::unique_ptr<IProxy> good(Create_IProxy("127.0.0.1", port.c_str(), "puser", "p:ss word", 0));
    std::unique_ptr<IProxy> bad(Create_IProxy("127.0.0.1", port.c_str(), "puser", "wrong", 0));

    struct Case
    {
        const char* name;
        LocalCloudProcess& service;
        IProxy* proxy;
        bool passes;
    };
    const std::vector<Case> cases{
        {"https through a tunnel", secure, good.get(), true},
        {"http with absolute target", plain, good.get(), true},
        {"https, wrong password", secure, bad.get(), false},
        {"http, wrong password", plain, bad.get(), false},
    };
    const std::string body = RandomBytes(1024 * 1024);
    for (const Case& c : cases)
    {
        CloudPtr cloud = Connect(c.service.url(), c.proxy);
        const Exchange exchange = Send(*cloud, "POST", "/echo/p?k=v", body, true);
        EXPECT_EQ(c.passes, exchange.result == 0) << c.name << ": " << CloudInterface::LastError();
        if (c.passes)
        {
            EXPECT_EQ(200, exchange.response.getStatus()) << c.name;
            EXPECT_TRUE(exchange.body == body) << c.name;
            std::string id;
            EXPECT_EQ(0, cloud->GetDeviceID(id)) << c.name;
        }
    }
    // Each passing case makes two exchanges, each refused one is refused once.
    EXPECT_EQ(2, proxy.tunnels());
    EXPECT_EQ(2, proxy.forwards());
    EXPECT_EQ(2, proxy.refusals());
    const auto targets = proxy.targets();
    EXPECT_EQ(3, std::count(targets.begin(), targets.end(),
                            "127.0.0.1:" + std::to_string(secure.port())));
    EXPECT_NE(targets.end(), std::find(targets.begin(), targets.end(),
                                       plain.url() + "/echo/p?k=v"));
    for (LocalCloudProcess* service : {&plain, &secure})
    {
        EXPECT_EQ(2u, service->entries("request").size());
        for (const auto& entry : service->entries("request"))
            EXPECT_FALSE(entry->getObject("headers")->has("Proxy-Authorization"));
    }
}

// The body goes once: a probe or a bare CONNECT fetches the challenge.
TEST_F(CloudInterfaceTest, DigestProxyIsAnsweredFromItsChallenge)
{
    LocalCloudProcess plain;
    LocalCloudProcess secure(kHTTPS);
    kvt_test::TestProxy proxy("duser", "d-pass", true);
    const std::string port = std::to_string(proxy.port());
    std::unique_ptr<IProxy> good(Create_IProxy("127.0.0.1", port.c_str(), "duser", "d-pass", 1));
    std::unique_ptr<IProxy> bad(Create_IProxy("127.0.0.1", port.c_str(), "duser", "wrong", 1));
    const std::string body = RandomBytes(200000);
    for (auto* service : {&secure, &plain})
    {
        CloudPtr cloud = Connect(service->url(), good.get());
        const Exchange exchange = Send(*cloud, "POST", "/echo/d", body, false);
        EXPECT_EQ(0, exchange.result) << service->url() << ": " << CloudInterface::LastError();
        EXPECT_TRUE(exchange.body == body) << service->url();
        EXPECT_NE(0, Send(*Connect(service->url(), bad.get()), "POST", "/echo/d", body, true).result);
        const auto requests = service->entries("request");
        ASSERT_EQ(1u, requests.size()) << service->url();
        EXPECT_EQ("POST", requests[0]->getValue<std::string>("method"));
    }
    EXPECT_EQ(1, proxy.tunnels());
    EXPECT_EQ(1, proxy.forwards());
    EXPECT_EQ(6, proxy.refusals());  // one challenge per good exchange, two per bad one
}

TEST_F(CloudInterfaceTest, ClonesAreCountedUntilReleased)
{
    LocalCloudProcess service;
    const long interfaces = CloudInterface::OpenInterfaces();
    {
        CloudPtr root = Connect(service.url());
        ICloudInterface* plain = root->CloneInterface(0, 0, 0);
        ICloudInterface* caching = plain->CloneInterfaceWithCaching(ICloudInterface::eCachingWrite, 0, 0);
        ICloudInterface* inherited = caching->CloneInterface(0, 0, 0);
        ASSERT_TRUE(plain && caching && inherited);
        EXPECT_EQ(nullptr, root->CloneInterfaceWithCaching(static_cast<ICloudInterface::eCaching>(4), 0, 0));
        EXPECT_EQ(clonesAtStart_ + 3, CloudInterface::OpenClones());
        EXPECT_EQ(interfaces + 4, CloudInterface::OpenInterfaces());

        EXPECT_EQ(0, plain->UpdateDirectiveStatus("a", "b", "c"));
        EXPECT_EQ(0, caching->UpdateDirectiveStatus("a", "b", "c"));
        EXPECT_EQ(0, inherited->UpdateDirectiveStatus("a", "b", "c"));
        plain->Release();
        caching->Release();
        EXPECT_EQ(clonesAtStart_ + 1, CloudInterface::OpenClones());
        inherited->Release();
    }
    EXPECT_EQ(interfaces, CloudInterface::OpenInterfaces());

    std::vector<std::string> modes;
    for (const auto& entry : service.entries("request"))
        modes.push_back(entry->getObject("headers")->optValue<std::string>("X-Quellis-Caching", "-"));
    EXPECT_EQ((std::vector<std::string>{"-", "write", "write"}), modes);
}

TEST(CloudInterfaceNames, CachingModeNames)
{
    const std::vector<std::pair<std::string, int>> cases{
        {"none", 0}, {"READ", 1}, {"Write", 2}, {"readwrite", 3},
        {"", -1},    {"read write", -1}, {"2", -1}, {"readwrite ", -1}};
    for (const auto& c : cases)
    {
        auto mode = static_cast<ICloudInterface::eCaching>(99);
        EXPECT_EQ(c.second >= 0, CloudInterface::ConvertCachingMode(c.first, mode)) << c.first;
        EXPECT_EQ(c.second >= 0 ? c.second : 99, static_cast<int>(mode)) << c.first;
    }
}

TEST(CloudInterfaceEntryPoints, CheckTheirInput)
{
    std::string text;
    EXPECT_FALSE(Initialize_ICloudInterface("not json", text));
    EXPECT_NE("", text);
    text.clear();
    EXPECT_FALSE(Initialize_ICloudInterface("[1]", text));
    EXPECT_TRUE(Initialize_ICloudInterface("{}", text));

    std::unique_ptr<IProxy> none(Create_IProxy("", "", "", "", 0));
    EXPECT_FALSE(none->Test());
    std::unique_ptr<IProxy> proxy(Create_IProxy("proxy.local", "3128", "u", "pw", 1));
    EXPECT_TRUE(proxy->Test());
    EXPECT_STREQ("proxy.local", proxy->SeeServer());
    EXPECT_STREQ("3128", proxy->SeePort());
    EXPECT_STREQ("u", proxy->SeeUser());
    EXPECT_STREQ("pw", proxy->SeePassword());
    EXPECT_EQ(IProxy::eAuthDigest, proxy->SeeAuthMethod());
    EXPECT_EQ(nullptr, Create_IProxy("127.0.0.1", "80x", "", "", 0));
    EXPECT_EQ(nullptr, Create_IProxy("127.0.0.1", "65536", "", "", 0));
    // Any implementation of the interface may come in.
    struct ForeignProxy : IProxy
    {
        const char* SeeServer() const override { return "127.0.0.1"; }
        const char* SeePassword() const override { return ""; }
        const char* SeePort() const override { return "0"; }
        const char* SeeUser() const override { return ""; }
        eAuthMethod SeeAuthMethod() const override { return eAuthBasic; }
        bool Test() override { return true; }
        void Destroy() override { delete this; }
    } badPort;

    for (const char* url : {"{clienturl}", "", "ftp://127.0.0.1/", "http://"})
        EXPECT_EQ(nullptr, Create_QORCloudInterface(nullptr, nullptr, url, 0)) << url;
    EXPECT_EQ(nullptr, Create_QORCloudInterface(nullptr, &badPort, "http://127.0.0.1:1", 0));
    CloudPtr direct(Create_QORCloudInterface(nullptr, none.get(), "HTTP://127.0.0.1:1", 0));
    EXPECT_FALSE(direct.isNull());
    Terminate_ICloudInterface();
}

}  // namespace
