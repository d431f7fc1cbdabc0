// Updater support, the patching lock, download, installation and the wait for
// the server's updater, on monitor cycles of a tenth of a second.
#include "platform/ostrelsim/SimUpdates.h"
#include "tests/sync/updater/UpdaterTestSupport.h"

#include <Poco/Stopwatch.h>

#include <atomic>
#include <thread>

namespace {

using namespace updater_test;
using Ids = std::vector<std::string>;

class VUPatchingTest : public UpdaterTest
{
protected:
    void SetUp() override
    {
        UpdaterTest::SetUp();
        seed(kBw, "bw");
        for (const char* address : {kColour, kBw}) {
            setUpdates(address, "installSeconds", 0.3);
            setUpdates(address, "supportSeconds", 0.3);
        }
    }
    std::string lockId(const std::string& address = kColour)
    {
        osim::Json lock = updates(address)->getObject("lock");
        return lock ? lock->getValue<std::string>("id") : std::string();
    }
    void startLongInstallation(const Ids& ids) { updater_test::startLongInstallation(*osim::findServer(kColour), ids); }
    static double seconds(const Poco::Stopwatch& clock) { return double(clock.elapsed()) / 1e6; }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& part)
    {
        return std::size_t(std::count_if(lines.begin(), lines.end(),
                                         [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

TEST_F(VUPatchingTest, SupportQuestionsAndThePatchingLock)
{
    auto w = wrapper();
    bool flag = true;
    EXPECT_TRUE(w->IsVelmarInstalling(nullptr));
    EXPECT_TRUE(w->IsVelmarInstalling(&flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(w->IsVelmarUpdaterSupported(&flag));
    EXPECT_TRUE(flag);
    auto bw = wrapper(kBw);
    EXPECT_TRUE(bw->IsVelmarUpdaterSupported(&flag));
    EXPECT_FALSE(flag);

    std::string lock;
    ASSERT_TRUE(w->AquireLock(&lock));
    EXPECT_FALSE(lock.empty());
    EXPECT_EQ(lockId(), lock);
    EXPECT_TRUE(loggedContaining("checking Velmar-side support"));
    EXPECT_TRUE(loggedContaining("patching lock has been aquired"));
    std::string other = "unchanged";
    capture->messages.clear();
    EXPECT_FALSE(wrapper()->AquireLock(&other));
    EXPECT_EQ(errors(), Ids{"failed VU aquire lock: Runtime exception: failed to aquire exclusive lock"});
    EXPECT_EQ(other, "unchanged");

    capture->messages.clear();
    EXPECT_TRUE(w->ReleaseLock(""));
    EXPECT_EQ(logged(), (Ids{"releasing patching lock", "patching lock has been released"}));
    EXPECT_EQ(lockId(), lock);
    EXPECT_TRUE(w->ReleaseLock(lock));
    EXPECT_FALSE(lockHeld());

    // No updater support: no lock is asked for.
    capture->messages.clear();
    EXPECT_FALSE(bw->AquireLock(&other));
    EXPECT_EQ(errors(), Ids{"failed VU aquire lock: Runtime exception: patching not supported on Velmar"});
    EXPECT_EQ(other, "unchanged");
    const auto calls = journal(kBw);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_AcquireLock"), 0);

    failCalls(kColour, "VU_IsPatchingInProgress");
    capture->messages.clear();
    EXPECT_FALSE(w->IsVelmarInstalling(&flag));
    EXPECT_EQ(errors(), Ids{"failed VU installation status: Runtime exception: failed request to installation status"});
}

TEST_F(VUPatchingTest, TheLockIsTakenUnderTheCallersIdAndItsReleaseIsCheckedAndRetried)
{
    auto w = quickWrapper();
    VUWrapper::MonitorTiming timing;
    timing.releasePause = Poco::Timespan(0, 50000);
    w->SetMonitorTiming(timing);

    // The id named beforehand is the lock's; it re-takes the lock it holds,
    // and no other id gets it.
    std::string lock = "chosen-1";
    ASSERT_TRUE(w->AquireLock(&lock));
    EXPECT_EQ(lock, "chosen-1");
    EXPECT_EQ(lockId(), "chosen-1");
    std::string again = "chosen-1";
    EXPECT_TRUE(wrapper()->AquireLock(&again));
    std::string other = "chosen-2";
    EXPECT_FALSE(wrapper()->AquireLock(&other));

    // One refused release is tried again.
    failCalls(kColour, "VU_ReleaseLock", -3, 1, 1);
    EXPECT_TRUE(w->ReleaseLock(lock));
    EXPECT_FALSE(lockHeld());
    auto calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_ReleaseLock"), 2);

    // An id that holds nothing while no lock is held counts as released.
    EXPECT_TRUE(w->ReleaseLock("chosen-1"));

    // Refused every time: false, and the lock is still there.
    ASSERT_TRUE(w->AquireLock(&lock));
    failCalls(kColour, "VU_ReleaseLock");
    capture->messages.clear();
    calls = journal();
    const auto before = std::count(calls.begin(), calls.end(), "VU_ReleaseLock");
    EXPECT_FALSE(w->ReleaseLock(lock));
    EXPECT_EQ(errors(), Ids{"failed VU release lock: Runtime exception: the patching lock is still held"});
    EXPECT_EQ(lockId(), "chosen-1");
    calls = journal();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_ReleaseLock"), before + 3);

    // Someone else's lock is not released under our id.
    osim::findServer(kColour)->update("faults.json", [](osim::Json& doc) {
        doc->remove("functions");
        return true;
    });
    ASSERT_TRUE(w->ReleaseLock(lock));
    std::string theirs;
    ASSERT_TRUE(wrapper()->AquireLock(&theirs));
    EXPECT_FALSE(w->ReleaseLock(lock));
    EXPECT_EQ(lockId(), theirs);
}

TEST_F(VUPatchingTest, AddingSupportWaitsForItAndTakesNoLock)
{
    // Without a callback nothing waits.
    {
        auto bw = quickWrapper(kBw);
        Poco::Stopwatch clock;
        clock.start();
        EXPECT_TRUE(bw->AddVelmarUpdaterSupport(nullptr, nullptr));
        EXPECT_LT(seconds(clock), 1);
        EXPECT_EQ(updates(kBw)->getArray("installations")->size(), 1u);
    }
    seed(kBw, "bw");
    setUpdates(kBw, "supportSeconds", 0.3);
    auto bw = quickWrapper(kBw);
    Progress progress;
    EXPECT_TRUE(bw->AddVelmarUpdaterSupport(&Progress::record, &progress));
    EXPECT_TRUE(updates(kBw)->getValue<bool>("supported"));
    EXPECT_FALSE(lockHeld(kBw));
    const auto calls = journal(kBw);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_AcquireLock"), 0)
        << "the support wait takes no lock that a cut-short run could leave behind";
    EXPECT_GE(count(progress.lines, "|1|0|waiting for portal to become responsive ("), 3u);
    ASSERT_FALSE(progress.lines.empty());
    EXPECT_EQ(progress.lines.front(), "updater support|1|0|adding updater support");
    EXPECT_TRUE(bw->HasPortal());

    // The updater refusing the request.
    failCalls(kColour, "VU_AddVelmarUpdaterSupport");
    capture->messages.clear();
    EXPECT_FALSE(quickWrapper()->AddVelmarUpdaterSupport(&Progress::record, &progress));
    EXPECT_EQ(errors(), Ids{"failed VU supported status: Runtime exception: failed to add Velmar updater support (9)"});
}

TEST_F(VUPatchingTest, SupportThatEndsAtItsDeadlineIsAFailureAndLeavesNoLock)
{
    setUpdates(kBw, "supportSeconds", 1000);
    auto bw = quickWrapper(kBw, 0.5);
    Progress progress;
    capture->messages.clear();
    EXPECT_FALSE(bw->AddVelmarUpdaterSupport(&Progress::record, &progress));
    EXPECT_EQ(errors(),
              Ids{"failed VU supported status: Runtime exception: adding Velmar updater support did not complete"});
    EXPECT_FALSE(lockHeld(kBw));
    EXPECT_FALSE(updates(kBw)->getValue<bool>("supported"));
}

TEST_F(VUPatchingTest, DownloadInstallAndWaitThroughARebootThenTheCallerReleases)
{
    Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    setUpdates(kColour, "rebootSeconds", 1);
    auto w = quickWrapper();
    std::string lock;
    ASSERT_TRUE(w->AquireLock(&lock));
    Progress progress;
    ASSERT_TRUE(w->DownloadPatches({"P2", "P3"}, &Progress::record, &progress));
    EXPECT_TRUE(Poco::File(work.file("P2.bin")).exists());
    EXPECT_EQ(progress.lines.front().rfind("P2|0|", 0), 0u);
    const std::string held = lock;
    Poco::Stopwatch clock;
    clock.start();
    EXPECT_TRUE(w->ApplyPatches(lock, {"P2", "P3"}, &Progress::record, &progress));
    EXPECT_GE(seconds(clock), 1) << "the reboot window was waited out";
    EXPECT_EQ(installedIds(), (Ids{"P1", "P2", "P3"}));
    EXPECT_EQ(lock, held);
    EXPECT_TRUE(loggedContaining("unabled to re-establish portal"));
    for (const char* line : {"begin applying patches", "monitoring patching progress", "patching process completed",
                             "refreshing updater portal"}) {
        EXPECT_TRUE(loggedContaining(line)) << line;
    }
    EXPECT_EQ(lockId(), held) << "the lock stays the caller's";
    EXPECT_TRUE(w->ReleaseLock(lock));
    EXPECT_FALSE(lockHeld());
    for (const auto& line : errors()) {
        EXPECT_EQ(line, "failed to refresh VU portal: Runtime exception: new portal status is not OK");
    }
}

TEST_F(VUPatchingTest, InstallationsThatCannotStartOrNeverFinishFail)
{
    Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    auto w = quickWrapper(kColour, 0.5);
    std::string lock;
    ASSERT_TRUE(w->AquireLock(&lock));

    // An id that is not offered: nothing is installed.
    capture->messages.clear();
    EXPECT_FALSE(w->ApplyPatches(lock, {"P2", "P9"}, nullptr, nullptr));
    EXPECT_EQ(errors(), (Ids{"failed GetUpdateInfoList: Runtime exception: unknown patch id",
                             "failed VU apply patches: Runtime exception: failed request to retrieve patch information"}));

    // A download that does not match the catalogue's digest is refused, and
    // the patch is never installed.
    osim::findServer(kColour)->writeBytes("updates/P2.bin", "tampered bytes");
    capture->messages.clear();
    EXPECT_FALSE(w->DownloadPatches({"P2"}, nullptr, nullptr));
    EXPECT_EQ(errors(), Ids{"failed VU download patches: Runtime exception: failed to download patches"});
    EXPECT_FALSE(Poco::File(work.file("P2.bin")).exists());
    capture->messages.clear();
    EXPECT_FALSE(w->ApplyPatches(lock, {"P2"}, nullptr, nullptr));
    EXPECT_EQ(errors(), Ids{"failed VU apply patches: Runtime exception: failed to apply patches on a Velmar"});
    auto calls = journal();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "VU_ApplyPatches refused P2"), calls.end());

    // An installation that "succeeds" without installing the patch: the wait
    // ends at its deadline.
    setUpdates(kColour, "catalogue", [&] {
        osim::JsonArray cat = updates()->getArray("catalogue");
        cat->getObject(2)->set("failInstall", true);
        return cat;
    }());
    ASSERT_TRUE(w->DownloadPatches({"P3"}, nullptr, nullptr));
    capture->messages.clear();
    EXPECT_FALSE(w->ApplyPatches(lock, {"P3"}, nullptr, nullptr));
    EXPECT_TRUE(loggedContaining("patches left to install: P3"));
    EXPECT_TRUE(loggedContaining("patching process completed"));
    EXPECT_EQ(installedIds(), Ids{"P1"});
    EXPECT_EQ(lockId(), lock);

    // No updater support on the server side: nothing is asked to install.
    auto bw = quickWrapper(kBw);
    capture->messages.clear();
    EXPECT_FALSE(bw->ApplyPatches("x", {"P2"}, nullptr, nullptr));
    EXPECT_EQ(errors(), Ids{"failed VU apply patches: Runtime exception: patching not supported on Velmar"});
    calls = journal(kBw);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "VU_ApplyPatches"), 0);
}

TEST_F(VUPatchingTest, InstallationListsAndPatchingStatus)
{
    Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    auto w = wrapper();
    Ids list{"stale"};
    ASSERT_TRUE(w->PatchInstallations(&list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(w->PatchingStatus({"P1"}));
    EXPECT_TRUE(loggedContaining("no patchin' left to do"));
    EXPECT_TRUE(w->PatchingStatus({}));
    EXPECT_FALSE(w->PatchingStatus({"P3", "P1", "P2"}));
    EXPECT_TRUE(loggedContaining("patches left to install: P3 ,P2"));

    startLongInstallation({"P2", "P3"});
    ASSERT_TRUE(w->PatchInstallations(&list));
    EXPECT_EQ(list, (Ids{"P2", "P3"}));
    capture->messages.clear();
    EXPECT_FALSE(w->PatchingStatus({}));
    EXPECT_TRUE(loggedContaining("updater is still installing patches"));

    const struct {
        const char* function;
        const char* line;
    } faults[] = {{"VU_GetScheduledInstallations", "unable to retrieve scheduled patch installations yet"},
                  {"VU_GetCurrentInstallations", "unable to retrieve patch installations yet"},
                  {"VU_IsPatchingInProgress", "updater is still installing patches"}};
    for (const auto& f : faults) {
        failCalls(kColour, f.function);
        capture->messages.clear();
        if (std::string(f.function) == "VU_IsPatchingInProgress") {
            EXPECT_FALSE(w->PatchingStatus({}));
        } else {
            EXPECT_FALSE(w->PatchInstallations(&list));
        }
        EXPECT_TRUE(loggedContaining(f.line)) << f.function;
    }
}

TEST_F(VUPatchingTest, MonitorCompletesOnTheThirdIdleCycleAndStartsCountingAfresh)
{
    osim::findServer(kColour)->update("updates.json", [](osim::Json& doc) {
        osim::updates::post(doc, "earlier work done");
        return true;
    });
    auto w = quickWrapper();
    Progress progress;
    EXPECT_TRUE(w->MonitorUpdate({"P1"}, &Progress::record, &progress, nullptr));
    EXPECT_EQ(count(progress.lines, "waiting for portal to become responsive"), 3u);
    EXPECT_EQ(count(progress.lines, "|earlier work done"), 3u) << "a record at the last-seen number comes again";
    EXPECT_FALSE(lockHeld());

    // A cycle that cannot read the installations between completion cycles:
    // three fresh completion cycles are needed.
    failCalls(kColour, "VU_GetCurrentInstallations", -3, 2, 1);
    progress.lines.clear();
    EXPECT_TRUE(w->MonitorUpdate({}, &Progress::record, &progress, nullptr));
    EXPECT_EQ(count(progress.lines, "waiting for portal to become responsive"), 5u);

    // Someone else's lock is neither taken nor released.
    osim::findServer(kColour)->update("updates.json", [](osim::Json& doc) {
        osim::Json lock = new Poco::JSON::Object;
        lock->set("id", std::string("someone-else"));
        doc->set("lock", lock);
        return true;
    });
    EXPECT_TRUE(w->MonitorUpdate({}, nullptr, nullptr, nullptr));
    EXPECT_EQ(lockId(), "someone-else");

    // An arbitrary update completes on the fourth idle cycle.
    progress.lines.clear();
    EXPECT_TRUE(w->MonitorArbitraryUpdate(&Progress::record, &progress));
    EXPECT_EQ(count(progress.lines, "waiting for portal to become responsive"), 4u);
    EXPECT_EQ(count(progress.lines, "Zelto|1|"), 4u);
}

TEST_F(VUPatchingTest, MonitorGivesUpAtItsDeadlineAndAtItsBoundWhileMessagesKeepComing)
{
    Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    // A server that never answers again.
    {
        auto w = quickWrapper(kColour, 0.5);
        setReachable(kColour, false);
        std::string lock = "held-by-caller";
        Poco::Stopwatch clock;
        clock.start();
        EXPECT_FALSE(w->MonitorUpdate({}, nullptr, nullptr, &lock));
        EXPECT_GE(seconds(clock), 0.4);
        EXPECT_LT(seconds(clock), 3);
        EXPECT_TRUE(loggedContaining("unabled to re-establish portal"));
        EXPECT_EQ(lock, "held-by-caller");
        setReachable(kColour, true);
    }

    // An installation that keeps posting messages: the idle deadline keeps
    // moving, the overall bound does not.
    startLongInstallation({"P2"});
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        auto server = osim::findServer(kColour);
        while (!stop) {
            server->update("updates.json", [](osim::Json& doc) {
                osim::updates::post(doc, "still busy");
                return true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto w = quickWrapper(kColour, 0.4, 2);
    std::string lock;
    Poco::Stopwatch clock;
    clock.start();
    const bool finished = w->MonitorUpdate({"P2"}, nullptr, nullptr, &lock);
    const double elapsed = seconds(clock);
    stop = true;
    poster.join();
    EXPECT_FALSE(finished);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 4);
}

} // namespace
