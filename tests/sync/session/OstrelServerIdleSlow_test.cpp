// The idle wait with the apply's own spans (15 s of quiet, 120 s at most),
// and a server that cannot be reached (the 30 s connection attempt). The
// three waits run side by side on servers of their own.
#include "sync/session/OstrelServerIdle.h"
#include "tests/sync/session/EventTestSupport.h"

#include <future>

using kvt_common::OstrelConnect;
using kvt_common::OstrelServerIdle;
using namespace session_test;

namespace {

struct Outcome {
    bool result = false;
    bool idle = false;
    double seconds = 0;
};

Outcome wait(Poco::SharedPtr<OstrelConnect> connection, const Poco::Timespan& idleSpan, const Poco::Timespan& maxWait)
{
    Outcome out;
    out.idle = true;
    Poco::Timestamp start;
    out.result = OstrelServerIdle::WaitVelmarIdle(connection, idleSpan, maxWait, &out.idle);
    out.seconds = secondsSince(start);
    return out;
}

} // namespace

TEST(OstrelServerIdleSlow, ApplySpans)
{
    CapturedLog log;
    const std::string busy = seedServer("colour");
    setEvents(busy, R"({"JOBM": [{"every": 3, "for": 130, "start": 0, "event": {"type": 5, "job": "1", "page": 2}}]})");
    const std::string settling = seedServer("colour");
    setEvents(settling, R"({"JOBM": [{"every": 2, "for": 10, "event": {"type": 1, "job": "2"}}]})");
    const std::string gone = seedServer("bw");
    setUnreachable(gone, true);

    const Poco::Timespan idleSpan(15, 0), maxWait(120, 0);
    auto busyRun = std::async(std::launch::async, [&] {
        return wait(new OstrelConnect(busy, "admin", "Ombrix"), idleSpan, maxWait);
    });
    auto settlingRun = std::async(std::launch::async, [&] {
        return wait(new OstrelConnect(settling, "admin", "Ombrix"), idleSpan, maxWait);
    });
    // Short spans: the monitor's own 30 s connection attempt is what is waited on.
    auto goneRun = std::async(std::launch::async, [&] {
        return wait(new OstrelConnect(gone, "admin", "Ombrix"), Poco::Timespan(1, 0), Poco::Timespan(2, 0));
    });

    const Outcome settled = settlingRun.get();
    EXPECT_TRUE(settled.result);
    EXPECT_TRUE(settled.idle);
    EXPECT_GE(settled.seconds, 25.0);
    EXPECT_LE(settled.seconds, 27.0);

    const Outcome unreachable = goneRun.get();
    EXPECT_FALSE(unreachable.result);
    EXPECT_FALSE(unreachable.idle);
    EXPECT_GE(unreachable.seconds, 30.0);
    EXPECT_LE(unreachable.seconds, 33.0);
    // Without a session the monitor registers nothing.
    EXPECT_TRUE(journal(gone, "JOBM_openSession").empty());
    EXPECT_TRUE(journal(gone, "INIT_monitorServer").empty());

    const Outcome busyOutcome = busyRun.get();
    EXPECT_FALSE(busyOutcome.result);
    EXPECT_FALSE(busyOutcome.idle);
    EXPECT_GE(busyOutcome.seconds, 120.0);
    EXPECT_LE(busyOutcome.seconds, 123.0);
    EXPECT_EQ(1u, journal(busy, "JOBM_closeSession").size());
    EXPECT_EQ(1u, journal(busy, "ACCT_closeSession").size());

    const auto lines = log.texts();
    EXPECT_EQ(1, log.count("Velmar did not become idle within 120 seconds"));
    EXPECT_EQ(1, log.count("Velmar did not become idle within 2 seconds"));
    int idleLines = 0;
    for (const auto& line : lines)
        idleLines += line == "Velmar become idle after 25 seconds" || line == "Velmar become idle after 26 seconds";
    EXPECT_EQ(1, idleLines);
}
