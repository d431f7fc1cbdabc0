// The patching lock on server B through every way a patch apply can end:
// killed right after the lock was granted, a release the server refuses once
// or for good, a saved session cancelled while B still installs. Each time
// the lock ends free, no run whose release failed says Success, and a later
// apply that needs a patch gets the lock. The package's patch section alone
// is applied, on the updater's own clock (30-second monitor cycles).
#include "tests/e2e/OmbrixPatchSupport.h"

#include <Poco/Stopwatch.h>
#include <Poco/Thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace kvt_test;
using ::testing::HasSubstr;
using ::testing::Not;

// The printer database held by another program (its lock file taken), so
// that whatever the run writes to it next waits.
class DatabaseHeld
{
public:
    explicit DatabaseHeld(const std::string& lockFile) : m_fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_GE(m_fd, 0) << lockFile;
        EXPECT_EQ(::flock(m_fd, LOCK_EX), 0);
    }
    ~DatabaseHeld()
    {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    DatabaseHeld(const DatabaseHeld&) = delete;
    DatabaseHeld& operator=(const DatabaseHeld&) = delete;

private:
    int m_fd;
};

// How often a function with an injected fault or delay was entered (the
// count is taken before the delay).
long Entered(const std::string& address, const std::string& function)
{
    Json calls = ReadJson(SimFile(address, "faults.json"))->getObject("calls");
    return calls ? calls->optValue<long>(function, 0) : 0;
}

bool WaitFor(const std::function<bool()>& condition, int seconds)
{
    Poco::Stopwatch clock;
    clock.start();
    while (clock.elapsedSeconds() < seconds) {
        try {
            if (condition()) {
                return true;
            }
        } catch (const Poco::Exception&) {
        }
        Poco::Thread::sleep(20);
    }
    return false;
}

class OmbrixPatchLock : public OmbrixPatchRun
{
protected:
    void SetUp() override
    {
        h.config["Brimlet.LockFile"] = h.dir.file("db.lock");
        // Only the patch section: the rest of A's package does not fit B
        // (locked media, profiles), and a run here may end in Success.
        selection = {"--ExportSelection=/:false", "--ExportSelection=/patchlog:true"};
        OmbrixPatchRun::SetUp();
    }
};

class OmbrixPatchLockKilled : public OmbrixPatchLock, public ::testing::WithParamInterface<bool>
{
};

// Param: the next run resumes (true) or cancels the session with an apply of
// its own (false).
TEST_P(OmbrixPatchLockKilled, KilledRightAfterTheLockWasGrantedTheNextRunGivesItBack)
{
    // The lock request waits 1.5 s on B; meanwhile the database is taken, so
    // the run blocks in its first write after the grant and is killed there.
    OmbrixHarness::PrintSim({"fault", kB, "VU_AcquireLock", "--status", "0", "--delay-ms", "1500", "--count", "1"});
    std::unique_ptr<DatabaseHeld> held;
    std::string output;
    ASSERT_TRUE(RunAndKillWhen([&] { return Entered(kB, "VU_AcquireLock") >= 1; }, &output, [&] {
        held.reset(new DatabaseHeld(h.dir.file("db.lock")));
        EXPECT_TRUE(WaitFor([&] { return !LockId(kB).empty(); }, 20)) << "B never granted the lock";
        Poco::Thread::sleep(500);
    })) << output;
    held.reset();
    const std::string lock = LockId(kB);
    ASSERT_FALSE(lock.empty()) << output;
    Json saved = Saved();
    EXPECT_EQ(saved->optValue<std::string>("keytolock", ""), lock) << "the lock id is saved before it is asked for";
    OmbrixHarness::PrintSim({"fault", kB, "--clear"});

    if (GetParam()) {
        RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectFinished(saved->optValue<std::string>("syncfile", ""), saved->optValue<std::string>("tempdir", ""));
    } else {
        RunResult r = h.Run(ApplyArgsWithoutResume());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(Output(r), HasSubstr("canceling a previous sync operation stopped mid-progress"));
        EXPECT_THAT(Output(r), HasSubstr("Success: full configuration applied"));
        ExpectFinished(saved->optValue<std::string>("syncfile", ""), saved->optValue<std::string>("tempdir", ""));
    }
    ExpectALaterPatchApplySucceeds();
}

INSTANTIATE_TEST_SUITE_P(NextRun, OmbrixPatchLockKilled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Resumes" : "CancelsWithAnApply");
                         });

TEST_F(OmbrixPatchLock, ARefusedReleaseIsRetried)
{
    OmbrixHarness::PrintSim({"fault", kB, "VU_ReleaseLock", "--status", "-3", "--count", "1"});
    RunResult r = h.Run(ApplyArgs());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration applied"));
    EXPECT_EQ(Reckoning(summary, {"patchlog"}), "success:patches applied");
    EXPECT_EQ(LockId(kB), "");
    EXPECT_GE(OmbrixHarness::CallCount(kB, "VU_ReleaseLock"), 2);
    EXPECT_EQ(Saved()->size(), 0u);
}

TEST_F(OmbrixPatchLock, AReleaseRefusedForGoodIsNoSuccessAndTheNextRunGivesTheLockBack)
{
    OmbrixHarness::PrintSim({"fault", kB, "VU_ReleaseLock", "--status", "-3"});
    RunResult r = h.Run(ApplyArgs());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Output(r), Not(HasSubstr("Success: full configuration applied")));
    EXPECT_THAT(Output(r), HasSubstr("Warning: unable to apply all items in the configuration"));
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:patch applied");
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches"}), "failed:failed to release the patching lock");
    EXPECT_EQ(Reckoning(summary, {"patchlog"}), "failed:some patches not applied");
    const std::string lock = LockId(kB);
    ASSERT_FALSE(lock.empty());
    Json saved = Saved();
    EXPECT_EQ(saved->optValue<std::string>("keytolock", ""), lock) << "kept for the next run";
    EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");

    OmbrixHarness::PrintSim({"fault", kB, "--clear"});
    r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration applied"));
    ExpectFinished(saved->optValue<std::string>("syncfile", ""), saved->optValue<std::string>("tempdir", ""));
    ExpectALaterPatchApplySucceeds();
}

TEST_F(OmbrixPatchLock, ASessionCancelledWhileTheServerInstallsGivesTheLockBackOnceItIsDone)
{
    ASSERT_TRUE(KillWhileInstalling("patches", 20));
    Json saved = Saved();
    ASSERT_FALSE(LockId(kB).empty());

    RunResult r = h.Run(ApplyArgsWithoutResume());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Output(r), HasSubstr("canceling a previous sync operation stopped mid-progress"));
    EXPECT_THAT(Output(r), HasSubstr("Success: full configuration applied"));
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:already installed")
        << "the cancelled installation was waited for";
    EXPECT_EQ(LockId(kB), "");
    EXPECT_EQ(Saved()->size(), 0u);
    EXPECT_FALSE(Poco::File(saved->optValue<std::string>("syncfile", "")).exists());
    EXPECT_FALSE(Poco::File(saved->optValue<std::string>("tempdir", "")).exists());
    ExpectALaterPatchApplySucceeds();
}

} // namespace
