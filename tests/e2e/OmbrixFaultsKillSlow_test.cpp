// Ombrix killed (SIGKILL) at a random moment of an apply, for a few fixed
// seeds, and then run normally: the saved session makes that run finish the
// apply, and the target ends as clean applies of the same package leave a
// twin server (one apply, or two where the first run got past the trays),
// with nothing outstanding, no patching lock and no session or package copy
// left.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kA = "127.0.0.194";     // colour
const char* const kB = "127.0.0.195";     // colour2 with every capability, killed apply
const char* const kOnce = "127.0.0.196";  // its twin after a clean apply
const char* const kTwice = "127.0.0.197"; // and after two

class OmbrixFaultsKillSlow : public kvt_test::PackageApplies, public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kOnce, kTwice}); }
};

TEST_P(OmbrixFaultsKillSlow, NextRunFinishesTheApplyAsACleanApplyWould)
{
    ASSERT_EQ(Apply(kOnce, h.dir.file("clean.zip")).exitCode, 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Apply(kTwice, h.dir.file("clean.zip")).exitCode, 0);
    }

    // The apply's own calls start with the presets once the idle wait is over.
    // Slowed down calls of every section spread it over about five seconds:
    // presets and printers to 1.4 s, profiles and catalog to 3.3 s, then
    // profile settings, trays, media profiles, colour and patches. Seed n
    // kills at a random moment of the n-th of these spans.
    for (const auto& slow : std::vector<std::pair<const char*, const char*>>{{"RESMAN_getFile", "300"},
                                                                             {"LP_getAttributes", "150"},
                                                                             {"ostrel_ICCM_writeProfile", "80"},
                                                                             {"PCAT_getPCRowStatus", "40"},
                                                                             {"PCAT_getColorProfileAssociation", "30"},
                                                                             {"ostrel_COLR_getProperty", "20"}}) {
        OmbrixHarness::PrintSim({"fault", kB, slow.first, "--status", "0", "--delay-ms", slow.second});
    }
    const int spans[] = {0, 1400, 3300, 4900};
    const unsigned n = GetParam();
    std::mt19937 random(n);
    const int delayMs = std::uniform_int_distribution<int>(spans[n - 1], spans[n] - 1)(random);
    bool hit = false;
    const std::string output = kvt_test::RunAndActWhen(
        h, ApplyArgs(kB, summary), [] { return kvt_test::JournalHas(kB, "RESMAN_openSession"); },
        [&](Poco::ProcessHandle& child) {
            Poco::Thread::sleep(delayMs);
            if (Poco::Process::isRunning(child)) {
                Poco::Process::kill(child);
            }
        },
        &hit);
    ASSERT_TRUE(hit) << output;
    const auto journal = OmbrixHarness::SimJournal(kB);
    const std::string lastCall = journal.empty() ? "" : journal.back()->getValue<std::string>("fn");
    std::cout << "seed " << GetParam() << ": killed " << delayMs << " ms into the apply, last call " << lastCall << "\n";
    ASSERT_THAT(output, Not(HasSubstr("Finished: exiting program"))) << "the apply ended before the kill";

    // A normal run with any action: the unfinished apply is resumed first.
    kvt_test::RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inv.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("unable to resume and apply all items")) << r.out << r.err;
    EXPECT_TRUE(Poco::File(summary).exists()) << "the summary goes to the saved path";

    OmbrixHarness::PrintSim({"fault", kB, "--clear"});
    const kvt_test::Items target = ServerItems(kB).items;
    for (const auto& item :
         kvt_test::NeitherOldNorNew(ServerItems(kOnce).items, target, ServerItems(kTwice).items)) {
        ADD_FAILURE() << "not as a clean apply leaves it: " << item;
    }
    EXPECT_EQ(kvt_test::CompareWithTwins(kB, kOnce, kTwice), "");

    OmbrixHarness::ExpectCleanUnload(kB);
    EXPECT_EQ(kvt_test::PatchingLock(kB), "");
    EXPECT_TRUE(StoredSessions().empty());
    std::vector<std::string> left;
    if (Poco::File(h.workFolder()).exists()) {
        Poco::File(h.workFolder()).list(left);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Seeds, OmbrixFaultsKillSlow, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

} // namespace
