// A failure in the middle of the paper catalog merge: a deletion, an import or
// a usage read refused once or for good, the program killed or the server gone
// between a deletion and its import. The run says what failed (not that a
// medium is locked), loses no medium for good, and leaves no tray on an old
// entry of a name it could not replace; the next clean apply leaves the target
// item by item as clean applies of the same package leave a twin (one apply,
// or two where the first freed media that trays held).
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::Items;
using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kA = "127.0.0.211";    // colour
const char* const kB = "127.0.0.212";    // colour2 with every capability, the target with the fault
const char* const kTwin = "127.0.0.213"; // the same, applied without one

enum class Stop { None, Kill, Reboot };

struct MediaFault {
    const char* name;
    std::vector<std::string> fault; // printsim fault arguments after the address
    Stop stop;
    // The line of the package's first "Plain" A4 entry, which replaces B's two.
    const char* line;
};

// B's "Plain" A4 pair (ids 1 and 4) is the first name the merge replaces:
// the first deletion, import and usage read of the apply are theirs.
const MediaFault kFaults[] = {
    {"DeleteRefusedOnce", {"PCAT_deleteRow", "--status", "-101", "--count", "1"}, Stop::None,
     "can't delete the media it replaces"},
    {"ImportRefusedOnce", {"PCAT_import", "--status", "-101", "--count", "1"}, Stop::None, "can't import media"},
    {"ImportRefusedAlways", {"PCAT_import", "--status", "-101"}, Stop::None, "can't import media"},
    {"UsageUnreadableOnce", {"PCAT_getPCRowStatus", "--status", "-101", "--count", "1"}, Stop::None,
     "can't read the usage of the media it replaces"},
    {"UsageUnreadableAlways", {"PCAT_getPCRowStatus", "--status", "-101"}, Stop::None,
     "can't read the usage of the media it replaces"},
    // The import waits: the kill comes once the first deletion is done.
    {"KilledBetweenDeleteAndImport", {"PCAT_import", "--status", "0", "--delay-ms", "3000", "--count", "1"},
     Stop::Kill, nullptr},
    // The second deletion waits (it was let through before the server went): the
    // import after it finds the server gone.
    {"ServerGoneBetweenDeleteAndImport", {"PCAT_deleteRow", "--status", "0", "--delay-ms", "2000", "--from", "2",
                                          "--count", "1"},
     Stop::Reboot, nullptr},
};

class OmbrixFaultsMediaSlow : public kvt_test::PackageApplies, public ::testing::TestWithParam<MediaFault> {
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kTwin}); }
};

TEST_P(OmbrixFaultsMediaSlow, NothingIsLostAndTheNextApplyEndsAsACleanOne)
{
    const MediaFault& c = GetParam();
    ASSERT_EQ(Apply(kTwin, summary).exitCode, 0);
    const Items once = ServerItems(kTwin).items;
    ASSERT_EQ(Apply(kTwin, summary).exitCode, 0);
    const Items twice = ServerItems(kTwin).items;
    const Items before = ServerItems(kB).items;

    std::vector<std::string> fault{"fault", kB};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    OmbrixHarness::PrintSim(fault);
    std::string output;
    if (c.stop == Stop::None) {
        kvt_test::RunResult r = Apply(kB, summary);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        output = r.out + r.err;
        // The first "Plain" A4 entry and the second of its name say what failed.
        EXPECT_THAT(output, HasSubstr(std::string(c.line) + " (/mediacatalogdesc/medialist/media0)")) << output;
        EXPECT_THAT(output, HasSubstr(std::string(c.line) +
                                      " (duplicates of this entry in update) (/mediacatalogdesc/medialist/media3)"));
        // Tray 1 of the package holds that entry: B's tray keeps what it holds.
        EXPECT_THAT(output, HasSubstr("media not updated, tray keeps its media (/trayassociations/1)"));
    } else {
        bool hit = false;
        output = kvt_test::RunAndActWhen(
            h, ApplyArgs(kB, summary), [] { return kvt_test::JournalHas(kB, "PCAT_deleteRow"); },
            [&](Poco::ProcessHandle& child) {
                if (c.stop == Stop::Kill) {
                    Poco::Process::kill(child);
                } else {
                    OmbrixHarness::PrintSim({"condition", kB, "reboot", "6"});
                }
            },
            &hit);
        ASSERT_TRUE(hit) << output;
        if (c.stop == Stop::Kill) {
            EXPECT_EQ(OmbrixHarness::CallCount(kB, "PCAT_import"), 0) << "killed too late";
        } else {
            EXPECT_THAT(output, HasSubstr("deleted media of the name Plain210x297 could not be put back; the next "
                                          "run puts them back first"));
        }
    }
    OmbrixHarness::PrintSim({"fault", kB, "--clear"});

    // Whatever the server lacks now is kept for the next run, which puts it
    // back first, whichever run it is.
    const Items interrupted = ServerItems(kB).items;
    for (const auto& item : before) {
        if (item.first.rfind("media:", 0) == 0 && !interrupted.count(item.first)) {
            EXPECT_TRUE(kvt_test::KeptForPutBack(h, item.first)) << "lost: " << item.first;
        }
    }
    if (c.stop != Stop::None) {
        EXPECT_THAT(kvt_test::SavedSessions(h), HasSubstr("\"Plain210x297 (media 1, 4)\""));
        Poco::Thread::sleep(6000); // the reboot's end
        kvt_test::RunResult r =
            h.Run({kB, "--ImportManifestPath=" + h.dir.file("inv.zip"), "--AllowResume=false"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr("put back media \"Plain210x297 (media 1, 4)\"")) << r.out << r.err;
        const Items back = ServerItems(kB).items;
        EXPECT_EQ(before.at("media:Plain210x297"), back.at("media:Plain210x297"));
    }

    // The next apply, without faults.
    kvt_test::RunResult r = Apply(kB, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& item : kvt_test::NeitherOldNorNew(once, ServerItems(kB).items, twice)) {
        ADD_FAILURE() << "not as a clean apply leaves it: " << item;
    }
    // A medium that stays says why: B's "Plain" letter entry is in tray 1.
    EXPECT_THAT(r.out + r.err,
                HasSubstr("media in use by a tray, and differs from update (/mediacatalogdesc/medialist/media1)"));
    EXPECT_THAT(kvt_test::SavedSessions(h), Not(HasSubstr("restore")));
    OmbrixHarness::ExpectCleanUnload(kB);
}

INSTANTIATE_TEST_SUITE_P(Faults, OmbrixFaultsMediaSlow, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<MediaFault>& info) { return std::string(info.param.name); });

} // namespace
