// Ombrix applying a package while one framework call of the apply side
// fails once: every item of the target ends with its old value or the value
// a clean apply gives, never lost or half-written, and the failed call's
// item is reckoned failed in the summary manifest.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <Poco/RegularExpression.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::Items;
using kvt_test::Json;
using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kA = "127.0.0.191";     // the configured server, colour
const char* const kB = "127.0.0.192";     // the target with the fault, colour2 with every capability
const char* const kClean = "127.0.0.193"; // the same target, applied without a fault

// What the summary manifest shows for the failing call's item.
enum class Outcome {
    Failed,  // more failed items in the section than a clean apply has
    Warning, // one more warning (the call's result is a warning by design)
    Retried, // the call is tried again: nothing more failed, the target as a clean apply leaves it
    Logged,  // reported on the section's own path, failed in a clean apply already: the report is in the log
    Any,     // no item of its own (the colour reset before the sections)
};

struct FaultRow {
    const char* name;
    const char* function;
    int from;  // the failing call, counted from the apply's first call of the function
    int count; // calls that fail from there on (0: every one)
    const char* section;
    Outcome outcome;
    // An item the Parts let hold a third value in one member, and that member
    // (no member: every item whose name begins with `item`, as a whole).
    const char* item = nullptr;
    const char* member = nullptr;
};

// The calls that create, replace, write or delete items; `from` picks a call
// that works on an item the target already holds where there is one.
const FaultRow kRows[] = {
    {"PresetDelete", "RESMAN_deleteResource", 1, 1, "presets", Outcome::Failed}, // "Colour Proof" exists on B
    {"PresetCreate", "RESMAN_createResource", 1, 1, "presets", Outcome::Failed}, // its replacement
    {"PresetFile", "RESMAN_addFile", 1, 1, "presets", Outcome::Failed},          // its template file
    {"PrinterDelete", "LP_delete", 3, 1, "logicalprinters", Outcome::Failed},    // "Proof_hold", the one B holds
    {"PrinterCreate", "LP_create", 3, 1, "logicalprinters", Outcome::Failed},    // its replacement
    {"PreflightFile", "FT_write", 1, 1, "logicalprinters", Outcome::Failed},     // its preflight rules
    {"ProfileCreate", "ostrel_ICCM_createProfile", 1, 1, "profilesdesc", Outcome::Failed},
    {"ProfileWrite", "ostrel_ICCM_writeProfile", 3, 1, "profilesdesc", Outcome::Failed}, // mid-way through a profile
    // ICC.OUTPUT.<id>.GCR of a profile new on B: the profile stays, with the value the server gave it.
    {"ProfileSetting", "ostrel_COLR_setProperty", 12, 1, "profilesdesc", Outcome::Failed,
     "profile:\xEF\xBB\xBFHouse Coated Press v3", "GCR"},
    // A measurement field of a profile new on B keeps the value the server gave it.
    {"MeasurementField", "ostrel_COLR_setProperty", 8, 1, "profilesdesc", Outcome::Failed,
     "colour:DATANAME.MEAS.meas{\xEF\xBB\xBFHouse Coated Press v3}.COMMENTS"},
    // No property can be read: the measurement data of the new profiles stays as created.
    {"PropertyReads", "ostrel_COLR_getProperty", 1, 0, "profilesdesc", Outcome::Failed, "colour:DATANAME.MEAS."},
    // An entry not imported gives the server's entries of its name its "ProductID".
    {"MediaDelete", "PCAT_deleteRow", 1, 1, "mediacatalogdesc", Outcome::Failed, "media:Plain210x297", "ProductID"},
    {"MediaImport", "PCAT_import", 1, 1, "mediacatalogdesc", Outcome::Failed, "media:Plain210x297", "ProductID"},
    {"MediaFrontProfile", "PCAT_putPCValue", 1, 1, "mediaassociations", Outcome::Warning},
    {"MediaProfiles", "PCAT_updateColorProfileAssociation", 1, 1, "mediaassociations", Outcome::Failed},
    {"TrayAssignOnce", "PCAT_assignTrayInTable", 1, 1, "trayassociations", Outcome::Retried},
    {"TrayAssign", "PCAT_assignTrayInTable", 1, 2, "trayassociations", Outcome::Failed}, // Tray1 keeps its media
    {"ColourReset", "ostrel_COLR_setProperty", 1, 1, "colorproperties", Outcome::Any}, // the factory reset
    {"ColourAssociation", "ostrel_COLR_setProperty", 25, 1, "colorproperties", Outcome::Failed},
    {"ColourCurrent", "ostrel_COLR_setProperty", 28, 1, "colorproperties", Outcome::Failed}, // CURRENT.OUTPUTPROFILE
    {"SpotMap", "ostrel_SPOT_updateMultiColorMapping", 1, 1, "colorproperties", Outcome::Logged}, // SEP2
    // SPOTCOLORMATCHING takes the package's value but not its default: the settings are put back.
    {"ColourDefault", "ostrel_CLDF_setCurrentKey_setDefaultValue", 9, 1, "colorproperties", Outcome::Failed},
};

// The item's value without one member ("member":"value") of its JSON text.
std::string Without(const std::string& value, const std::string& member)
{
    std::string text = value;
    Poco::RegularExpression("\"" + member + "\":\"[^\"]*\",?").subst(text, "", Poco::RegularExpression::RE_GLOBAL);
    return text;
}

void Relax(Items& items, const FaultRow& row)
{
    if (row.item && !row.member) {
        const std::string prefix = row.item;
        for (auto it = items.lower_bound(prefix); it != items.end() && it->first.rfind(prefix, 0) == 0;) {
            it = items.erase(it);
        }
    } else if (row.item && items.count(row.item)) {
        items[row.item] = Without(items[row.item], row.member);
    }
}

int FailedCalls(const std::string& address, const std::string& function, int status)
{
    int n = 0;
    for (const auto& line : OmbrixHarness::SimJournal(address)) {
        n += line->getValue<std::string>("fn") == function && line->optValue<int>("status", 0) == status;
    }
    return n;
}

class OmbrixFaults : public kvt_test::PackageApplies, public ::testing::TestWithParam<FaultRow> {
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kClean}); }
};

TEST_P(OmbrixFaults, TargetKeepsTheOldOrTheNewItemAndTheItemIsReckoned)
{
    const FaultRow& row = GetParam();
    const std::string cleanSummary = h.dir.file("clean.zip");
    ASSERT_EQ(Apply(kClean, cleanSummary).exitCode, 0);
    Items clean = ServerItems(kClean).items;

    Items before = ServerItems(kB).items;
    OmbrixHarness::PrintSim({"fault", kB, row.function, "--status", "-101", "--from", std::to_string(row.from),
                             "--count", std::to_string(row.count)});
    kvt_test::RunResult r = Apply(kB, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    if (row.count > 0) {
        ASSERT_EQ(FailedCalls(kB, row.function, -101), row.count) << "the fault was not reached";
    } else {
        ASSERT_GT(FailedCalls(kB, row.function, -101), 0) << "the fault was not reached";
    }

    Items after = ServerItems(kB).items;
    for (Items* items : {&before, &after, &clean}) {
        Relax(*items, row);
    }
    for (const auto& item : kvt_test::NeitherOldNorNew(row.outcome == Outcome::Retried ? clean : before, after, clean)) {
        ADD_FAILURE() << (row.outcome == Outcome::Retried ? "differs from the clean apply: " : "neither old nor new: ")
                      << item;
    }
    auto count = [&](const std::string& zip, const char* result) {
        std::map<std::string, int> n = kvt_test::ReckonedItems(zip, result);
        return n.count(row.section) ? n.at(row.section) : 0;
    };
    switch (row.outcome) {
    case Outcome::Failed:
        EXPECT_GT(count(summary, "failed"), count(cleanSummary, "failed")) << "failed items in " << row.section;
        break;
    case Outcome::Warning:
        EXPECT_EQ(count(summary, "warning"), count(cleanSummary, "warning") + 1) << "warnings in " << row.section;
        EXPECT_EQ(count(summary, "failed"), count(cleanSummary, "failed")) << row.section;
        break;
    case Outcome::Retried:
        EXPECT_EQ(count(summary, "failed"), count(cleanSummary, "failed")) << row.section;
        break;
    case Outcome::Logged:
        EXPECT_THAT(kvt_test::Tag(kvt_test::Node(kvt_test::Manifest(summary), {row.section}), "RKNG"),
                    ::testing::StartsWith("failed"));
        EXPECT_THAT(r.out + r.err, HasSubstr("request to update multicolor map rejected (/colorproperties)"));
        break;
    case Outcome::Any:
        break;
    }
    for (const auto& item : kvt_test::ColourSuccessesNotHeld(summary, after, clean)) {
        ADD_FAILURE() << "reckoned applied, not held: " << item;
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Success: full configuration applied")));
    OmbrixHarness::ExpectCleanUnload(kB);
}

// A medium is replaced by deleting the server's entries of its name and
// importing the package's; when the server refuses the import and then the
// putting back as well, the run names every entry that is gone and keeps it
// in the saved session, and the next run, of any kind, puts it back first.
TEST_F(OmbrixFaults, MediaTheServerWillNotTakeBackAreNamedAndTheNextRunPutsThemBack)
{
    const std::string cleanSummary = h.dir.file("clean.zip");
    ASSERT_EQ(Apply(kClean, cleanSummary).exitCode, 0);
    const Items clean = ServerItems(kClean).items;
    const Items before = ServerItems(kB).items;
    OmbrixHarness::PrintSim({"fault", kB, "PCAT_import", "--status", "-101", "--from", "1", "--count", "1000"});
    kvt_test::RunResult r = Apply(kB, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Success: full configuration applied")));

    const Items refused = ServerItems(kB).items;
    int gone = 0;
    for (const auto& item : before) {
        if (refused.count(item.first)) {
            continue;
        }
        ++gone;
        EXPECT_TRUE(kvt_test::NamedAsNotPutBack(r.out + r.err, item.first)) << "lost unnamed: " << item.first;
        EXPECT_TRUE(kvt_test::KeptForPutBack(h, item.first)) << "lost for good: " << item.first;
    }
    EXPECT_GT(gone, 0) << "no medium was deleted for an import";

    OmbrixHarness::PrintSim({"fault", kB, "--clear"});
    kvt_test::RunResult inventory = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inv.zip")});
    ASSERT_EQ(inventory.exitCode, 0) << inventory.out << inventory.err;
    const Items back = ServerItems(kB).items;
    for (const auto& item : before) {
        if (!refused.count(item.first)) {
            EXPECT_EQ(item.second, back.count(item.first) ? back.at(item.first) : "<absent>")
                << "not put back as it was: " << item.first;
        }
    }
    EXPECT_TRUE(StoredSessions().empty());
    ASSERT_EQ(Apply(kB, summary).exitCode, 0);
    const Items after = ServerItems(kB).items;
    for (const auto& item : clean) {
        if (item.first.rfind("media:", 0) == 0) {
            EXPECT_EQ(after.count(item.first), 1u) << "not imported again: " << item.first;
        }
    }
    OmbrixHarness::ExpectCleanUnload(kB);
}

// A package whose profiles have the target's descriptions and other bytes:
// the apply replaces the target's profiles, which then have new ids, and
// what named the old ones must name the new ones, whatever call is refused.
const char* const kC = "127.0.0.188";      // colour with profiles of other bytes
const char* const kD = "127.0.0.189";      // colour, the target with the fault
const char* const kDClean = "127.0.0.190"; // colour, applied without a fault

struct ReplacedRow {
    const char* name;
    const char* function;
    int from, count; // as for FaultRow
    const char* section; // where one more item fails than in a clean apply; null: none
};

const ReplacedRow kReplacedRows[] = {
    // TOTALINKLIMIT, the one current setting the package changes: the old
    // settings are put back, the output and RGB source profiles by new id.
    {"CurrentSetting", "ostrel_COLR_setProperty", 30, 1, "colorproperties"},
    // The output association pointed at the new profile stays parked, and
    // the colour row points it at the new one.
    {"AssociationRepoint", "ostrel_COLR_setProperty", 5, 1, nullptr},
    // SEP2 of the package, after the profile apply pointed it at the new profile.
    {"SpotMapOnce", "ostrel_SPOT_updateMultiColorMapping", 5, 1, "colorproperties"},
    // No separation can be pointed anywhere: the profiles they name stay.
    {"SpotMapAlways", "ostrel_SPOT_updateMultiColorMapping", 1, 0, "profilesdesc"},
};

class OmbrixFaultsReplaced : public kvt_test::PackageApplies, public ::testing::TestWithParam<ReplacedRow> {
protected:
    void SetUp() override
    {
        OmbrixHarness::PrintSim({"create", "colour", kC, "--profile-bytes", "30000"});
        OmbrixHarness::CreateServer("colour", kD);
        OmbrixHarness::CreateServer("colour", kDClean);
        Retrieve(kC);
    }
};

TEST_P(OmbrixFaultsReplaced, NothingNamesAReplacedProfileAndSuccessesAreHeld)
{
    const ReplacedRow& row = GetParam();
    const std::string cleanSummary = h.dir.file("clean.zip");
    ASSERT_EQ(Apply(kDClean, cleanSummary).exitCode, 0);
    const Items clean = ServerItems(kDClean).items;
    ASSERT_GT(OmbrixHarness::CallCount(kDClean, "ostrel_ICCM_deleteProfile"), 0) << "the package replaces no profile";

    const Items before = ServerItems(kD).items;
    OmbrixHarness::PrintSim({"fault", kD, row.function, "--status", "-101", "--from", std::to_string(row.from),
                             "--count", std::to_string(row.count)});
    kvt_test::RunResult r = Apply(kD, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_GT(FailedCalls(kD, row.function, -101), 0) << "the fault was not reached";

    const Items after = ServerItems(kD).items;
    for (const auto& item : kvt_test::NamesOfMissingProfiles(after)) {
        ADD_FAILURE() << "names a profile the server lacks: " << item;
    }
    for (const auto& item : kvt_test::NeitherOldNorNew(before, after, clean)) {
        ADD_FAILURE() << "neither old nor new: " << item;
    }
    for (const auto& item : kvt_test::ColourSuccessesNotHeld(summary, after, clean)) {
        ADD_FAILURE() << "reckoned applied, not held: " << item;
    }
    std::map<std::string, int> failed = kvt_test::ReckonedItems(summary, "failed"),
                               cleanFailed = kvt_test::ReckonedItems(cleanSummary, "failed");
    if (row.section) {
        EXPECT_GT(failed[row.section], cleanFailed[row.section]) << "failed items in " << row.section;
    } else {
        EXPECT_EQ(failed, cleanFailed);
    }
    OmbrixHarness::ExpectCleanUnload(kD);
}

INSTANTIATE_TEST_SUITE_P(Calls, OmbrixFaultsReplaced, ::testing::ValuesIn(kReplacedRows),
                         [](const ::testing::TestParamInfo<ReplacedRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Calls, OmbrixFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

} // namespace
