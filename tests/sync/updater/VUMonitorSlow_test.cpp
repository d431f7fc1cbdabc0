// The monitor on its real clock (30-second cycles): adding updater support to
// a server without it.
#include "tests/sync/updater/UpdaterTestSupport.h"
#include "sync/ProgressLog.h"

#include <Poco/Stopwatch.h>

#include <gmock/gmock.h>

namespace {

using namespace updater_test;

class VUMonitorSlowTest : public UpdaterTest
{
};

TEST_F(VUMonitorSlowTest, SupportIsAddedOnTheThirdCycleAboutAMinuteLaterAndNoLockIsLeft)
{
    seed(kBw, "bw");
    VUWrapper w(*config, kBw, work.path());
    Progress progress;
    Poco::Stopwatch clock;
    clock.start();
    EXPECT_TRUE(w.AddVelmarUpdaterSupport(&Progress::record, &progress));
    const double seconds = double(clock.elapsed()) / 1e6;
    // Cycles at about 30 s, right after it, and at about 60 s.
    EXPECT_GE(seconds, 58);
    EXPECT_LT(seconds, 75);
    EXPECT_EQ(std::count_if(progress.lines.begin(), progress.lines.end(),
                            [](const std::string& l) { return l.find("waiting for portal") != std::string::npos; }),
              3);
    EXPECT_TRUE(updates(kBw)->getValue<bool>("supported"));
    EXPECT_FALSE(lockHeld(kBw));

    // The minute of waiting is never silent for long at information level.
    Poco::Timestamp previous = capture->messages.empty() ? Poco::Timestamp() : capture->messages.front().getTime();
    int shown = 0;
    for (const auto& m : capture->messages) {
        if (m.getText().rfind("Progress: ", 0) != 0) {
            continue;
        }
        ++shown;
        EXPECT_EQ(m.getPriority(), Poco::Message::PRIO_INFORMATION);
        EXPECT_THAT(m.getText(), ::testing::HasSubstr("waiting for portal to become responsive"));
        EXPECT_LE((m.getTime() - previous) / 1000, Ombrix::ProgressLog::kIntervalMs + 1000) << m.getText();
        previous = m.getTime();
    }
    EXPECT_GE(shown, 15);
}

} // namespace
