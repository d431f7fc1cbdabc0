// The target server going away (a reboot window) in the middle of an apply:
// the run reports it and loses no item it does not name, and the next apply ends with what a
// clean apply of the same package leaves on a twin server.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kA = "127.0.0.197";     // colour
const char* const kB = "127.0.0.198";     // colour2 with every capability, rebooting mid-apply
const char* const kOnce = "127.0.0.199";  // its twin after a clean apply
const char* const kTwice = "127.0.0.200"; // and after two

class OmbrixFaultsRebootSlow : public kvt_test::PackageApplies, public ::testing::Test {
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kOnce, kTwice}); }
};

TEST_F(OmbrixFaultsRebootSlow, UnreachableMidApplyIsReportedAndTheNextRunEndsAsACleanApply)
{
    ASSERT_EQ(Apply(kOnce, h.dir.file("clean.zip")).exitCode, 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Apply(kTwice, h.dir.file("clean.zip")).exitCode, 0);
    }
    const kvt_test::Items clean = ServerItems(kOnce).items;
    const kvt_test::Items before = ServerItems(kB).items;

    // The server goes down for 20 s once the apply's first section has started: the presets section's first
    // call (the connection itself opens logical-printer sessions, so those come too early).
    bool hit = false;
    Poco::Stopwatch down;
    const std::string output = kvt_test::RunAndActWhen(
        h, ApplyArgs(kB, summary), [] { return kvt_test::JournalHas(kB, "RESMAN_openSession"); },
        [&](Poco::ProcessHandle&) {
            OmbrixHarness::PrintSim({"condition", kB, "reboot", "20"});
            down.start();
        },
        &hit);
    ASSERT_TRUE(hit) << output;
    EXPECT_THAT(output, HasSubstr("Warning: unable to apply all items in the configuration")) << output;
    EXPECT_THAT(output, Not(HasSubstr("Success: full configuration applied")));
    EXPECT_THAT(output, HasSubstr("Finished: exiting program"));
    ASSERT_TRUE(Poco::File(summary).exists());
    EXPECT_NE(kvt_test::Tag(kvt_test::Manifest(summary), "RKNG"), "success: package applied");
    std::cout << "first run took the server down " << down.elapsedSeconds() << " s before its end\n";

    // The run ended: no session is left to resume.
    Poco::Thread::sleep(std::max(0, 21000 - int(down.elapsed() / 1000)));
    // An item the cut section was working on may stand between its old and new
    // form (a profile installed before its settings); none that the server held
    // and the package keeps may be gone. A medium is replaced by deleting the
    // server's entry and importing the package's: a server that goes away in
    // between takes neither the import nor the old entry back; the run must say
    // so and keep the entry for the next run, which puts it back first.
    const kvt_test::Items interrupted = ServerItems(kB).items;
    for (const auto& item : before) {
        if (!interrupted.count(item.first) && clean.count(item.first) &&
            !(kvt_test::NamedAsNotPutBack(output, item.first) &&
              (item.first.rfind("media:", 0) != 0 || kvt_test::KeptForPutBack(h, item.first)))) {
            ADD_FAILURE() << "lost while the server was away: " << item.first << " = " << item.second << output;
        }
    }
    // What it removed and could not put back is all the session may keep.
    EXPECT_TRUE(h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate NOT IN ('', '{}') "
                      "AND json_remove(syncstate, '$.restore') != '{}'")
                    .empty());

    // The next apply of the package, which puts all that back first.
    kvt_test::RunResult r = Apply(kB, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(StoredSessions().empty());
    const kvt_test::Items target = ServerItems(kB).items;
    for (const auto& item : kvt_test::NeitherOldNorNew(clean, target, ServerItems(kTwice).items)) {
        ADD_FAILURE() << "not as a clean apply leaves it: " << item;
    }
    EXPECT_EQ(kvt_test::CompareWithTwins(kB, kOnce, kTwice), "");
    OmbrixHarness::ExpectCleanUnload(kB);
    EXPECT_EQ(kvt_test::PatchingLock(kB), "");
    std::vector<std::string> left;
    if (Poco::File(h.workFolder()).exists()) {
        Poco::File(h.workFolder()).list(left);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
