// The patch section resumed from a saved sync session: each kind of work the
// earlier run left is finished, and saved data that cannot be resumed is a
// failure, never "patches applied".
#include "tests/sync/engine/PatchTestSupport.h"

namespace {

using namespace patch_test;

class PatchResumeTest : public PatchTest
{
public:
    std::string session(const std::string& members) const
    {
        return R"({"sectionname":"patchlog","tempdir":")" + dir.file("work") + R"(")" + members + "}";
    }
};

TEST_F(PatchResumeTest, SavedDataThatCannotBeResumedFails)
{
    struct Case
    {
        const char* saved; // null: no resumed session
        const char* line;
    } cases[] = {
        {nullptr, "failed:missing saved sync state (patchlog/patches)"},
        {R"({"sectionname":"patchlog","patchop":"applyingpatches"})", "failed:sync state missing 'tempdir.'"},
        {R"({"sectionname":"patchlog","tempdir":"/tmp/x"})", "failed:sync state missing 'patchop.'"},
        {R"({"sectionname":"patchlog","tempdir":"/tmp/x","patchop":"installingsomething"})",
         "failed:unknown 'patchop' in sync state (patchlog/patches)"},
        {R"({"sectionname":"patchlog","tempdir":"/tmp/x","patchop":"applyingpatches","updatelist":["P2"]})",
         "failed:sync state missing key to lock.' (patchlog/patches)"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        run->prepare();
        useState(c.saved ? c.saved : "{}", c.saved != nullptr);
        EXPECT_FALSE(resume());
        EXPECT_TRUE(sent(c.line));
        EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    }
    EXPECT_TRUE(calls({"VU_ApplyPatches", "VU_AcquireLock", "VU_DownloadPatches"}).empty());
    EXPECT_EQ(installed(), Lines{"P1"});

    // No reporting interface: the one result, and the saved data untouched.
    run->prepare();
    useState(session(R"(,"patchop":"applyingpatches","keytolock":"L1")"), true);
    EXPECT_FALSE(run->engine.ResumePatchlog(nullptr, "debugging", run->session, run->package, "/patchlog",
                                            run->section("patchlog"), run->lookups, nullptr, run->mediaIdMap,
                                            *run->archive, &run->reckoning));
    EXPECT_EQ(run->reckoning, (CVelmarSync::ReckoningMap{{"/patchlog", "failed:some patches not applied"}}));
    EXPECT_EQ(stored()->optValue<std::string>("keytolock", ""), "L1");
}

TEST_F(PatchResumeTest, SupportInstallationUnderWayIsWaitedForThenThePatchesFollow)
{
    start("bw");
    // The earlier run had the support installation started and was cut short.
    ASSERT_TRUE(VUWrapper(*run->config, run->addressB, dir.file("work")).AddVelmarUpdaterSupport(nullptr, nullptr));
    useState(session(R"(,"patchop":"applyingzelto","reckoning":{"/presets":"success:presets applied"})"), true);
    run->reckoning["/presets"] = "failed:this run's own text stays";
    ASSERT_TRUE(resume());
    EXPECT_TRUE(updates()->getValue<bool>("supported"));
    EXPECT_EQ(installed(), (Lines{"P1", "P2"}));
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:patch applied");
    EXPECT_EQ(rk("/patchlog"), "success:patches applied");
    EXPECT_EQ(rk("/presets"), "failed:this run's own text stays");
    EXPECT_EQ(lockId(), "");
    EXPECT_EQ(stored()->optValue<std::string>("patchop", ""), "applyingpatches");
}

TEST_F(PatchResumeTest, EverythingAlreadyInstalledEndsWithSuccessOnEachPath)
{
    for (const char* patchop : {"applyingzelto", "preparingpatches"}) {
        SCOPED_TRACE(patchop);
        start("colour2");
        useState(session(std::string(R"(,"patchop":")") + patchop + R"(")"), true);
        ASSERT_TRUE(resume());
        EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:already installed");
        EXPECT_EQ(rk("/patchlog"), "success:patches applied");
        EXPECT_FALSE(sent("sync state missing key to lock"));
        EXPECT_TRUE(calls({"VU_AcquireLock", "VU_DownloadPatches"}).empty());
    }
}

TEST_F(PatchResumeTest, PatchesStillMissingAfterTheWaitFailAndTheLockIsGivenBack)
{
    start();
    Poco::JSON::Object::Ptr lock = new Poco::JSON::Object;
    lock->set("id", std::string("L1"));
    setUpdates("lock", lock);
    useState(session(R"(,"patchop":"applyingpatches","keytolock":"L1","updatelist":["P2"],)"
                     R"("updatexref":{"P2":"/patchlog/patches/patch1"},"badpatches":{"x":"/patchlog/patches/x"})"),
             true);
    EXPECT_FALSE(resume());
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "failed:installation failed");
    EXPECT_TRUE(sent("failed:failed to apply patches (patchlog/patches)"));
    EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    EXPECT_EQ(lockId(), "") << "nothing is installing: the saved lock is released";
    EXPECT_FALSE(state->KeepsSession());

    // Installed by then, but a member of the package was bad.
    run->prepare();
    setUpdates("lock", lock);
    session_test::server(run->addressB).update("updates.json", [](osim::Json& doc) {
        Poco::JSON::Object::Ptr p2 = new Poco::JSON::Object;
        p2->set("update_id", std::string("P2"));
        doc->getArray("installed")->add(p2);
        return true;
    });
    EXPECT_FALSE(resume());
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "success:patch applied");
    EXPECT_TRUE(sent("failed:some patches not valid to install (patchlog/patches)"));
    EXPECT_EQ(lockId(), "");
}

TEST_F(PatchResumeTest, APatchStepThatFailsAfterTheSupportWaitEndsTheSectionUnverified)
{
    start("bw");
    ASSERT_TRUE(VUWrapper(*run->config, run->addressB, dir.file("work")).AddVelmarUpdaterSupport(nullptr, nullptr));
    session_test::server(run->addressB).writeBytes("updates/P2.bin", "not P2");
    useState(session(R"(,"patchop":"applyingzelto")"), true);
    EXPECT_FALSE(resume());
    EXPECT_EQ(rk("patchlog/patches"), "failed:failed to download patches");
    EXPECT_EQ(rk("/patchlog/patches/patch0"), "success:already installed");
    EXPECT_EQ(rk("/patchlog/patches/patch1"), "(none)") << "nothing was installed to verify";
    EXPECT_FALSE(sent("verifying installed patches"));
    EXPECT_EQ(rk("/patchlog"), "failed:some patches not applied");
    EXPECT_EQ(lockId(), "");
}

TEST_F(PatchResumeTest, ALockSavedByTheCutShortRunIsTakenAgainOrGivenBack)
{
    struct Case {
        const char* name;
        const char* kindB;
        const char* holder; // of B's lock before the resume
        bool result;
        const char* lockAfter;
        bool kept; // the session, for the next run
    } cases[] = {
        {"patch still to install", "colour", "L1", true, "", false},
        {"nothing left to install", "colour2", "L1", true, "", false},
        {"never granted, lock free", "colour2", "", true, "", false},
        {"never granted, someone else's lock", "colour", "someone-else", false, "someone-else", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.kindB);
        if (*c.holder) {
            Poco::JSON::Object::Ptr lock = new Poco::JSON::Object;
            lock->set("id", std::string(c.holder));
            setUpdates("lock", lock);
        }
        useState(session(R"(,"patchop":"preparingpatches","keytolock":"L1")"), true);
        EXPECT_EQ(resume(), c.result);
        EXPECT_EQ(lockId(), c.lockAfter);
        EXPECT_EQ(state->KeepsSession(), c.kept);
        EXPECT_EQ(stored()->optValue<std::string>("keytolock", ""), "L1");
        if (c.result) {
            EXPECT_EQ(installed(), (Lines{"P1", "P2"}));
        }
    }
}

TEST_F(PatchResumeTest, ACancelledSessionGivesItsLockBackOnceTheServerIsDone)
{
    start();
    Poco::JSON::Object::Ptr lock = new Poco::JSON::Object;
    lock->set("id", std::string("L1"));
    setUpdates("lock", lock);
    EXPECT_TRUE(run->engine.ReleaseSavedPatchingLock(osim::parse(session(""))));
    EXPECT_EQ(lockId(), "L1") << "a session without a lock id holds none";

    // Still installing when the wait ends: the lock stays, and says so.
    startLongInstallation({"P2"});
    EXPECT_FALSE(run->engine.ReleaseSavedPatchingLock(osim::parse(session(R"(,"keytolock":"L1")"))));
    EXPECT_EQ(lockId(), "L1") << "the installation still runs under it";

    // An installation that ends during the wait: released after it.
    session_test::server(run->addressB).update("updates.json", [](osim::Json& doc) {
        doc->getArray("installations")->getObject(0)->set("start", osim::updates::now());
        doc->getArray("installations")->getObject(0)->set("perItem", 0.5);
        return true;
    });
    EXPECT_TRUE(run->engine.ReleaseSavedPatchingLock(osim::parse(session(R"(,"keytolock":"L1")"))));
    EXPECT_EQ(lockId(), "");
    EXPECT_TRUE(logged("released once it is done"));

    // A release the server refuses for good: false, the lock still there.
    setUpdates("lock", lock);
    session_test::setFaults(run->addressB, R"({"functions":{"VU_ReleaseLock":{"status":-3,"from":1,"count":0}}})");
    EXPECT_FALSE(run->engine.ReleaseSavedPatchingLock(osim::parse(session(R"(,"keytolock":"L1")"))));
    EXPECT_EQ(lockId(), "L1");
}

} // namespace
