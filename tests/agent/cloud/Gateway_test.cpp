// The gateway over real HTTP on loopback: a dispatch run's gateway server in
// front of the local cloud service, whose journal shows what reached it.
#include "DispatchRunSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timestamp.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using run_test::DispatchRun;
using run_test::Reply;
using run_test::Update;

namespace {

typedef std::vector<std::pair<std::string, std::string>> Headers;

// Every byte value, several times over.
std::string BinaryBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return body;
}

// One request on a connection of its own that asks to be kept alive; what
// came back before the server closed the connection or the wait ran out.
run_test::Outcome AskKeptAlive(const Poco::URI& server, const Headers& headers, Poco::Timespan wait)
{
    std::string head = "GET /echo/kept HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
    for (const auto& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    return run_test::SendRaw(server, head + "\r\n", wait);
}

class GatewayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        run.AddGateway("gw");
        services = run.Start();
        const TxtSubstitution& table = services->SeeWebServicesState().table;
        gateway = Poco::URI(run_test::Entry(table, "{gw-url}"));
        clientID = run_test::Entry(table, "{client-id}");
        clientSecret = run_test::Entry(table, "{client-secret}");
        ASSERT_NE(0, gateway.getPort());
        ASSERT_FALSE(clientID.empty());
        ASSERT_FALSE(clientSecret.empty());
    }

    Headers Credentials() const { return {{"client_id", clientID}, {"client_secret", clientSecret}}; }

    Reply Direct(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = "")
    {
        return run_test::Exchange(Poco::URI(cloud.url()), method, target, headers, body);
    }

    kvt_test::LocalCloudProcess cloud;
    DispatchRun run{cloud.url()};
    std::unique_ptr<PkgAppWebServices> services;
    Poco::URI gateway;
    std::string clientID;
    std::string clientSecret;
};

struct Refusal
{
    const char* name;
    // Which credential is presented how: "right", "wrong", "short" or "none".
    const char* id;
    const char* secret;
    bool secretStage;  // refused at the secret: a failed update, else a warning
};

void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class Refusals : public GatewayTest, public ::testing::WithParamInterface<Refusal>
{
protected:
    void Present(Headers& headers, const std::string& name, const std::string& how, const std::string& right)
    {
        if (how == "right")
            headers.emplace_back(name, right);
        else if (how == "wrong")
            headers.emplace_back(name, "bm90IHRoZSBydW4ncyBjcmVkZW50aWFs");
        else if (how == "short")
            headers.emplace_back(name, right.substr(0, right.size() - 1));
    }
};

TEST_P(Refusals, AnswerUnauthorizedAndReachNothing)
{
    Headers headers{{"X-Trace", "refused"}};
    Present(headers, "client_id", GetParam().id, clientID);
    Present(headers, "client_secret", GetParam().secret, clientSecret);
    for (const std::string method : {"GET", "POST"})
    {
        const Reply reply = run_test::Exchange(gateway, method, "/echo/refused?k=v", headers,
                                               method == "POST" ? "a body that must not travel" : "");
        EXPECT_EQ(401, reply.status) << method;
        EXPECT_EQ(0, Poco::icompare(reply.headers.at("Connection"), "close")) << method;
        EXPECT_TRUE(reply.body.empty());
    }
    // A refused caller does not keep a worker for the keep-alive time.
    const run_test::Outcome kept = AskKeptAlive(gateway, headers, Poco::Timespan(3, 0));
    EXPECT_EQ(0u, kept.received.find("HTTP/1.1 401")) << kept.received;
    EXPECT_TRUE(kept.closed);
    EXPECT_TRUE(run_test::CloudRequests(cloud).empty());
    EXPECT_TRUE(run.Has(GetParam().secretStage ? Update::failed : Update::warning,
                        "received unauthorized gateway request"));
    EXPECT_EQ(0, run_test::OpenClonesAfterAnswers()) << "each request's clone is released";
    const std::string all = run.AllMessages();
    EXPECT_EQ(std::string::npos, all.find(clientSecret));
    EXPECT_EQ(std::string::npos, all.find(DispatchRun::kActivation));
    EXPECT_EQ(std::string::npos, all.find(DispatchRun::kPassphrase));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, Refusals,
    ::testing::Values(Refusal{"NoCredentials", "none", "none", false},
                      Refusal{"WrongID", "wrong", "right", false},
                      Refusal{"ShortID", "short", "right", false},
                      Refusal{"NoSecret", "right", "none", true},
                      Refusal{"WrongSecret", "right", "wrong", true},
                      Refusal{"ShortSecret", "right", "short", true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The header names may come in any letter case.
class Relay : public GatewayTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(Relay, CarriesRequestAndAnswerExactly)
{
    const bool capitals = GetParam();
    const std::string target = "/echo/a/b?status=201&q=x%20y";
    const std::string body = BinaryBody(3000);
    Headers headers{{"X-Trace", "t1"}, {"X-Other", "two words"}, {"Content-Type", "application/octet-stream"}};
    for (const auto& credential : Credentials())
        headers.emplace_back(capitals ? Poco::toUpper(credential.first) : credential.first, credential.second);

    Reply relayed = run_test::Exchange(gateway, "POST", target, headers, body);
    EXPECT_EQ(201, relayed.status);
    EXPECT_EQ(body, relayed.body);
    EXPECT_EQ("POST", relayed.headers["X-Echo-Method"]);
    EXPECT_EQ(target, relayed.headers["X-Echo-Target"]);
    EXPECT_EQ("t1", relayed.headers["X-Trace"]);

    // What reached the cloud: the request less the two credential fields.
    const auto requests = run_test::CloudRequests(cloud);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0]->getValue<std::string>("method"));
    EXPECT_EQ("/echo/a/b", requests[0]->getValue<std::string>("path"));
    EXPECT_EQ(3000, requests[0]->getValue<int>("bodySize"));
    const auto fields = requests[0]->getObject("headers");
    ASSERT_TRUE(fields);
    std::vector<std::string> names;
    fields->getNames(names);
    for (const std::string& name : names)
        EXPECT_NE(0, Poco::icompare(name, "client_id")) << name;
    for (const std::string& name : names)
        EXPECT_NE(0, Poco::icompare(name, "client_secret")) << name;
    EXPECT_TRUE(fields->has("X-Trace"));
    EXPECT_TRUE(fields->has("X-Other"));

    // The same request sent to the cloud service directly gets the same answer.
    Reply direct = Direct("POST", target, {{"X-Trace", "t1"}, {"X-Other", "two words"},
                                           {"Content-Type", "application/octet-stream"}}, body);
    for (Reply* reply : {&relayed, &direct})
        for (const char* hop : {"Date", "Connection", "Keep-Alive"})
            reply->headers.erase(hop);
    EXPECT_EQ(direct.status, relayed.status);
    EXPECT_EQ(direct.reason, relayed.reason);
    EXPECT_EQ(direct.headers, relayed.headers);
    EXPECT_EQ(direct.body, relayed.body);
    EXPECT_EQ(0, run_test::OpenClonesAfterAnswers());
}

INSTANTIATE_TEST_SUITE_P(Gateway, Relay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CredentialNamesInCapitals" : "CredentialNamesAsSent");
                         });

TEST_F(GatewayTest, PassesChunkedAnswersAndCloudErrorsThrough)
{
    struct
    {
        const char* method;
        const char* target;
        std::string body;
    } cases[] = {
        {"PUT", "/echo/large?chunked=1", BinaryBody(300 * 1024)},
        {"GET", "/api/agents/no-such-path", ""},
        {"GET", "/echo/empty?status=404", ""},
        // A status the HTTP library has no name for, as a proxy in front of a cloud may send.
        {"GET", "/echo/empty?status=522", ""},
    };
    for (const auto& c : cases)
    {
        Reply relayed = run_test::Exchange(gateway, c.method, c.target, Credentials(), c.body);
        Reply direct = Direct(c.method, c.target, {}, c.body);
        EXPECT_EQ(direct.status, relayed.status) << c.target;
        EXPECT_EQ(direct.body, relayed.body) << c.target;
        EXPECT_EQ(direct.headers["Content-Type"], relayed.headers["Content-Type"]) << c.target;
    }
}

// Callers at once, each on its own kept-alive connection, with refused
// callers among them: every answer is its own request's echo, and only the
// authorised requests reach the cloud.
TEST_F(GatewayTest, ConcurrentCallersGetTheirOwnAnswersAndRefusedOnesReachNothing)
{
    const int callers = 16;
    const int rounds = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
    {
        threads.emplace_back([&, c] {
            Poco::Net::HTTPClientSession session(gateway.getHost(), gateway.getPort());
            session.setTimeout(Poco::Timespan(60, 0));
            session.setKeepAlive(true);
            for (int i = 0; i < rounds; ++i)
            {
                const std::string tag = std::to_string(c) + "/" + std::to_string(i);
                const std::string body = tag + "|" + BinaryBody(512 + 97 * c + i);
                try
                {
                    if ((c + i) % 3 == 0)
                    {
                        const Reply refused = run_test::Exchange(
                            gateway, "POST", "/echo/refused/" + tag,
                            {{"client_id", clientID}, {"client_secret", i % 2 ? "d3Jvbmc=" : ""}}, body);
                        if (refused.status != 401 || !refused.body.empty())
                            ++wrong;
                        continue;
                    }
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/echo/ok/" + tag,
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    for (const auto& credential : Credentials())
                        request.set(credential.first, credential.second);
                    request.set("X-Tag", tag);
                    request.setContentLength(static_cast<std::streamsize>(body.size()));
                    session.sendRequest(request) << body;
                    Poco::Net::HTTPResponse response;
                    std::string answer;
                    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
                    if (response.getStatus() != 200 || answer != body || response.get("X-Tag", "") != tag ||
                        response.get("X-Echo-Target", "") != "/echo/ok/" + tag)
                        ++wrong;
                }
                catch (const Poco::Exception&)
                {
                    ++wrong;
                    session.reset();
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());

    int relayed = 0;
    for (const auto& entry : run_test::CloudRequests(cloud))
    {
        const std::string path = entry->getValue<std::string>("path");
        EXPECT_EQ(0u, path.find("/echo/ok/")) << path;
        ++relayed;
    }
    int authorised = 0;
    for (int c = 0; c < callers; ++c)
        for (int i = 0; i < rounds; ++i)
            authorised += (c + i) % 3 != 0;
    EXPECT_EQ(authorised, relayed);
    EXPECT_EQ(0, run_test::OpenClonesAfterAnswers());
}

// One kept-alive connection, so one worker, answers of every size in turn:
// large ones between small ones, around the size of one stream buffer, and
// empty ones. Each answer is its own request's echo, nothing of an earlier one.
TEST_F(GatewayTest, OneConnectionCarriesAnswersOfEverySizeInTurn)
{
    Poco::Net::HTTPClientSession session(gateway.getHost(), gateway.getPort());
    session.setTimeout(Poco::Timespan(60, 0));
    session.setKeepAlive(true);
    const std::size_t sizes[] = {300 * 1024, 10, 0, 3900, 4096, 4097, 70 * 1024, 1, 9000, 0, 2};
    int n = 0;
    for (std::size_t size : sizes)
    {
        const std::string body = std::to_string(n++) + "|" + BinaryBody(size);
        SCOPED_TRACE(body.size());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/echo/sizes",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& credential : Credentials())
            request.set(credential.first, credential.second);
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::string answer;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
        EXPECT_EQ(200, response.getStatus());
        EXPECT_EQ(static_cast<Poco::Int64>(body.size()), response.getContentLength64());
        EXPECT_TRUE(answer == body) << answer.size();
    }
    EXPECT_EQ(static_cast<std::size_t>(n), run_test::CloudRequests(cloud).size());
}

// Only the refusal of credentials ends the connection: an authorised caller
// whose request the gateway itself refuses keeps it.
TEST_F(GatewayTest, AuthorisedCallersKeepTheirConnection)
{
    Headers headers = Credentials();
    headers.emplace_back("Upgrade", "h2c");
    const run_test::Outcome kept = AskKeptAlive(gateway, headers, Poco::Timespan(1, 0));
    EXPECT_EQ(0u, kept.received.find("HTTP/1.1 400")) << kept.received;
    EXPECT_FALSE(kept.closed) << kept.received;
}

TEST_F(GatewayTest, UnreachableCloudIsABadRequest)
{
    cloud.Stop();
    const Reply reply = run_test::Exchange(gateway, "GET", "/echo/x", Credentials());
    EXPECT_EQ(400, reply.status);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_TRUE(run.Has(Update::failed, "exception when processing gateway request"));
}

TEST_F(GatewayTest, CredentialsOfAnEarlierRunAreRefused)
{
    const Headers earlier = Credentials();
    services.reset();
    services = run.Start();
    const TxtSubstitution& table = services->SeeWebServicesState().table;
    const Poco::URI next(run_test::Entry(table, "{gw-url}"));
    EXPECT_NE(clientSecret, run_test::Entry(table, "{client-secret}"));
    EXPECT_EQ(401, run_test::Exchange(next, "GET", "/echo/x", earlier).status);
    EXPECT_TRUE(run_test::CloudRequests(cloud).empty());
}

// The gateway keeps one websocket: a second accepted upgrade closes the first.
TEST_F(GatewayTest, SecondWebsocketReplacesTheFirst)
{
    auto open = [this](Poco::Net::HTTPClientSession& session) {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/socket", Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& credential : Credentials())
            request.set(credential.first, credential.second);
        Poco::Net::HTTPResponse response;
        Poco::Net::WebSocket socket(session, request, response);
        socket.setReceiveTimeout(Poco::Timespan(60, 0));
        return socket;
    };
    Poco::Net::HTTPClientSession firstSession(gateway.getHost(), gateway.getPort());
    Poco::Net::WebSocket first = open(firstSession);
    Poco::Net::HTTPClientSession secondSession(gateway.getHost(), gateway.getPort());
    Poco::Net::WebSocket second = open(secondSession);

    char buffer[16];
    int flags = 0;
    int received = -1;
    try
    {
        received = first.receiveFrame(buffer, sizeof(buffer), flags);
    }
    catch (const Poco::Exception&)
    {
        received = 0;  // reset by the peer counts as closed
    }
    EXPECT_EQ(0, received) << "the first socket is closed";
    EXPECT_TRUE(run_test::CloudRequests(cloud).empty());
}

struct UpgradeCase
{
    const char* name;
    const char* connection;
    const char* upgrade;
    const char* credentials;  // "right", "wrong" or "none"
    int status;
};

void PrintTo(const UpgradeCase& upgrade, std::ostream* out)
{
    *out << upgrade.name;
}

class Upgrades : public GatewayTest, public ::testing::WithParamInterface<UpgradeCase>
{
};

TEST_P(Upgrades, AreAnsweredAndNeverRelayed)
{
    const UpgradeCase& c = GetParam();
    Headers headers{{"Connection", c.connection},
                    {"Upgrade", c.upgrade},
                    {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (std::string(c.credentials) != "none")
    {
        headers.emplace_back("client_id", clientID);
        headers.emplace_back("client_secret", std::string(c.credentials) == "right" ? clientSecret : "d3Jvbmc=");
    }
    const Reply reply = run_test::Exchange(gateway, "GET", "/socket", headers);
    EXPECT_EQ(c.status, reply.status);
    if (c.status == 401)
    {
        EXPECT_EQ(0, Poco::icompare(reply.headers.at("Connection"), "close"));
    }
    if (c.status == 101)
    {
        ASSERT_EQ(1u, reply.headers.count("Sec-WebSocket-Accept"));
        EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", reply.headers.at("Sec-WebSocket-Accept"));
    }
    EXPECT_TRUE(run_test::CloudRequests(cloud).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, Upgrades,
    ::testing::Values(UpgradeCase{"WebsocketWithoutCredentials", "Upgrade", "websocket", "none", 401},
                      UpgradeCase{"WebsocketWithWrongSecret", "Upgrade", "websocket", "wrong", 401},
                      UpgradeCase{"WebsocketWithCredentials", "Upgrade", "websocket", "right", 101},
                      UpgradeCase{"ConnectionTokenList", "keep-alive, Upgrade", "websocket", "right", 101},
                      UpgradeCase{"ConnectionTokenInLowerCase", "keep-alive,upgrade", "websocket", "right", 101},
                      UpgradeCase{"ConnectionWithoutUpgradeToken", "keep-alive", "websocket", "right", 400},
                      UpgradeCase{"TokenListWithoutCredentials", "keep-alive, Upgrade", "websocket", "none", 401},
                      UpgradeCase{"BadUpgradeWithoutCredentials", "keep-alive", "h2c", "none", 401},
                      UpgradeCase{"TwoProtocols", "Upgrade", "websocket, h2c", "right", 400},
                      UpgradeCase{"MixedCaseWebSocket", "Upgrade", "WebSocket", "right", 400},
                      UpgradeCase{"OtherProtocol", "Upgrade", "h2c", "right", 400}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

}  // namespace
