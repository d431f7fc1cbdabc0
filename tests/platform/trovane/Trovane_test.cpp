#include "platform/ostrelsim/SimUpdates.h"
#include "platform/trovane/VelmarUpdatePortal.h"
#include "platform/vorpin/VorpinUpdate.h"
#include "tests/support/SimRoot.h"
#include "tools/printsim/Fixture.h"

#include <Poco/File.h>
#include <Poco/SharedLibrary.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

class TrovaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module.load(TROVANE_MODULE);
        open = reinterpret_cast<open_vu_portal_to_velmar_fn>(module.getSymbol("open_vu_portal_to_velmar"));
        close = reinterpret_cast<close_vu_portal_fn>(module.getSymbol("close_vu_portal"));
        seed("10.1.0.1", "colour");
    }
    void TearDown() override { module.unload(); }

    std::shared_ptr<osim::Server> seed(const std::string& address, const std::string& kind)
    {
        root.addServer(address);
        auto server = osim::findServer(address);
        printsim::FixtureSpec fixture;
        fixture.kind = kind;
        fixture.address = address;
        printsim::seedUpdates(*server, fixture);
        return server;
    }
    void set(const std::string& address, const std::string& member, const Poco::Dynamic::Var& value)
    {
        osim::findServer(address)->update("updates.json", [&](osim::Json& doc) {
            doc->set(member, value);
            return true;
        });
    }
    std::unique_ptr<IVelmarUpdatePortal, close_vu_portal_fn> portal(const std::string& address = "10.1.0.1")
    {
        return {open(address.c_str(), work.path().c_str(), "http://127.0.0.1:9/des/mervik.asmx", "", 0, "", "", true),
                close};
    }
    std::vector<std::string> installedIds(IVelmarUpdatePortal& p)
    {
        int err = -1;
        std::vector<std::string> ids;
        const auto* list = p.GetInstalledPatches(&err);
        EXPECT_EQ(err, 0);
        for (const auto& i : list ? *list : std::vector<_InstallInfo>{}) {
            ids.push_back(i.install_id);
        }
        return ids;
    }
    // Runs fn in a child process that ends without cleaning up.
    template <class Fn>
    void inChild(Fn fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            _exit(fn() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    kvt_test::SimRoot root;
    kvt_test::TempDir work;
    Poco::SharedLibrary module;
    open_vu_portal_to_velmar_fn open = nullptr;
    close_vu_portal_fn close = nullptr;
};

TEST_F(TrovaneTest, PatchingLockSurvivesTheProcessThatTookIt)
{
    std::string id;
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    inChild([&] {
        auto p = portal();
        std::string lock;
        int err = -1;
        bool ok = p->AcquireLock(lock, &err) && err == 0 && !lock.empty();
        ssize_t n = write(ids[1], lock.data(), lock.size());
        return ok && n == ssize_t(lock.size());
    });
    char buf[128] = {};
    ssize_t n = read(ids[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    id.assign(buf, std::size_t(n));

    auto p = portal();
    int err = 0;
    EXPECT_FALSE(p->IsPatchingLockAvailable(&err));
    std::string probe;
    EXPECT_FALSE(p->AcquireLock(probe, &err)); // an empty id does not take a held lock
    EXPECT_TRUE(probe.empty());
    std::string other = "someone-else";
    EXPECT_FALSE(p->AcquireLock(other, &err));
    std::string holder = id;
    EXPECT_TRUE(p->AcquireLock(holder, &err)); // the holder re-takes it
    EXPECT_FALSE(p->ReleaseLock("someone-else", &err));
    EXPECT_TRUE(p->ReleaseLock(id, &err));
    EXPECT_TRUE(p->IsPatchingLockAvailable(&err));
    close(nullptr); // closing nothing is harmless
}

TEST_F(TrovaneTest, InstallationFinishesByTimeAfterTheCallerIsGone)
{
    set("10.1.0.1", "installSeconds", 0.6);
    inChild([&] {
        auto p = portal();
        int err = -1;
        std::string lock;
        const auto* offered = p->GetPatchesOnTorvik(&err);
        if (!offered || offered->size() != 3 || !p->DownloadPatches({"P2"}, nullptr, nullptr, &err) ||
            !p->AcquireLock(lock, &err)) {
            return false;
        }
        std::vector<_UpdateInfo> order{(*offered)[1]};
        return p->ApplyPatches(order, nullptr, nullptr, &err) && err == 0;
    });
    auto p = portal();
    int err = -1;
    EXPECT_TRUE(p->IsPatchingInProgress(&err));
    ASSERT_NE(p->GetCurrentInstallations(&err), nullptr);
    EXPECT_EQ(*p->GetCurrentInstallations(&err), std::vector<std::string>{"P2"});
    EXPECT_EQ(installedIds(*p), std::vector<std::string>{"P1"});
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_FALSE(p->IsPatchingInProgress(&err));
    EXPECT_EQ(installedIds(*p), (std::vector<std::string>{"P1", "P2"}));
    const auto* messages = p->GetStatusMessages(1000, &err);
    ASSERT_NE(messages, nullptr);
    ASSERT_GE(messages->size(), 2u);
    for (std::size_t i = 1; i < messages->size(); ++i) {
        EXPECT_GT((*messages)[i].sequence, (*messages)[i - 1].sequence);
    }
    EXPECT_NE(messages->back().message.find("complete"), std::string::npos);

    // The update-history framework shows the same installed set.
    auto server = osim::findServer("10.1.0.1");
    OstrelServerHandle* h = osim::connect(server, "admin");
    OstrelSessionHandle s{};
    ASSERT_EQ(UPDATE_openSession(h, &s, nullptr), 0);
    OstrelUpdateHistoryItem* history = nullptr;
    int32_t count = 0;
    ASSERT_EQ(UPDATE_getHistoryList(&s, &history, &count, nullptr), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(history[1].update_id, "P2");
    EXPECT_STREQ(history[1].type, "VELMAR");
    OstrelUpdateItem* pending = nullptr;
    int32_t pendingCount = 0;
    ASSERT_EQ(UPDATE_getUpdateList(&s, &pending, &pendingCount, nullptr), 0);
    ASSERT_EQ(pendingCount, 1);
    EXPECT_STREQ(pending[0].UpdateID, "P3");
    ASSERT_NE(pending[0].dependencies, nullptr);
    EXPECT_STREQ(pending[0].dependencies->texts[0], "P2");
    EXPECT_EQ(pending[0].InfoURL, nullptr);
    UPDATE_freeHistoryList(history, count);
    UPDATE_freeUpdateList(pending, pendingCount);
    UPDATE_freeUpdateList(pending, pendingCount); // double release: reported, not a crash
    EXPECT_EQ(UPDATE_closeSession(&s, nullptr), 0);
    osim::disconnect(h);
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
    EXPECT_EQ(osim::badReleases(), 1u);
    osim::unload();
}

TEST_F(TrovaneTest, SupportInstallationWithRebootMakesTheServerUnreachableThenReachable)
{
    seed("10.1.0.2", "bw");
    set("10.1.0.2", "supportSeconds", 0.3);
    set("10.1.0.2", "rebootSeconds", 1.0);
    auto p = portal("10.1.0.2");
    int err = -1;
    EXPECT_FALSE(p->IsVelmarAPISupported());
    std::string lock;
    ASSERT_TRUE(p->AddVelmarUpdaterSupport(0, nullptr, nullptr, &err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(*p->GetCurrentInstallations(&err), std::vector<std::string>{"updater support"});
    std::this_thread::sleep_for(milliseconds(450));
    // The installation has ended and the server restarts.
    EXPECT_EQ(p->GetPortalStatus(), IVelmarUpdatePortal::PortalUnavailable);
    EXPECT_EQ(p->GetInstalledPatches(&err), nullptr);
    EXPECT_EQ(err, 7);
    EXPECT_FALSE(osim::findServer("10.1.0.2")->reachable());
    std::this_thread::sleep_for(milliseconds(1000));
    auto fresh = portal("10.1.0.2");
    EXPECT_EQ(fresh->GetPortalStatus(), IVelmarUpdatePortal::PortalOK);
    EXPECT_TRUE(fresh->IsVelmarAPISupported());
}

TEST_F(TrovaneTest, CorruptedDownloadIsRefusedAndNeverInstalled)
{
    auto server = osim::findServer("10.1.0.1");
    server->writeBytes("updates/P2.bin", "tampered bytes");
    auto p = portal();
    int err = 0;
    EXPECT_FALSE(p->DownloadPatches({"P2"}, nullptr, nullptr, &err));
    EXPECT_EQ(err, 5);
    EXPECT_FALSE(Poco::File(work.file("P2.bin")).exists());
    // Bytes planted in the work directory are checked again before installing.
    work.write("P2.bin", "tampered bytes");
    std::string lock;
    ASSERT_TRUE(p->AcquireLock(lock, &err));
    const auto* offered = p->GetPatchesOnTorvik(&err);
    ASSERT_NE(offered, nullptr);
    EXPECT_FALSE(p->ApplyPatches({(*offered)[1]}, nullptr, nullptr, &err));
    EXPECT_FALSE(p->IsPatchingInProgress(&err));
    EXPECT_TRUE(p->ReleaseLock(lock, &err));
    // An offered patch that is not on the server's list is no download either.
    EXPECT_FALSE(p->DownloadPatches({"P9"}, nullptr, nullptr, &err));
}

TEST_F(TrovaneTest, VerifyPatchOrderFollowsTheSequenceNumbers)
{
    auto p = portal();
    int err = 0;
    std::vector<_UpdateInfo> offered = *p->GetPatchesOnTorvik(&err);
    EXPECT_TRUE(p->VerifyPatchOrder(offered));
    EXPECT_TRUE(p->VerifyPatchOrder({}));
    std::swap(offered[0], offered[2]);
    EXPECT_FALSE(p->VerifyPatchOrder(offered));
    EXPECT_EQ(p->GetMissingPatches()->size(), 2u);
}

} // namespace
