// The updater's progress callback: one "progress" line per change, and every
// bad call logged instead of thrown back into the updater.
#include "sync/engine/UpdaterProgress.h"
#include "tests/sync/engine/ReaderTestSupport.h"
#include "tests/support/CaptureChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

namespace {

using Progress = CVelmarSync::StatusMsgUpdater;
using Lines = std::vector<std::string>;

class UpdaterProgressTest : public ::testing::Test
{
protected:
    void SetUp() override { Poco::Logger::root().setChannel(capture); }
    void TearDown() override { Poco::Logger::root().setChannel(nullptr); }
    Lines errors() const
    {
        Lines texts;
        for (const auto& m : capture->messages) {
            if (m.getPriority() == Poco::Message::PRIO_ERROR) {
                texts.push_back(m.getText());
            }
        }
        return texts;
    }

    reader_test::StatusLines status;
    CVelmarSync::ReckoningMap reckoning;
    Poco::AutoPtr<kvt_test::CaptureChannel> capture = new kvt_test::CaptureChannel;
};

TEST_F(UpdaterProgressTest, EachChangeIsSentOnceWithTheStateProgress)
{
    Progress context(&status, &reckoning, "wo1");
    auto call = [&](const char* name, int stage, int number, const char* message) {
        Progress::StatusCallbackFn(name, IVelmarUpdatePortal::Stage(stage), number, message, &context);
    };
    call("P2", 0, 4608, "downloading P2");
    call("P2", 0, 4608, "downloading P2");
    call("P2", 1, 4608, "downloading P2");
    call("P2", 1, 4608, "downloading P2");
    call("P2", 1, -1, "downloading P2");
    call(nullptr, 3, 0, nullptr);
    call("", 3, 0, "");
    call("x", 5, 7, "y");
    EXPECT_EQ(status.lines, (Lines{"wo1|[P2] [downloading] [4608] <downloading P2>|progress",
                                   "wo1|[P2] [installing] [4608] <downloading P2>|progress",
                                   "wo1|[P2] [installing] [-1] <downloading P2>|progress",
                                   "wo1|[] [restarting] [0] <progress ongoing>|progress",
                                   "wo1|[x] [stageuninitialized] [7] <y>|progress"}));
    EXPECT_EQ(context.LastLine(), "[x] [stageuninitialized] [7] <y>");
    EXPECT_TRUE(errors().empty());
}

TEST_F(UpdaterProgressTest, BadCallsSendNothingAndAreLogged)
{
    Progress good(&status, &reckoning, "wo1");
    Progress::StatusCallbackFn("a", IVelmarUpdatePortal::Installing, 1, "m", &good);
    Progress noInterface(nullptr, &reckoning, "wo1");
    Progress noReckoning(&status, nullptr, "wo1");
    struct Case
    {
        int stage;
        void* context;
        const char* message;
        const char* logged;
    } cases[] = {
        {6, &good, "m", "VU Callback: Invalid argument: invalid patching operation (6)"},
        {-1, &good, "m", "VU Callback: Invalid argument: invalid patching operation (6)"},
        {1, nullptr, "m", "VU Callback: Invalid argument: invalid data pointer (6)"},
        {1, &noInterface, "m", "VU Callback: Invalid argument: invalid interface pointer (6)"},
        {1, &noReckoning, "the updater's own words", "VU Callback: the updater's own words (6)"},
        {1, &noReckoning, nullptr, "VU Callback: progress ongoing (6)"},
    };
    for (const auto& c : cases) {
        capture->messages.clear();
        Progress::StatusCallbackFn("a", IVelmarUpdatePortal::Stage(c.stage), 6, c.message, c.context);
        EXPECT_EQ(errors(), Lines{c.logged}) << c.stage;
    }
    EXPECT_EQ(status.lines.size(), 1u) << "nothing sent after the first line";
    EXPECT_EQ(good.LastLine(), "[a] [installing] [1] <m>") << "a failure leaves the last line";
}

} // namespace
