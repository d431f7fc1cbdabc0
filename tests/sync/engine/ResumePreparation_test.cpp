// The directive heartbeat (its own interface clone, prompt stop) and the wait
// for a restarting server that already accepts connections.
#include "sync/engine/DirectiveUpdater.h"
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using session_test::secondsSince;

// A reporting interface whose clones record lines and count their releases.
class Cloning : public reader_test::StatusLines
{
public:
    struct Clone : reader_test::StatusLines {
        std::atomic<int> releases{0};
        std::atomic<int> sent{0};
        int Release() override { return ++releases; }
        int UpdateDirectiveStatus(const std::string& id, const std::string& status, const std::string& msg) override
        {
            ++sent;
            return StatusLines::UpdateDirectiveStatus(id, status, msg);
        }
    };
    ICloudInterface* CloneInterfaceWithCaching(eCaching mode, int a, int b) override
    {
        cloneArgs = std::to_string(int(mode)) + "," + std::to_string(a) + "," + std::to_string(b);
        clones.emplace_back(new Clone);
        return clones.back().get();
    }
    std::vector<std::unique_ptr<Clone>> clones;
    std::string cloneArgs;
};

TEST(DirectiveUpdater, SendsThroughItsOwnCloneAndStopsPromptly)
{
    Cloning iface;
    const Poco::Timestamp start;
    {
        VelmarSync::DirectiveUpdater updater(&iface, "dir-1", "waiting for Velmar...");
        ASSERT_EQ(iface.clones.size(), 1u);
        for (int i = 0; i < 200 && iface.clones[0]->sent == 0; ++i)
            Poco::Thread::sleep(10);
    }
    // Destroyed long before the next line a minute later.
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(iface.cloneArgs, "0,0,0");
    EXPECT_EQ(iface.clones[0]->lines, std::vector<std::string>{"dir-1|waiting for Velmar...|"});
    EXPECT_EQ(iface.clones[0]->releases, 1);
    EXPECT_TRUE(iface.lines.empty()) << "the caller's interface is never used";
}

TEST(DirectiveUpdater, DestroyedAtOnceOrWithoutInterfaceItSendsAtMostOneLine)
{
    Cloning iface;
    for (int i = 0; i < 20; ++i) {
        VelmarSync::DirectiveUpdater updater(&iface, "d", "s");
    }
    for (const auto& clone : iface.clones) {
        EXPECT_LE(clone->sent, 1);
        EXPECT_EQ(clone->releases, 1);
    }
    const Poco::Timestamp start;
    { VelmarSync::DirectiveUpdater updater(nullptr, "d", "s"); }
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST(PrepareToResumeSync, ServerThatAcceptsAtOnceNeedsNoPause)
{
    const std::string address = session_test::seedServer("colour");
    const std::size_t connects = session_test::journal(address, "QORM_connectUTF8").size();
    const std::size_t disconnects = session_test::journal(address, "INIT_disconnect").size();
    Cloning iface;
    const Poco::Timestamp start;
    EXPECT_TRUE(CVelmarSync::PrepareToResumeSync(&iface, address, "dir-2"));
    EXPECT_LT(secondsSince(start), 5.0);
    auto journal = session_test::journal(address, "QORM_connectUTF8");
    ASSERT_EQ(journal.size(), connects + 1);
    EXPECT_EQ(journal.back()->getObject("args")->getValue<std::string>("application"), "VelmarSync");
    // The connection is not kept.
    EXPECT_EQ(session_test::journal(address, "INIT_disconnect").size(), disconnects + 1);
    ASSERT_EQ(iface.clones.size(), 1u);
    EXPECT_LE(iface.clones[0]->sent, 1);
    EXPECT_EQ(iface.clones[0]->releases, 1);
}

} // namespace
