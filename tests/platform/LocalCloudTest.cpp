// The local cloud service itself: store, keys, journal, start and stop.
#include "tests/support/LocalCloudProcess.h"
#include "tests/support/RunProcess.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <chrono>

using kvt_test::LocalCloudProcess;

namespace {

struct Answer
{
    int status = 0;
    std::string body;
};

Answer Request(const LocalCloudProcess& service, const std::string& method,
               const std::string& target, const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& fields = {})
{
    Poco::Net::HTTPClientSession session("127.0.0.1", service.port());
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPRequest::HTTP_1_1);
    for (const auto& field : fields)
        request.add(field.first, field.second);
    request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, answer.body);
    return answer;
}

const std::string kDirective = R"({"package":{"name":"tool","version":"1.0"}})";
const std::string kServiceKey = "-----BEGIN PUBLIC KEY-----\nSERVICE\n-----END PUBLIC KEY-----\n";
const std::string kTrustedKey = "-----BEGIN PUBLIC KEY-----\nTRUSTED\n-----END PUBLIC KEY-----\n";

TEST(LocalCloudStore, ServesWhatTheFoldersHold)
{
    LocalCloudProcess service;
    const kvt_test::TempDir& store = service.store();
    store.write("library/directive_tool_1.0.json", kDirective);
    store.write("library/directive_other_2.json", "{}");
    store.write("library/pkginfo_other_2.json", R"({"files":[]})");
    store.write("keys/signature.pem", kServiceKey);
    const std::string binary("bin\0ary\xff\r\n", 10);
    store.write("files/pkgs/tool.zip", binary);

    Poco::Crypto::DigestEngine sha("SHA256");
    sha.update(kDirective);
    const std::string generatedInfo = R"({"files":[{"fhash":")" +
                                      Poco::Crypto::DigestEngine::digestToHex(sha.digest()) +
                                      R"(","fname":"package_tool_1.0"}]})";
    const std::vector<std::tuple<std::string, int, std::string>> cases{
        {"/api/agents/packages/library/directive_tool_1.0", 200, kDirective},
        {"/api/agents/packages/library/pkginfo_tool_1.0", 200, generatedInfo},
        {"/api/agents/packages/library/pkginfo_other_2", 200, R"({"files":[]})"},
        {"/api/agents/packages/library/directive_tool_9", 404, R"({"error":"not found"})"},
        {"/api/agents/packages/key", 200,
         R"({"response":"success","signaturekey":")" +
             std::string("-----BEGIN PUBLIC KEY-----\\nSERVICE\\n-----END PUBLIC KEY-----\\n") +
             R"("})"},
        {"/api/agents/packages/files/pkgs/tool.zip", 200, binary},
        {"/api/agents/packages/files/../keys/signature.pem", 404, R"({"error":"not found"})"},
        {"/api/agents/packages/files/%2e%2e/keys/signature.pem", 404, R"({"error":"not found"})"},
        {"/api/agents/packages/files/pkgs", 404, R"({"error":"not found"})"},
        {"/api/agents/unknown", 404, R"({"error":"not found"})"},
    };
    for (const auto& c : cases)
    {
        const Answer answer = Request(service, "GET", std::get<0>(c));
        EXPECT_EQ(std::get<1>(c), answer.status) << std::get<0>(c);
        EXPECT_EQ(std::get<2>(c), answer.body) << std::get<0>(c);
    }
}

TEST(LocalCloudStore, ConfirmsOnlyKnownKeys)
{
    LocalCloudProcess service;
    service.store().write("keys/signature.pem", kServiceKey);
    service.store().write("keys/trusted/extra.pem", kTrustedKey);
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"signaturekey":"-----BEGIN PUBLIC KEY-----\r\nSERVICE\r\n-----END PUBLIC KEY-----"})",
         "success"},
        {R"({"signaturekey":"-----BEGIN PUBLIC KEY-----\nTRUSTED\n-----END PUBLIC KEY-----\n"})",
         "success"},
        {R"({"signaturekey":"-----BEGIN PUBLIC KEY-----\nOTHER\n-----END PUBLIC KEY-----\n"})",
         "failure"},
        {R"({"signaturekey":""})", "failure"},
        {R"({})", "failure"},
    };
    for (const auto& c : cases)
    {
        const Answer answer = Request(service, "POST", "/api/agents/packages/key/verify", c.first);
        EXPECT_EQ(200, answer.status) << c.first;
        EXPECT_EQ(R"({"response":")" + c.second + R"("})", answer.body) << c.first;
    }
    EXPECT_EQ(400, Request(service, "POST", "/api/agents/packages/key/verify", "not json").status);
}

TEST(LocalCloudStore, MissingKeyIsAFailureAnswer)
{
    LocalCloudProcess service;
    const Answer answer = Request(service, "GET", "/api/agents/packages/key");
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ(R"({"response":"failure"})", answer.body);
}

TEST(LocalCloudJournal, KeepsSecretsOut)
{
    LocalCloudProcess service;
    const Answer answer = Request(
        service, "POST", "/api/agents/status?x=1&access_token=secret-four",
        R"({"id":"1","status":"s","msg":"m","extra":[{"password":"secret-five","kept":"v"}]})",
        {{"Authorization", "Basic c2VjcmV0MQ=="},
         {"client_secret", "secret-two"},
         {"X-Api-Key", "secret-three"},
         {"X-Plain", "visible"}});
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(200, Request(service, "POST", "/echo", "a=1&client_secret=secret-six",
                           {{"Content-Type", "application/x-www-form-urlencoded"}})
                       .status);
    EXPECT_EQ(400, Request(service, "POST", "/api/agents/status", "{broken").status);

    const std::string text = kvt_test::ReadFile(service.journal());
    for (const char* secret :
         {"c2VjcmV0MQ==", "secret-two", "secret-three", "secret-four", "secret-five", "secret-six"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    const auto requests = service.entries("request");
    ASSERT_EQ(3u, requests.size());
    auto headers = requests[0]->getObject("headers");
    EXPECT_EQ("***", headers->getValue<std::string>("Authorization"));
    EXPECT_EQ("***", headers->getValue<std::string>("client_secret"));
    EXPECT_EQ("visible", headers->getValue<std::string>("X-Plain"));
    EXPECT_EQ("x=1&access_token=***", requests[0]->getValue<std::string>("query"));
    EXPECT_EQ(R"({"extra":[{"kept":"v","password":"***"}],"id":"1","msg":"m","status":"s"})",
              requests[0]->getValue<std::string>("body"));
    EXPECT_EQ("a=1&client_secret=***", requests[1]->getValue<std::string>("body"));
    EXPECT_EQ("{broken", requests[2]->getValue<std::string>("body"));
    const auto posted = service.entries("status");
    ASSERT_EQ(1u, posted.size());  // the broken one is not recorded as posted
    EXPECT_EQ("m", posted[0]->getValue<std::string>("msg"));
}

TEST(LocalCloudEcho, DelayedAnswerIsStillTheEchoOfItsRequest)
{
    LocalCloudProcess service;
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = Request(service, "POST", "/echo/x?delay=120", "late body");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("late body", answer.body);
    EXPECT_EQ(400, Request(service, "POST", "/echo?delay=soon", "x").status);
}

TEST(LocalCloudProgram, ReportsItsURLAndStopsWhenInputCloses)
{
    kvt_test::TempDir dir;
    LocalCloudProcess service({"--url-file", dir.file("url")});
    EXPECT_EQ(service.url() + "\n", kvt_test::ReadFile(dir.file("url")));
    EXPECT_EQ(0, service.Stop());
}

TEST(LocalCloudProgram, RefusesBadOptions)
{
    const std::vector<std::pair<std::vector<std::string>, int>> cases{
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--max-payload", "-1"}, 2},
        {{"--cert", "only.pem"}, 2},
        {{"--bogus", "1"}, 2},
        {{"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"}, 1},
        {{"--journal", "/nonexistent/dir/j.jsonl"}, 1},
    };
    for (const auto& c : cases)
    {
        const kvt_test::RunResult result = kvt_test::RunProcess(LOCALCLOUD_BIN, c.first, "");
        EXPECT_EQ(c.second, result.exitCode) << c.first[0];
        EXPECT_EQ("", result.out) << c.first[0];
        EXPECT_EQ(0u, result.err.find("localcloud: ")) << result.err;
    }
}

}  // namespace
