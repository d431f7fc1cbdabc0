// The idle wait with short spans: which events keep the server busy, the
// maximum wait, a lost connection, and that the watch ends with the wait.
#include "sync/session/OstrelServerIdle.h"
#include "tests/sync/session/EventTestSupport.h"


#include <chrono>
#include <thread>

using kvt_common::OstrelConnect;
using kvt_common::OstrelServerIdle;
using namespace session_test;

namespace {

Poco::Timespan ms(long milliseconds)
{
    return Poco::Timespan(milliseconds * 1000);
}

} // namespace

TEST(OstrelServerIdle, WaitsForQuietOnJobAndServerDownEvents)
{
    struct Case {
        const char* what;
        const char* events;
        long idle, max;
        bool idleResult;
        double atLeast, atMost;
        const char* line;
    } cases[] = {
        {"no events", "{}", 500, 5000, true, 0.5, 1.5, "Velmar become idle after 0 seconds"},
        {"accounting events post nothing", R"({"ACCT": [{"every": 0.1, "for": 60}]})", 500, 5000, true, 0.5, 1.5,
         "Velmar become idle after 0 seconds"},
        {"busy with jobs", R"({"JOBM": [{"every": 0.1, "for": 60}]})", 1000, 2000, false, 2.0, 3.0,
         "Velmar did not become idle within 2 seconds"},
        {"server-down events count", R"({"SERVERDOWN": [{"every": 0.1, "for": 60}]})", 1000, 2000, false, 2.0, 3.0,
         "Velmar did not become idle within 2 seconds"},
        {"jobs stop after a second", R"({"JOBM": [{"every": 0.2, "for": 1, "event": {"type": 4}}]})", 1000, 5000,
         true, 1.9, 3.0, "Velmar become idle after 2 seconds"},
        {"no time to wait", "{}", 500, 0, false, 0.0, 0.5, "Velmar did not become idle within 0 seconds"},
    };
    for (const auto& c : cases) {
        Books books;
        const std::string address = seedServer("colour");
        setEvents(address, c.events);
        Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
        CapturedLog log;
        bool idle = !c.idleResult;
        Poco::Timestamp start;
        const bool result = OstrelServerIdle::WaitVelmarIdle(connection, ms(c.idle), ms(c.max), &idle);
        const double took = secondsSince(start);
        EXPECT_EQ(c.idleResult, result) << c.what;
        EXPECT_EQ(c.idleResult, idle) << c.what;
        EXPECT_GE(took, c.atLeast) << c.what;
        EXPECT_LE(took, c.atMost) << c.what;
        EXPECT_EQ(std::vector<std::string>{c.line}, log.ownTexts()) << c.what;
        // The watch ends with the wait: registrations cancelled, sub-sessions closed.
        EXPECT_EQ(1u, journal(address, "ACCT_getEventsEx").size()) << c.what;
        EXPECT_EQ(1u, journal(address, "JOBM_getEventsEx").size()) << c.what;
        EXPECT_EQ(1u, journal(address, "INIT_monitorServer").size()) << c.what;
        EXPECT_EQ(1u, journal(address, "ACCT_closeSession").size()) << c.what;
        EXPECT_EQ(1u, journal(address, "JOBM_closeSession").size()) << c.what;
        connection = nullptr;
        books.expectBalanced();
    }
}

TEST(OstrelServerIdle, LostConnectionIsNeverIdle)
{
    const std::string address = seedServer("colour");
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    ASSERT_TRUE((*connection)(2));
    std::thread cut([&] {
        Poco::Thread::sleep(300);
        setUnreachable(address, true);
    });
    Poco::Timestamp start;
    // No flag: the result alone tells.
    const bool result = OstrelServerIdle::WaitVelmarIdle(connection, ms(1000), ms(2000), nullptr);
    cut.join();
    EXPECT_FALSE(result);
    EXPECT_GE(secondsSince(start), 2.0);
    EXPECT_LE(secondsSince(start), 3.0);
    setUnreachable(address, false);
}

TEST(OstrelServerIdle, ServerBackFromARebootIsWatchedAgainAndIdleOnceQuiet)
{
    const std::string address = seedServer("colour");
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    ASSERT_TRUE((*connection)(2));
    // Down from 0.3 s to 1.0 s: every handle made before is gone for good.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    setFaults(address, R"({"conditions": {"reboot": {"at": )" + std::to_string(now + 0.3) + R"(, "seconds": 0.7}}})");
    CapturedLog log;
    bool idle = false;
    Poco::Timestamp start;
    EXPECT_TRUE(OstrelServerIdle::WaitVelmarIdle(connection, ms(1000), ms(5000), &idle));
    EXPECT_TRUE(idle);
    // One idle span after the return, looked for every second while away.
    EXPECT_GE(secondsSince(start), 1.9);
    EXPECT_LE(secondsSince(start), 3.2);
    EXPECT_EQ(1, log.count("Velmar came back: its events are watched again"));
    // The events were registered again on the new connection, and both watches ended.
    EXPECT_EQ(2u, journal(address, "JOBM_getEventsEx").size());
    EXPECT_EQ(2u, journal(address, "INIT_monitorServer").size());
    EXPECT_EQ(journal(address, "JOBM_openSession").size(), journal(address, "JOBM_closeSession").size());
}

TEST(OstrelServerIdle, JobMonitorMeasuresFromTheLastNotification)
{
    const std::string address = seedServer("colour");
    setEvents(address, R"({"JOBM": [{"after": 0.3, "event": {"type": 1, "job": "5"}}]})");
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    OstrelServerIdle::JobMonitor monitor(connection);
    Poco::Thread::sleep(200);
    EXPECT_GE(monitor.Inactive(), ms(150));
    Poco::Thread::sleep(300);
    // The event at 0.3 s moved the last notification.
    EXPECT_LT(monitor.Inactive(), ms(300));
    OstrelServerIdle::JobMonitor none{Poco::SharedPtr<OstrelConnect>()};
    EXPECT_EQ(Poco::Timespan(), none.Inactive());
}
