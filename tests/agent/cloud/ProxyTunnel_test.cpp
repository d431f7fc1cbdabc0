#include "agent/cloud/Proxy.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <string>

using cloud_test::Answer;
using cloud_test::ScriptedServer;

namespace {

const Answer kEstablished{200, "", {}};

Answer Challenge(std::vector<std::string> schemes)
{
    Answer answer{407, "denied", {}};
    for (const std::string& scheme : schemes)
        answer.headers.emplace_back("Proxy-Authenticate",
                                    scheme == "Digest"
                                        ? "Digest realm=\"p\", nonce=\"abc123\", qop=\"auth\""
                                        : "Basic realm=\"p\"");
    return answer;
}

std::string Port(const ScriptedServer& server)
{
    return std::to_string(server.port());
}

// The target of the tunnel; never connected by these tests.
const Poco::URI kTarget("https://127.0.0.1:443/x");

bool Tunnel(CProxy& proxy)
{
    Poco::Net::StreamSocket socket;
    try
    {
        Poco::Net::StreamSocket tunnel = proxy.Connect(socket, kTarget, Poco::Timespan(10, 0));
        return tunnel.impl() != nullptr;
    }
    catch (Poco::Net::InvalidSocketException&)
    {
        return false;
    }
}

}  // namespace

TEST(ProxySettings, InitAndTest)
{
    CProxy proxy(nullptr, nullptr, nullptr, nullptr, QORQuellisExt::IProxy::eAuthDigest);
    for (const char* text : {proxy.SeeServer(), proxy.SeePassword(), proxy.SeePort(), proxy.SeeUser()})
        EXPECT_STREQ("", text);
    EXPECT_FALSE(proxy.UseProxy());
    EXPECT_FALSE(proxy.Test());

    proxy.Init("127.0.0.1", "pw", "3128", "user", QORQuellisExt::IProxy::eAuthBasic);
    EXPECT_TRUE(proxy.Test());
    proxy.Init("", "pw", "3128", "user", QORQuellisExt::IProxy::eAuthBasic);
    EXPECT_FALSE(proxy.Test());  // the cached result went with Init

    CProxy copy(static_cast<const QORQuellisExt::IProxy&>(
        CProxy("127.0.0.1", "pw", "1", "u", QORQuellisExt::IProxy::eAuthDigest)));
    EXPECT_STREQ("127.0.0.1", copy.SeeServer());
    EXPECT_STREQ("pw", copy.SeePassword());
    EXPECT_STREQ("1", copy.SeePort());
    EXPECT_STREQ("u", copy.SeeUser());
    EXPECT_EQ(QORQuellisExt::IProxy::eAuthDigest, copy.SeeAuthMethod());
}

TEST(ProxyTunnel, ConnectRequestAndPortText)
{
    ScriptedServer server;
    server.Script("CONNECT", {kEstablished, kEstablished});
    // Thousands separators are accepted in the port text.
    const std::string port = Port(server);
    const std::string withSeparator = port.substr(0, port.size() - 3) + "," + port.substr(port.size() - 3);
    for (const std::string& text : {port, withSeparator})
    {
        CProxy proxy("127.0.0.1", "", text.c_str(), "", QORQuellisExt::IProxy::eAuthBasic);
        EXPECT_TRUE(Tunnel(proxy)) << text;
    }
    const auto requests = server.Requests("CONNECT");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("127.0.0.1:443", requests[0].uri);
    EXPECT_EQ("127.0.0.1", requests[0].headers.get("Host"));
    EXPECT_EQ("keep-alive", requests[0].headers.get("Proxy-Connection"));
    EXPECT_FALSE(requests[0].headers.has("Proxy-Authorization"));

    // Letters give port 0, which nothing answers.
    CProxy letters("127.0.0.1", "", "abc", "", QORQuellisExt::IProxy::eAuthBasic);
    Poco::Net::StreamSocket socket;
    EXPECT_THROW(letters.Connect(socket, kTarget, Poco::Timespan(10, 0)), Poco::Exception);
    EXPECT_EQ(2u, server.Requests("CONNECT").size());
}

TEST(ProxyTunnel, ChallengesAndAnswers)
{
    struct Case
    {
        const char* name;
        const char* user;
        QORQuellisExt::IProxy::eAuthMethod method;
        std::vector<Answer> answers;
        bool tunnel;
        size_t requests;
        std::string secondAuthorization;  // start of the second request's credentials
    };
    const auto basic = QORQuellisExt::IProxy::eAuthBasic;
    const auto digest = QORQuellisExt::IProxy::eAuthDigest;
    const Case cases[] = {
        {"no user", "", basic, {Challenge({"Basic"})}, false, 1, ""},
        {"basic", "user", basic, {Challenge({"Basic"}), kEstablished}, true, 2, "Basic "},
        {"digest", "user", digest, {Challenge({"Digest"}), kEstablished}, true, 2, "Digest "},
        {"digest refused again", "user", digest, {Challenge({"Digest"}), Challenge({"Digest"})},
         false, 2, "Digest "},
        {"digest method, basic offered", "user", digest, {Challenge({"Basic"}), kEstablished}, true,
         2, "-"},
        {"first usable challenge wins", "user", basic, {Challenge({"Digest", "Basic"}), kEstablished},
         true, 2, "Digest "},
        {"bad gateway", "user", basic, {Answer{502, "", {}}}, false, 1, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Script("CONNECT", c.answers);
        CProxy proxy("127.0.0.1", "secret", Port(server).c_str(), c.user, c.method);
        EXPECT_EQ(c.tunnel, Tunnel(proxy));
        const auto requests = server.Requests("CONNECT");
        ASSERT_EQ(c.requests, requests.size());
        if (c.requests < 2)
            continue;
        const std::string credentials = requests[1].headers.get("Proxy-Authorization", "-");
        EXPECT_EQ(0u, credentials.find(c.secondAuthorization)) << credentials;
        if (c.secondAuthorization == "Digest ")
        {
            EXPECT_NE(std::string::npos, credentials.find("username=\"user\""));
            EXPECT_EQ(std::string::npos, credentials.find("secret"));
        }
    }
}
