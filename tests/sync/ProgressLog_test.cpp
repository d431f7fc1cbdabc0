// The progress of a long step reaches the log at information priority at most
// once an interval, and a pause is never silent for longer than one.
#include "sync/ProgressLog.h"
#include "tests/support/CaptureChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Clock.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

class ProgressLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logger.setChannel(capture);
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    void TearDown() override { logger.setChannel(nullptr); }

    Poco::AutoPtr<kvt_test::CaptureChannel> capture{new kvt_test::CaptureChannel};
    Poco::Logger& logger = Poco::Logger::get("ProgressLogTest");
    static const long kInterval = 300;
};

TEST_F(ProgressLogTest, OneLineAnIntervalAndNoneForAQuickStep)
{
    Ombrix::ProgressLog progress(kInterval, &logger);
    progress.Begin("retrieval");
    for (int i = 0; i < 50; ++i) {
        progress.Result("success:quick (/presets/" + std::to_string(i) + ")");
    }
    EXPECT_TRUE(capture->messages.empty()) << "a step quicker than the interval shows no progress";

    Poco::Thread::sleep(kInterval + 50);
    progress.Result("success:uploaded profile from Velmar (/profilesdesc/OUTPUT/%1)");
    progress.Note("retrieving profilesxref...");
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_EQ(capture->messages[0].getPriority(), Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(capture->messages[0].getText(),
              "Progress: retrieval, 0 s, 51 results: success:uploaded profile from Velmar (/profilesdesc/OUTPUT/%1)");

    Poco::Thread::sleep(kInterval + 50);
    progress.Note("retrieving profilesxref...");
    ASSERT_EQ(capture->messages.size(), 2u);
    EXPECT_THAT(capture->messages[1].getText(), HasSubstr("51 results: retrieving profilesxref..."));

    // A new step counts afresh.
    progress.Begin("apply");
    Poco::Thread::sleep(kInterval + 50);
    progress.Result("failed:refused (/presets/a)");
    ASSERT_EQ(capture->messages.size(), 3u);
    EXPECT_EQ(capture->messages[2].getText(), "Progress: apply, 0 s, 1 results: failed:refused (/presets/a)");
}

TEST_F(ProgressLogTest, APauseShowsWhatItWaitsForEachInterval)
{
    Ombrix::ProgressLog progress(kInterval, &logger);
    progress.Begin("apply");
    Poco::Clock start;
    Poco::Timestamp previous;
    progress.Pause(5 * kInterval, "waiting for portal to become responsive (880 seconds remaining)");
    const long took = long(start.elapsed() / 1000);
    EXPECT_GE(took, 5 * kInterval);
    EXPECT_LT(took, 5 * kInterval + 500);

    ASSERT_GE(capture->messages.size(), 4u);
    ASSERT_LE(capture->messages.size(), 5u);
    EXPECT_THAT(capture->messages[0].getText(),
                HasSubstr("apply, 0 s, 0 results: waiting for portal to become responsive (880 seconds remaining); "
                          "2 s to wait"));
    for (const auto& m : capture->messages) {
        EXPECT_LE((m.getTime() - previous) / 1000, kInterval + 150) << m.getText();
        previous = m.getTime();
    }

    // Above information nothing is logged, and the pause is as long.
    capture->messages.clear();
    logger.setLevel(Poco::Message::PRIO_WARNING);
    start.update();
    progress.Pause(2 * kInterval, "waiting");
    EXPECT_GE(long(start.elapsed() / 1000), 2 * kInterval);
    EXPECT_TRUE(capture->messages.empty());
}

} // namespace
