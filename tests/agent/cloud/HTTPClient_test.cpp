#include "agent/cloud/HTTPRequest.h"
#include "common/HTTPStatusCode.h"
#include "tests/agent/cloud/CloudTestSupport.h"
#include "tests/support/LocalCloudProcess.h"
#include "tests/platform/TestProxy.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>

#include <gtest/gtest.h>

#include <sstream>

using cloud_test::LogCapture;

namespace {

const Poco::Timespan kTimeout(20, 0);
const std::string kCertFile = std::string(KVT_SOURCE_DIR) + "/tests/platform/data/localhost.pem";
const std::string kKeyFile = std::string(KVT_SOURCE_DIR) + "/tests/platform/data/localhost.key";

struct Exchange
{
    bool ok = false;
    Poco::Net::HTTPResponse response;
    std::string out;
};

// POST of the body through the static request form.
Exchange Post(CProxy* proxy, const std::string& url, const std::string& body,
              bool withLength = true)
{
    Poco::URI uri(url);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (withLength)
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::istringstream in(body);
    std::ostringstream out;
    Exchange result;
    result.ok = CHTTPRequest::SendRequest(proxy, uri, request, in, result.response, out, kTimeout);
    result.out = out.str();
    return result;
}

std::string Header(const Poco::JSON::Object::Ptr& entry, const std::string& name)
{
    auto headers = entry->getObject("headers");
    return headers && headers->has(name) ? headers->getValue<std::string>(name) : "-";
}

}  // namespace

TEST(HTTPClient, BodiesAboveTheLimitAreChunked)
{
    struct Case
    {
        size_t size;
        bool withLength;
        bool alreadyChunked;
        std::string contentLength;  // as the service saw it; "-" absent
        std::string transfer;
        std::vector<std::string> warnings;
    };
    const std::string switched = "switched to chunked encoding for a large request";
    const Case cases[] = {
        {1024, true, false, "1024", "-", {}},
        {1025, true, false, "-", "chunked",
         {"HTTP request too large for identity encoding switching to chunked", switched}},
        {5000, true, true, "-", "chunked",
         {"Both a large content length and chunked encoding is set, using chunked.", switched}},
        {0, false, false, "-", "chunked",
         {"Neither content length nor chunked encoding is set, using chunked", switched}},
        {10, false, true, "-", "chunked", {}},
    };
    kvt_test::LocalCloudProcess cloud;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        LogCapture log(Poco::Message::PRIO_INFORMATION);
        std::string body(c.size, 'b');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>('a' + i % 26);
        Poco::URI uri(cloud.url() + "/echo/chunks");
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        if (c.withLength)
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        if (c.alreadyChunked)
            request.setChunkedTransferEncoding(true);
        std::istringstream in(body);
        std::ostringstream out;
        Poco::Net::HTTPResponse response;
        EXPECT_TRUE(CHTTPRequest::SendRequest(nullptr, uri, request, in, response, out, kTimeout));
        EXPECT_EQ(body, out.str());
        const auto entry = cloud.entries("request").back();
        EXPECT_EQ(c.contentLength, Header(entry, "Content-Length"));
        EXPECT_EQ(c.transfer, Header(entry, "Transfer-Encoding"));
        std::vector<std::string> warnings;
        for (const auto& line : log.Lines())
            if (line.first == Poco::Message::PRIO_WARNING)
                warnings.push_back(line.second);
        EXPECT_EQ(c.warnings, warnings);
        EXPECT_TRUE(log.Lines().size() == warnings.size()) << log.All();  // no description
    }
}

TEST(HTTPClient, StatusDecidesSuccess)
{
    kvt_test::LocalCloudProcess cloud;
    // 522: a status the HTTP library has no name for.
    const std::pair<int, bool> cases[] = {{199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {522, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        const Exchange exchange = Post(nullptr, cloud.url() + "/echo?status=" + std::to_string(c.first), "x");
        EXPECT_EQ(c.second, exchange.ok);
        EXPECT_EQ(c.first, kvt_common::StatusCode(exchange.response));
    }
}

TEST(HTTPClient, DeniedBodyIsReadOnlyByTheBodyVariant)
{
    kvt_test::LocalCloudProcess cloud;
    for (const int status : {401, 403})
    {
        SCOPED_TRACE(status);
        Poco::URI uri(cloud.url() + "/echo?status=" + std::to_string(status));
        const CHTTPRequest::HeaderMap headers{{"Content-Type", "text/plain"}};
        Poco::Net::NameValueCollection cookies;

        std::istringstream first("denied body");
        std::ostringstream firstOut;
        Poco::Net::HTTPResponse firstResponse;
        EXPECT_FALSE(CHTTPRequest::SendRequest(nullptr, "POST", uri, headers, first, firstResponse,
                                               firstOut, cookies, Poco::Net::HTTPCredentials(),
                                               kTimeout));
        EXPECT_EQ(status, firstResponse.getStatus());
        EXPECT_EQ("denied body", firstOut.str());

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentLength(11);
        std::istringstream second("denied body");
        std::ostringstream secondOut;
        Poco::Net::HTTPResponse secondResponse;
        EXPECT_FALSE(CHTTPRequest::SendRequest(nullptr, "PUT", uri, request, headers, second,
                                               secondResponse, secondOut, cookies,
                                               Poco::Net::HTTPCredentials(), kTimeout));
        EXPECT_EQ(status, secondResponse.getStatus());
        EXPECT_EQ("", secondOut.str());
        EXPECT_EQ("PUT", cloud.entries("request").back()->getValue<std::string>("method"));
    }
}

TEST(HTTPClient, CookiesFollowTheAnswer)
{
    cloud_test::ScriptedServer server;
    server.Script("/c", {{200, "ok", {{"Set-Cookie", "a=new"}, {"Set-Cookie", "c=3"}}}});
    Poco::URI uri(server.url() + "/c");
    Poco::Net::NameValueCollection cookies;
    cookies.add("a", "old");
    cookies.add("b", "2");
    std::istringstream in("{}");
    std::ostringstream out;
    Poco::Net::HTTPResponse response;
    EXPECT_TRUE(CHTTPRequest::SendRequest(nullptr, "POST", uri, {{"X-Test", "1"}}, in, response, out,
                                          cookies, Poco::Net::HTTPCredentials(), kTimeout));
    EXPECT_EQ("ok", out.str());
    EXPECT_EQ("new", cookies.get("a"));
    EXPECT_EQ("2", cookies.get("b"));
    EXPECT_EQ("3", cookies.get("c"));
    EXPECT_EQ(3u, cookies.size());
    const auto requests = server.Requests("/c");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("a=old; b=2", requests[0].headers.get("Cookie"));
    EXPECT_EQ("1", requests[0].headers.get("X-Test"));
}

TEST(HTTPClient, FormIsWrittenAsTheBody)
{
    kvt_test::LocalCloudProcess cloud;
    Poco::URI uri(cloud.url() + "/echo/form");
    Poco::Net::HTMLForm form;
    form.set("k", "v w");
    Poco::Net::NameValueCollection cookies;
    std::ostringstream out;
    Poco::Net::HTTPResponse response;
    EXPECT_TRUE(CHTTPRequest::SendRequest(nullptr, "POST", uri, {}, form, response, out, cookies,
                                          Poco::Net::HTTPCredentials(), kTimeout));
    EXPECT_EQ("k=v%20w", out.str());
}

TEST(HTTPClient, ThroughAConnectProxy)
{
    struct Case
    {
        const char* name;
        bool digest;
        QORQuellisExt::IProxy::eAuthMethod method;
        bool https;
    };
    const Case cases[] = {
        {"basic", false, QORQuellisExt::IProxy::eAuthBasic, false},
        {"digest", true, QORQuellisExt::IProxy::eAuthDigest, false},
        {"digest with the default method", true, QORQuellisExt::IProxy::eAuthBasic, false},
        {"https through basic", false, QORQuellisExt::IProxy::eAuthBasic, true},
    };
    std::string body(3000, 'p');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.https)
            args = {"--cert", kCertFile, "--key", kKeyFile};
        kvt_test::LocalCloudProcess cloud(args);
        kvt_test::TestProxy proxyServer("user", "pa55word", c.digest);
        const std::string port = std::to_string(proxyServer.port());
        CProxy proxy("127.0.0.1", "pa55word", port.c_str(), "user", c.method);
        LogCapture log;

        Poco::URI uri(cloud.url() + "/echo/tunnel?x=1");
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        std::istringstream in(body);
        std::ostringstream out;
        Poco::Net::HTTPResponse response;
        bool ok;
        if (c.https)
        {
            Poco::Net::Context::Ptr context(new Poco::Net::Context(
                Poco::Net::Context::CLIENT_USE, "", "", kCertFile, Poco::Net::Context::VERIFY_STRICT, 9,
                false));
            CHTTPRequest client(context, &proxy);
            ok = client.SendRequest(uri, request, in, response, out, kTimeout);
        }
        else
        {
            ok = CHTTPRequest::SendRequest(&proxy, uri, request, in, response, out, kTimeout);
        }
        EXPECT_TRUE(ok) << log.All();
        EXPECT_EQ(body, out.str());
        EXPECT_EQ("/echo/tunnel?x=1", response.get("X-Echo-Target", ""));
        EXPECT_EQ(1, proxyServer.tunnels());
        EXPECT_EQ(1, proxyServer.refusals());  // the challenge, answered once
        EXPECT_EQ("chunked", Header(cloud.entries("request").back(), "Transfer-Encoding"));
        EXPECT_FALSE(log.Contains("pa55word"));
    }
}

TEST(HTTPClient, RefusedTunnelFailsTheRequest)
{
    kvt_test::LocalCloudProcess cloud;
    kvt_test::TestProxy proxyServer("user", "right");
    const std::string port = std::to_string(proxyServer.port());
    CProxy proxy("127.0.0.1", "wrong", port.c_str(), "user", QORQuellisExt::IProxy::eAuthBasic);
    LogCapture log(Poco::Message::PRIO_INFORMATION);
    const Exchange exchange = Post(&proxy, cloud.url() + "/echo", "x");
    EXPECT_FALSE(exchange.ok);
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_WARNING, "Unable to create proxy session: 127.0.0.1"));
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_INFORMATION, "HTTP request exception: POST " + cloud.url() + "/echo"));
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_INFORMATION, "HTTP request:\n"));
    EXPECT_TRUE(cloud.entries("request").empty());
    EXPECT_FALSE(log.Contains("wrong"));

    // A proxy without a server is not used.
    CProxy none("", "wrong", port.c_str(), "user", QORQuellisExt::IProxy::eAuthBasic);
    EXPECT_TRUE(Post(&none, cloud.url() + "/echo", "x").ok);
    EXPECT_EQ(0, proxyServer.tunnels());
    EXPECT_EQ(1u, cloud.entries("request").size());
}

TEST(HTTPClient, DescriptionLeavesOutCredentials)
{
    kvt_test::LocalCloudProcess cloud;
    const std::string url = cloud.url() + "/echo/desc";
    for (const int level : {Poco::Message::PRIO_DEBUG, Poco::Message::PRIO_INFORMATION})
    {
        SCOPED_TRACE(level);
        LogCapture log(level);
        Poco::URI uri(url);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Authorization", "Bearer tok-123");
        request.set("X-Plain", "shown");
        Poco::Net::NameValueCollection cookies;
        cookies.add("session", "cookie-456");
        request.setCookies(cookies);
        request.setContentLength(2);
        std::istringstream in("hi");
        std::ostringstream out;
        Poco::Net::HTTPResponse response;
        EXPECT_TRUE(CHTTPRequest::SendRequest(nullptr, uri, request, in, response, out, kTimeout));
        const int descriptions = log.Count(Poco::Message::PRIO_DEBUG, "HTTP request:\n");
        EXPECT_EQ(level == Poco::Message::PRIO_DEBUG ? 1 : 0, descriptions);
        if (!descriptions)
            continue;
        const std::string text = log.All();
        EXPECT_NE(std::string::npos, text.find("Session URL:\n    " + url + "\n"));
        EXPECT_NE(std::string::npos, text.find("Request URL:\n    /echo/desc\n"));
        EXPECT_NE(std::string::npos, text.find("    Authorization / \n"));
        EXPECT_NE(std::string::npos, text.find("    X-Plain / shown\n"));
        EXPECT_NE(std::string::npos, text.find("Body Size      :\n    2\n"));
        EXPECT_NE(std::string::npos, text.find("Request Cookies:\n    session / \n"));
        EXPECT_NE(std::string::npos, text.find("HTTP Response: (200/OK)\n"));
        EXPECT_NE(std::string::npos, text.find("Response Size  :\n    2\n"));
        EXPECT_EQ(std::string::npos, text.find("tok-123"));
        EXPECT_EQ(std::string::npos, text.find("cookie-456"));
    }
}

TEST(HTTPClient, RetryAfterSeconds)
{
    const Poco::Timestamp ahead = Poco::Timestamp() + Poco::Timespan(90, 500000);
    const Poco::Timestamp past = Poco::Timestamp() - Poco::Timespan(90, 0);
    const struct
    {
        const char* value;  // null: no header
        int low, high;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"120", 120, 120},
        {"1,200", 1200, 1200},
        {"soon", 0, 0},
    };
    for (const auto& c : cases)
    {
        Poco::Net::HTTPResponse response;
        if (c.value)
            response.set("Retry-After", c.value);
        const int seconds = CHTTPRequest::CheckRetryPeriod(response);
        EXPECT_GE(seconds, c.low) << (c.value ? c.value : "absent");
        EXPECT_LE(seconds, c.high) << (c.value ? c.value : "absent");
    }
    Poco::Net::HTTPResponse dated;
    dated.set("Retry-After", Poco::DateTimeFormatter::format(ahead, Poco::DateTimeFormat::HTTP_FORMAT));
    const int seconds = CHTTPRequest::CheckRetryPeriod(dated);
    EXPECT_GE(seconds, 89);  // the date has whole seconds
    EXPECT_LE(seconds, 90);
    dated.set("Retry-After", Poco::DateTimeFormatter::format(past, Poco::DateTimeFormat::HTTP_FORMAT));
    EXPECT_EQ(0, CHTTPRequest::CheckRetryPeriod(dated));
}
