#include "common/PlainHTTPHead.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace PlainHTTPHead = kvt_common::PlainHTTPHead;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

namespace {

typedef std::vector<std::pair<std::string, std::string>> FieldList;

FieldList FieldsOf(const Poco::Net::HTTPMessage& message)
{
    FieldList fields;
    for (const auto& field : message)
        fields.emplace_back(field.first, field.second);
    return fields;
}

// A message with a field already set: read adds to what is there.
template <typename Message>
Message Prepared()
{
    Message message;
    message.set("X-Before", "kept");
    return message;
}

const std::string kBody = "body bytes, not part of the head";

struct Case
{
    std::string head;
    bool taken;
};

// Reads every head, followed by a body, with the quick reader and, where it
// takes it, with POCO's; same(expected, read) compares what the two made.
template <typename Message, typename Same>
void CheckCases(const std::vector<Case>& cases, bool (*quickRead)(std::istream&, Message&), Same same)
{
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.head);
        std::stringstream quick(c.head + kBody);
        Message read = Prepared<Message>();
        const bool taken = quickRead(quick, read);
        EXPECT_EQ(c.taken, taken);
        if (!taken)
        {
            EXPECT_EQ(std::streampos(0), quick.tellg());
            EXPECT_EQ(FieldsOf(Prepared<Message>()), FieldsOf(read));
            continue;
        }
        std::stringstream slow(c.head + kBody);
        Message expected = Prepared<Message>();
        expected.read(slow);
        same(expected, read);
        EXPECT_EQ(FieldsOf(expected), FieldsOf(read));
        EXPECT_EQ(slow.tellg(), quick.tellg());
        EXPECT_EQ(std::streampos(c.head.size()), quick.tellg());
    }
}

}  // namespace

// Every head the quick reader takes must come out as POCO's read makes it,
// the stream left just after the head; every head it declines must be left,
// with the stream and the message untouched, for POCO's read.
TEST(PlainHTTPHead, RequestsAgreeWithPocoOrAreDeclined)
{
    const std::vector<Case> cases = {
        {"POST /echo/bench?n=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 32\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"PUT /a/b?x=%20y&z=[1] HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nX-B: two  words, (and) \"quotes\"\r\n"
         "X-Empty:\r\nX-Blank: \r\nX-Tight:tight\r\n\r\n",
         true},
        {"DELETE /x HTTP/1.1\r\nCookie: a=b; c=d\r\nAccept: */*\r\n\r\n", true},
        // declined
        {" GET / HTTP/1.1\r\n\r\n", false},
        {"get / HTTP/1.1\r\n\r\n", false},
        {"GET  / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/2.0\r\n\r\n", false},
        {"GET / HTTP/1.1\n\n", false},
        {"GET / HTTP/1.1\r\nX: a\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: trailing \r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: tab\there\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX:\ttab first\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: =?utf-8?q?caf=C3=A9?=\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: folded\r\n  on\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX : spaced name\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n: no name\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\r\n", false},  // no end of head
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH / HTTP/1.1\r\n\r\n", false},
        {"", false},
    };
    CheckCases<HTTPRequest>(cases, &PlainHTTPHead::ReadRequest, [](const HTTPRequest& expected, const HTTPRequest& read) {
        EXPECT_EQ(expected.getMethod(), read.getMethod());
        EXPECT_EQ(expected.getURI(), read.getURI());
        EXPECT_EQ(expected.getVersion(), read.getVersion());
    });
}

TEST(PlainHTTPHead, ResponsesAgreeWithPocoOrAreDeclined)
{
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nDate: Thu, 17 Dec 2026 12:00:00 GMT\r\nContent-Length: 32\r\n"
         "Content-Type: application/octet-stream\r\n\r\n",
         true},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true},
        {"HTTP/1.1 599 Some Reason Of Its Own\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n", true},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true},
        // declined
        {"HTTP/1.1 200\r\n\r\n", false},
        {"HTTP/1.1 200 \r\n\r\n", false},
        {"HTTP/1.1 200  OK\r\n\r\n", false},
        {"HTTP/1.1 200 OK \r\n\r\n", false},
        {"HTTP/1.1 20 OK\r\n\r\n", false},
        {"HTTP/1.1 2000 OK\r\n\r\n", false},
        {"HTTP/1.1 600 Beyond\r\n\r\n", false},
        {"HTTP/1.1 099 Below\r\n\r\n", false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", false},
        {"HTTP/1.2 200 OK\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX: v\r\n", false},
        {"HTTP/1.1 200 OK\nX: v\n\n", false},
        {"HTTP/1.1 200 OK\r\nX: =?iso-8859-1?q?a?=\r\n\r\n", false},
        {"", false},
    };
    CheckCases<HTTPResponse>(cases, &PlainHTTPHead::ReadResponse, [](const HTTPResponse& expected, const HTTPResponse& read) {
        // Compared as written: a status POCO has no name for (599) is no valid
        // value of its status enum, so it is never read back as one here.
        std::ostringstream expectedHead, readHead;
        expected.write(expectedHead);
        read.write(readHead);
        EXPECT_EQ(expectedHead.str(), readHead.str());
    });
}

// Only a string stream that nothing has read from yet is taken.
TEST(PlainHTTPHead, OtherStreamsAreLeftToPoco)
{
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::stringstream started("x" + head);
    started.get();
    HTTPResponse response;
    EXPECT_FALSE(PlainHTTPHead::ReadResponse(started, response));
    EXPECT_EQ(std::streampos(1), started.tellg());

    std::stringbuf buffer(head);
    std::istream plain(&buffer);
    EXPECT_TRUE(PlainHTTPHead::ReadResponse(plain, response));  // any string buffer will do

    std::istringstream failed(head);
    failed.setstate(std::ios::failbit);
    EXPECT_FALSE(PlainHTTPHead::ReadResponse(failed, response));
}
