// The patch section of an apply against a simulated server B: A's patch log
// brought onto B under the patching lock, the resume data saved before B is
// given any work, and every failure ending with no lock of ours left on B.
#include "common/JSONSugar.h"
#include "sync/WorkFolder.h"
#include "tests/sync/engine/PatchTestSupport.h"

#include <Poco/File.h>

#include <functional>

namespace {

using namespace patch_test;

class PatchSectionTest : public PatchTest
{
public:
    std::size_t count(const Lines& lines, const std::string& item) const
    {
        return std::size_t(std::count(lines.begin(), lines.end(), item));
    }
};

TEST_F(PatchSectionTest, MissingPatchIsDownloadedAndInstalledUnderTheLockThenReleased)
{
    start();
    useState();
    ASSERT_TRUE(apply());
    EXPECT_EQ(rk("/patchlog/patches/patch0"), "success:already installed");
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:patch applied");
    EXPECT_EQ(rk("/patchlog"), "success:patches applied");
    EXPECT_EQ(installed(), (Lines{"P1", "P2"}));
    EXPECT_EQ(lockId(), "");

    const Lines order = calls({"VU_DownloadPatches", "VU_AcquireLock", "VU_ApplyPatches", "VU_ReleaseLock"});
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], "VU_DownloadPatches");
    EXPECT_EQ(order[1], "VU_AcquireLock");
    EXPECT_EQ(order[2], "VU_ApplyPatches");
    EXPECT_EQ(order.back(), "VU_ReleaseLock");
    EXPECT_EQ(count(order, "VU_ApplyPatches"), 1u);
    EXPECT_EQ(count(order, "VU_ReleaseLock"), 1u);

    const Lines progress = progressLines();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(sent("<downloading P2>|progress"));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_NE(progress[i], progress[i - 1]) << "identical consecutive progress lines";
    }

    // What a run cut short during the installation would have resumed from.
    Poco::JSON::Object::Ptr saved = stored();
    EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");
    EXPECT_EQ(saved->optValue<std::string>("patchop", ""), "applyingpatches");
    EXPECT_FALSE(saved->optValue<std::string>("keytolock", "").empty());
    EXPECT_EQ(kvt_common::JSONSugar::condense(saved->get("updatelist")), R"(["P2"])");
    EXPECT_EQ(kvt_common::JSONSugar::condense(saved->get("updatexref")), R"({"P2":"/patchlog/patches/patch1"})");
    EXPECT_EQ(saved->getObject("reckoning")->optValue<std::string>("/patchlog/patches/patch0", ""),
              "success:already installed");
    const std::string tempdir = saved->optValue<std::string>("tempdir", "");
    EXPECT_TRUE(Ombrix::IsInsideWorkFolder(tempdir)) << tempdir;
    EXPECT_TRUE(Poco::File(tempdir).exists()) << "the run's saved state removes it";
    EXPECT_FALSE(state->KeepsSession());
}

TEST_F(PatchSectionTest, FailuresAreReportedWithTheResumePointSavedAndNoLockOfOursLeft)
{
    struct Case
    {
        const char* name;
        std::function<void(PatchSectionTest&)> arrange;
        const char* line;       // a status line part
        const char* patch0;     // reckoning of the installed patch
        const char* patch1;     // reckoning of the missing patch
        const char* patchop;    // saved before anything was given to B
        const char* lockAfter;  // B's lock afterwards
    };
    const char* const kInstalled = "success:already installed";
    const Case cases[] = {
        {"patch not offered",
         [](PatchSectionTest& t) { t.setCatalogue("P2", "update_id", std::string("P2-withdrawn")); },
         "failed:some patches not valid to install (patchlog/patches)", kInstalled,
         "failed:patch not available for download",
         "preparingpatches", ""},
        {"update already running", [](PatchSectionTest& t) { t.startLongInstallation({"P3"}); },
         "failed:an update is ongoing (patchlog/patches)", "(none)", "(none)", "preparingpatches", ""},
        {"lock refused",
         [](PatchSectionTest& t) {
             Poco::JSON::Object::Ptr lock = new Poco::JSON::Object;
             lock->set("id", std::string("someone-else"));
             t.setUpdates("lock", lock);
         },
         "failed:failed aquire lock (patchlog/patches)", kInstalled, "failed:installation failed", "preparingpatches",
         "someone-else"},
        {"installation succeeds but the patch is missing",
         [](PatchSectionTest& t) { t.setCatalogue("P2", "failInstall", true); },
         "failed:failed to apply patches (patchlog/patches)", kInstalled, "failed:installation failed",
         "applyingpatches", ""},
        {"module that does not load",
         [](PatchSectionTest& t) { t.run->config->setString("VUPath", t.dir.file("no-such/Trovane.so")); },
         "failed:can't retrieve the installed patch list (patchlog/patches)", "(none)", "(none)", "applyingzelto",
         ""},
        {"corrupted download",
         [](PatchSectionTest& t) { session_test::server(t.run->addressB).writeBytes("updates/P2.bin", "not P2"); },
         "failed:failed to download patches (patchlog/patches)", kInstalled, "failed:installation failed",
         "preparingpatches", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        useState();
        capture->messages.clear();
        c.arrange(*this);
        EXPECT_FALSE(apply());
        EXPECT_TRUE(sent(c.line)) << c.line;
        EXPECT_EQ(rk("/patchlog/patches/patch1"), c.patch1);
        EXPECT_EQ(rk("/patchlog/patches/patch0"), c.patch0);
        EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
        EXPECT_EQ(installed(), Lines{"P1"});
        EXPECT_EQ(lockId(), c.lockAfter);
        EXPECT_FALSE(state->KeepsSession());

        Poco::JSON::Object::Ptr saved = stored();
        EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");
        EXPECT_EQ(saved->optValue<std::string>("patchop", ""), c.patchop);
        EXPECT_FALSE(saved->optValue<std::string>("tempdir", "").empty());
        EXPECT_TRUE(saved->has("reckoning"));
        if (std::string(c.name) == "corrupted download") {
            EXPECT_FALSE(Poco::File(saved->optValue<std::string>("tempdir", "") + "/P2.bin").exists());
            EXPECT_TRUE(calls({"VU_ApplyPatches"}).empty()) << "nothing that failed its digest is installed";
        }
        if (std::string(c.name) == "module that does not load") {
            EXPECT_TRUE(logged("Failure loading VU module"));
        }
    }
}

TEST_F(PatchSectionTest, TheLockIsAskedForUnderTheSavedIdAndAReleaseRefusedForGoodFailsTheSection)
{
    start();
    useState();
    session_test::setFaults(run->addressB, R"({"functions":{"VU_ReleaseLock":{"status":-3,"from":1,"count":0}}})");
    EXPECT_FALSE(apply());
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:patch applied");
    EXPECT_EQ(rk("patchlog/patches"), "failed:failed to release the patching lock");
    EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    const std::string saved = stored()->optValue<std::string>("keytolock", "");
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(lockId(), saved) << "the lock was taken under the id the session holds";
    EXPECT_TRUE(state->KeepsSession()) << "the next run releases it";
}

TEST_F(PatchSectionTest, UpdaterSupportIsAddedFirstAndItsResumePointSavedBeforehand)
{
    start("bw");
    useState();
    ASSERT_TRUE(apply());
    EXPECT_TRUE(updates()->getValue<bool>("supported"));
    EXPECT_EQ(installed(), (Lines{"P1", "P2"}));
    EXPECT_EQ(lockId(), "");
    EXPECT_TRUE(sent("<adding updater support>|progress"));

    // The updater refusing the support request: the session was marked first.
    start("bw");
    useState();
    session_test::setFaults(run->addressB, R"({"functions":{"VU_AddVelmarUpdaterSupport":{"status":-3,"from":1,"count":0}}})");
    EXPECT_FALSE(apply());
    EXPECT_EQ(rk("patchlog/patches"), "failed:could not install zelto");
    Poco::JSON::Object::Ptr saved = stored();
    EXPECT_EQ(saved->optValue<std::string>("patchop", ""), "applyingzelto");
    EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");
    EXPECT_FALSE(saved->optValue<std::string>("tempdir", "").empty());
    EXPECT_TRUE(saved->has("reckoning"));
    EXPECT_EQ(lockId(), "");
}

TEST_F(PatchSectionTest, SupportStillInstallingAtTheDeadlineFailsAndKeepsTheSession)
{
    start("bw");
    setUpdates("supportSeconds", 1000);
    useState();
    EXPECT_FALSE(apply());
    EXPECT_EQ(rk("patchlog/patches"), "failed:could not install zelto");
    EXPECT_TRUE(sent("failed:an update is ongoing"));
    EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    EXPECT_EQ(lockId(), "") << "the support wait takes no lock";
    EXPECT_TRUE(state->KeepsSession()) << "the next run resumes the support installation";
    EXPECT_EQ(stored()->optValue<std::string>("patchop", ""), "applyingzelto");
}

TEST_F(PatchSectionTest, InstallationStillRunningKeepsLockAndSessionAndTheNextRunFinishesIt)
{
    start();
    setUpdates("installSeconds", 1000);
    useState();
    EXPECT_FALSE(apply());
    EXPECT_TRUE(sent("failed:failed to apply patches (patchlog/patches)"));
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "failed:installation failed");
    const std::string lock = lockId();
    EXPECT_FALSE(lock.empty()) << "the server is still installing under our lock";
    EXPECT_EQ(stored()->optValue<std::string>("keytolock", ""), lock);
    EXPECT_TRUE(state->KeepsSession());

    // The installation finishes on its own; the next run resumes from the
    // saved session, verifies and gives the lock back.
    session_test::server(run->addressB).update("updates.json", [](osim::Json& doc) {
        doc->getArray("installations")->getObject(0)->set("perItem", 0.01);
        return true;
    });
    const std::string tempdir = stored()->optValue<std::string>("tempdir", "");
    run->prepare();
    useState("{}", true);
    EXPECT_TRUE(Poco::File(tempdir).exists()) << "the kept session's files stay for the next run";
    ASSERT_TRUE(resume());
    EXPECT_EQ(rk("/patchlog/patches/patch0"), "success:already installed") << "from the saved reckoning";
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:patch applied");
    EXPECT_EQ(rk("/patchlog"), "success:patches applied");
    EXPECT_EQ(installed(), (Lines{"P1", "P2"}));
    EXPECT_EQ(lockId(), "");
    EXPECT_FALSE(state->KeepsSession());
    run->engine.UsePatchSession(nullptr, false);
    state.reset();
    EXPECT_EQ(stored()->size(), 0u);
    EXPECT_FALSE(Poco::File(tempdir).exists());
}

TEST_F(PatchSectionTest, NothingToInstallTakesNoLockAndSucceeds)
{
    start("colour2");
    useState();
    ASSERT_TRUE(apply());
    EXPECT_EQ(rk("/patchlog/patches/patch0"), "success:already installed");
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:already installed");
    EXPECT_EQ(rk("/patchlog"), "success:patches applied");
    EXPECT_TRUE(sent("verified all patches were installed"));
    EXPECT_TRUE(calls({"VU_DownloadPatches", "VU_AcquireLock", "VU_ApplyPatches"}).empty());
    EXPECT_EQ(stored()->optValue<std::string>("patchop", ""), "preparingpatches");
}

TEST_F(PatchSectionTest, MalformedSectionsAndMembers)
{
    start();
    // No reporting interface: one result, no updater work.
    Poco::JSON::Object::Ptr settings = run->section("patchlog");
    EXPECT_FALSE(run->engine.ApplyPatchlog(nullptr, "debugging", run->session, run->package, "/patchlog", settings,
                                           run->lookups, nullptr, run->mediaIdMap, *run->archive, &run->reckoning));
    EXPECT_EQ(run->reckoning, (CVelmarSync::ReckoningMap{{"/patchlog", "failed:some patches not applied"}}));
    EXPECT_TRUE(calls({"open_vu_portal_to_velmar"}).empty());

    // No patch list: nothing but the wrapper's set-up reaches B.
    run->prepare();
    EXPECT_FALSE(run->call(&CVelmarSync::ApplyPatchlog, "patchlog", new Poco::JSON::Object));
    EXPECT_EQ(rk("/patchlog"), "failed:missing patch list");
    EXPECT_TRUE(calls({"VU_IsPatchingInProgress", "VU_GetInstalledPatches", "VU_AddVelmarUpdaterSupport"}).empty());

    // Members that are no patch are reported; the others are installed.
    run->prepare();
    Poco::JSON::Object::Ptr patches = new Poco::JSON::Object;
    patches->set("a", 5);
    patches->set("b", std::string(R"({"title":"no id"})"));
    patches->set("c", std::string(R"({"update_id":"P3"})"));
    Poco::JSON::Object::Ptr section = new Poco::JSON::Object;
    section->set("patches", patches);
    EXPECT_FALSE(run->call(&CVelmarSync::ApplyPatchlog, "patchlog", section));
    EXPECT_EQ(rk("/patchlog/patches/a"), "failed:incorrect patch data type");
    EXPECT_EQ(rk("/patchlog/patches/b"), "failed:property 'update_id' is missing");
    EXPECT_EQ(rk("/patchlog/patches/c"), "success:patch applied");
    EXPECT_TRUE(sent("failed:some patches not valid to install (patchlog/patches)"));
    EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    EXPECT_EQ(installed(), (Lines{"P1", "P3"}));
    EXPECT_EQ(lockId(), "");
}

} // namespace
