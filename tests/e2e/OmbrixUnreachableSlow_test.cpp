// A server that never answers: Ombrix keeps trying for its 30 seconds, then
// stops with 64 and shuts down in order.
#include "tests/e2e/OmbrixHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using kvt_test::OmbrixHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OmbrixUnreachable, GivesUpAfterThirtySecondsWithoutFinishing)
{
    OmbrixHarness h;
    const std::string address = "127.0.0.31";
    OmbrixHarness::CreateServer("colour", address);
    OmbrixHarness::PrintSim({"condition", address, "unreachable", "true"});
    const auto start = std::chrono::steady_clock::now();
    auto r = h.Run({address, "--ImportPath=" + h.dir.file("package.zip")});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_GE(seconds, 29.5);
    EXPECT_LT(seconds, 40.0);
    EXPECT_THAT(r.out + r.err, HasSubstr("Unable to connect to Velmar: " + address));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Finished: exiting program")));
    EXPECT_THAT(h.BrimletEvents(), ElementsAre("initialize", "create", "release", "terminate"));
    // Attempts are paced, not a tight loop.
    const int attempts = OmbrixHarness::CallCount(address, "QORM_connectUTF8");
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 300);
    OmbrixHarness::ExpectCleanUnload(address);
    EXPECT_FALSE(Poco::File(h.dbPath()).exists());
}

} // namespace
