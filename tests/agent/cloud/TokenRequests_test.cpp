#include "agent/cloud/HTTPAuthorizationManager.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Delegate.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using cloud_test::Answer;
using cloud_test::LogCapture;
using cloud_test::ScriptedServer;
using cloud_test::TestApplication;
typedef CHTTPAuthorizationManger::LoginData LoginData;

namespace {

const std::string kPassphrase = "activation passphrase of the test";
const std::string kRecord = R"({"agent":"a1","key":"k1"})";

std::string Encipher(const std::string& text, const std::string& passphrase)
{
    Poco::Crypto::CipherKey key("aes256", passphrase, "", 2000, "sha256");
    Poco::SharedPtr<Poco::Crypto::Cipher> cipher(
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
    return cipher->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
}

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    encoder.close();
    return out.str();
}

// A port on 127.0.0.1 that nothing listens on.
std::string ClosedURL()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(socket.address().port());
    socket.close();
    return url;
}

struct Statuses
{
    void On(const void*, CmdPackages::StatusUpdate& update) { all.push_back(update); }
    int Count(CmdPackages::StatusUpdate::eStatCat category, const std::string& text) const
    {
        int n = 0;
        for (const auto& update : all)
            if (update.category == category && update.message.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::vector<CmdPackages::StatusUpdate> all;
};

// An application with the settings, a manager on the server and its reports.
struct Fixture
{
    explicit Fixture(const std::string& url, LoginData data = {{"ActivationObject", Encipher(kRecord, kPassphrase)}})
    {
        app.Set("ActivateObjectPassphrase", kPassphrase);
        app.Set("TokenClientSecret", "token-client-secret-44");
        manager = std::make_unique<CHTTPAuthorizationManger>(nullptr, url, "aes256", data);
        manager->StatusEvent() += Poco::delegate(&statuses, &Statuses::On);
    }
    ~Fixture() { manager->StatusEvent() -= Poco::delegate(&statuses, &Statuses::On); }

    TestApplication app;
    LogCapture log;
    Statuses statuses;
    std::unique_ptr<CHTTPAuthorizationManger> manager;
};

}  // namespace

TEST(TokenObject, DecodingTheConfiguredObject)
{
    struct Case
    {
        const char* name;
        LoginData settings;
        bool ok;
        std::string token;
    };
    const Case cases[] = {
        {"both: the enciphered one wins",
         {{"ActivateObject", Base64("plain")}, {"ActivateObjectEx", Encipher("secret-record", kPassphrase)},
          {"ActivateObjectPassphrase", kPassphrase}},
         true, "secret-record"},
        {"another passphrase", {{"ActivateObjectEx", Encipher("x", "other")}, {"ActivateObjectPassphrase", kPassphrase}},
         false, ""},
        {"enciphered empty text", {{"ActivateObjectEx", Encipher("", kPassphrase)}, {"ActivateObjectPassphrase", kPassphrase}},
         false, ""},
        {"one word after blanks", {{"ActivateObject", Base64("   word")}}, true, "word"},
        {"two words", {{"ActivateObject", Base64("two words")}}, false, ""},
        {"line feed at the end", {{"ActivateObject", Base64("word\n")}}, false, ""},
        {"not Base64", {{"ActivateObject", "%%%%"}}, false, ""},
        {"nothing", {}, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        for (const auto& setting : c.settings)
            config->setString(setting.first, setting.second);
        std::string token;
        std::string error;
        EXPECT_EQ(c.ok, s_getAgentTokenObject(*config, token, &error));
        if (c.ok)
        {
            EXPECT_EQ(c.token, token);
        }
        else
        {
            EXPECT_EQ("Could not get the token object.", error);
        }
    }
}

TEST(TokenRequests, AuthorizationToken)
{
    struct Case
    {
        Answer answer;
        bool ok;
        std::string token;
        std::string failure;
    };
    const Case cases[] = {
        {{200, "whole token body", {}}, true, "whole token body", ""},
        {{401, "no", {}}, true, "", ""},
        {{500, "", {}}, false, "unchanged", "HTTP error requesting authorization token: (500/Internal Server Error)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer.status);
        ScriptedServer server;
        server.Script("/api/oauth/token", {c.answer});
        Fixture f(server.url() + "/base?k=v");
        std::string token = "unchanged";
        EXPECT_EQ(c.ok, f.manager->RequestAuthorizationToken(&token));
        EXPECT_EQ(c.token, token);
        EXPECT_EQ(1, f.statuses.Count(CmdPackages::StatusUpdate::information, "Requesting authorization token"));
        if (!c.failure.empty())
        {
            EXPECT_EQ(1, f.statuses.Count(CmdPackages::StatusUpdate::failed,
                                          "exception when requesting authorization token\n\n    EXCEPTION: Exception: " + c.failure));
        }

        const auto requests = server.Requests("/api/oauth/token");
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("POST", requests[0].method);
        EXPECT_EQ("/api/oauth/token?k=v", requests[0].uri);
        EXPECT_EQ("application/json", requests[0].headers.get("Content-Type"));
        EXPECT_EQ(f.manager->SeeUserAgent(), requests[0].headers.get("User-Agent"));
        auto body = Poco::JSON::Parser().parse(requests[0].body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ("password", body->getValue<std::string>("grant_type"));
        EXPECT_EQ("bydsfkKvspmeKcszyh", body->getValue<std::string>("client_id"));
        EXPECT_EQ("token-client-secret-44", body->getValue<std::string>("client_secret"));
        EXPECT_EQ("a1", body->getValue<std::string>("agent"));
        // Neither the record nor the secrets reach the log.
        EXPECT_FALSE(f.log.Contains("token-client-secret-44"));
        EXPECT_FALSE(f.log.Contains("k1"));
    }
}

TEST(TokenRequests, AgentLogin)
{
    struct Case
    {
        Answer answer;
        bool ok;
        std::string token;
        int retryAfter;
        CmdPackages::StatusUpdate::eStatCat category;
        std::string report;
    };
    const auto failed = CmdPackages::StatusUpdate::failed;
    const Case cases[] = {
        {{200, "\"abc\"", {}}, true, "abc", 0, CmdPackages::StatusUpdate::information, "Requesting Agent Login"},
        {{401, "", {}}, true, "", 0, CmdPackages::StatusUpdate::warning, "Agent Login request unauthorized: Unauthorized"},
        {{503, "", {{"Retry-After", "120"}}}, false, "unchanged", 120, failed, "Agent Login request failed: Service Unavailable"},
        {{400, "", {}}, false, "unchanged", 0, failed, "Agent Login request failed (SSL?): Bad Request"},
        {{200, "", {}}, false, "unchanged", 0, failed, "exception when requesting login"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer.status);
        ScriptedServer server;
        server.Script("/api/agents/login", {c.answer});
        Fixture f(server.url());
        std::string token = "unchanged";
        int retryAfter = -1;
        EXPECT_EQ(c.ok, f.manager->RequestAgentLogin(&token, &retryAfter));
        EXPECT_EQ(c.token, token);
        EXPECT_EQ(c.retryAfter, retryAfter);
        EXPECT_EQ(1, f.statuses.Count(c.category, c.report));
        const auto requests = server.Requests("/api/agents/login");
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(kRecord, requests[0].body);
        EXPECT_EQ(f.manager->SeeUserAgent(), requests[0].headers.get("User-Agent"));
    }
}

TEST(TokenRequests, ActivationRecordAndServerFailures)
{
    struct Case
    {
        const char* name;
        LoginData data;
        bool emptyURL;
        std::string failure;
    };
    const Case cases[] = {
        {"plain Base64 taken as enciphered", {{"ActivationObject", Base64(kRecord)}}, false,
         "unable to decrypt activation record"},
        {"missing", {}, false, "missing activation record"},
        {"empty", {{"ActivationObject", ""}}, false, "activation record is empty"},
        {"not JSON", {{"ActivationObject", Encipher("just text", kPassphrase)}}, false,
         "malformed activation record"},
        {"no server", {{"ActivationObject", Encipher(kRecord, kPassphrase)}}, true, "missing server URL"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        Fixture f(c.emptyURL ? "" : server.url(), c.data);
        std::string token = "unchanged";
        EXPECT_FALSE(f.manager->RequestAuthorizationToken(&token));
        EXPECT_EQ("unchanged", token);
        EXPECT_EQ(1, f.statuses.Count(CmdPackages::StatusUpdate::failed,
                                      "exception when requesting authorization token\n\n    EXCEPTION: Exception: " + c.failure));

        // The member login fails silently on the record, and reports the rest.
        f.statuses.all.clear();
        int retryAfter = -1;
        EXPECT_FALSE(f.manager->RequestAgentLogin(&token, &retryAfter));
        EXPECT_EQ(0, retryAfter);
        EXPECT_EQ(c.emptyURL ? 1 : 0, f.statuses.Count(CmdPackages::StatusUpdate::failed, c.failure));
        EXPECT_TRUE(server.Requests().empty());
    }

    // No answer at all counts as status 500.
    Fixture f(ClosedURL());
    EXPECT_FALSE(f.manager->RequestAuthorizationToken(nullptr));
    EXPECT_EQ(1, f.statuses.Count(CmdPackages::StatusUpdate::failed,
                                  "HTTP error requesting authorization token: (500/Internal Server Error)"));
}

TEST(TokenRequests, AuthorizedRequestRetriesOnceAfterALogin)
{
    struct Case
    {
        const char* name;
        std::vector<Answer> logins;
        std::vector<Answer> answers;
        bool ok;
        size_t attempts;
        std::vector<std::string> bearers;
        int retryLines;
        std::string accessToken;
        std::string body;
    };
    const Answer t1{200, "\"t1\"", {}}, t2{200, "\"t2\"", {}}, t3{200, "\"t3\"", {}};
    const Case cases[] = {
        {"answered at once", {t1}, {{200, "done", {}}}, true, 1, {"Bearer t1"}, 0, "t1", "done"},
        {"401, then a login", {t1, t2}, {{401, "first", {}}, {200, "second", {}}}, true, 2,
         {"Bearer t1", "Bearer t2"}, 1, "t2", "second"},
        {"401 twice", {t1, t2, t3}, {{401, "first", {}}, {401, "again", {}}}, false, 2,
         {"Bearer t1", "Bearer t2"}, 2, "t3", "again"},
        {"403, login fails", {t1, {500, "", {}}}, {{403, "no", {}}}, false, 1, {"Bearer t1"}, 0, "t1", "no"},
        {"500", {t1}, {{500, "broken", {}}}, false, 1, {"Bearer t1"}, 0, "t1", "broken"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Script("/api/agents/login", c.logins);
        server.Script("/api/things", c.answers);
        Fixture f(server.url());

        Poco::URI target(server.url() + "/api/things?q=1");
        std::istringstream head("POST /api/things?q=1 HTTP/1.1\r\nContent-Length: 4\r\n"
                                "Authorization: Bearer stale\r\n\r\n");
        std::istringstream body("data");
        std::ostringstream responseHead, responseBody;
        EXPECT_EQ(c.ok, f.manager->SendAuthorizedRequest(target, head, body, responseHead,
                                                         responseBody, Poco::Timespan(30, 0)));
        const auto requests = server.Requests("/api/things");
        ASSERT_EQ(c.attempts, requests.size());
        for (size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(c.bearers[i], requests[i].headers.get("Authorization"));
            EXPECT_EQ(f.manager->SeeUserAgent(), requests[i].headers.get("User-Agent"));
            EXPECT_EQ("data", requests[i].body);
        }
        EXPECT_EQ(c.logins.size(), server.Requests("/api/agents/login").size());
        EXPECT_EQ(c.retryLines, f.log.Count(Poco::Message::PRIO_INFORMATION, "HTTP authorization failed, retrying"));
        EXPECT_EQ(c.accessToken, f.manager->SeeAccessToken());
        EXPECT_EQ(c.body, responseBody.str());
        EXPECT_EQ(0u, responseHead.str().find("HTTP/1.1 " + std::to_string(c.answers.back().status)))
            << responseHead.str();
        EXPECT_FALSE(f.log.Contains("Bearer t"));
    }
}
