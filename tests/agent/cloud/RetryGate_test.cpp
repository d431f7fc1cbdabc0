// The retry gate is process-wide and only moves later, so its cases run in
// this one test program, in order.
#include "agent/cloud/HTTPAuthorizationManager.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

Poco::Net::HTTPResponse RetryAfter(const char* value)
{
    Poco::Net::HTTPResponse response;
    if (value)
        response.set("Retry-After", value);
    return response;
}

}  // namespace

TEST(RetryGate, PausesBrieflyAbortsLongAndOnlyMovesLater)
{
    cloud_test::LogCapture log;
    Poco::Timespan timeout(60, 0);
    EXPECT_FALSE(CHTTPAuthorizationManger::WaitForRetryPeriod(&timeout));
    EXPECT_EQ(Poco::Timespan(60, 0), timeout);

    EXPECT_FALSE(CHTTPAuthorizationManger::UpdateRetryPeriod(RetryAfter(nullptr)));
    EXPECT_FALSE(CHTTPAuthorizationManger::UpdateRetryPeriod(RetryAfter("0")));

    // Closed for a second: a pause, and less time left for the request.
    EXPECT_TRUE(CHTTPAuthorizationManger::UpdateRetryPeriod(RetryAfter("1")));
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_WARNING, "Resetting retry: 1 seconds"));
    timeout = Poco::Timespan(10, 0);
    EXPECT_FALSE(CHTTPAuthorizationManger::WaitForRetryPeriod(&timeout));
    EXPECT_LT(timeout, Poco::Timespan(10, 0));
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_DEBUG, "Pausing for brief retry period: 0d 00:00:0"));
    EXPECT_FALSE(CHTTPAuthorizationManger::WaitForRetryPeriod(&timeout));  // open again

    // Closed for two minutes: more than half of the time-out aborts.
    EXPECT_TRUE(CHTTPAuthorizationManger::UpdateRetryPeriod(RetryAfter("120")));
    EXPECT_FALSE(CHTTPAuthorizationManger::UpdateRetryPeriod(RetryAfter("30")));
    EXPECT_EQ(0, log.Count(Poco::Message::PRIO_WARNING, "Resetting retry: 30"));
    timeout = Poco::Timespan(60, 0);
    EXPECT_TRUE(CHTTPAuthorizationManger::WaitForRetryPeriod(&timeout));
    EXPECT_EQ(Poco::Timespan(60, 0), timeout);
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_WARNING,
                           "aborting HTTP request to to long retry period: 0d 00:0"));
    EXPECT_TRUE(CHTTPAuthorizationManger::WaitForRetryPeriod(nullptr));

    // An authorized request behind the closed gate is not sent.
    cloud_test::ScriptedServer server;
    server.Script("/api/agents/login", {{200, "\"t\"", {}}});
    CHTTPAuthorizationManger manager(nullptr, server.url(), "aes256", {{"ActivationObject", ""}});
    Poco::URI target(server.url() + "/api/things");
    std::istringstream head("GET /api/things HTTP/1.1\r\n\r\n");
    std::istringstream body;
    std::ostringstream responseHead, responseBody;
    EXPECT_FALSE(manager.SendAuthorizedRequest(target, head, body, responseHead, responseBody,
                                               Poco::Timespan(60, 0)));
    EXPECT_TRUE(server.Requests("/api/things").empty());
    EXPECT_EQ(0u, responseHead.str().find("HTTP/1.0 500"));
}
