// Ombrix killed (SIGKILL) after the apply reset the target's colour settings
// to factory and replaced its profiles (same descriptions, other bytes, new
// ids), before the colour-properties row: whatever the next run does, it
// puts the old settings back first, each profile they named by the id that
// now holds its description, and says so. The target's colour settings,
// defaults, associations and separation maps then match a twin that never
// saw the killed apply and got what the next run did.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <Poco/FileStream.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::Items;
using kvt_test::Json;
using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kC = "127.0.0.184";    // colour with profiles of other bytes
const char* const kD = "127.0.0.185";    // colour, the killed apply's target
const char* const kTwin = "127.0.0.186"; // colour, what the next run did alone

const char* const kPutBack =
    "put back color settings \"SYSTEM.SETTINGS.CURRENT\", removed by an apply that did not finish";
const char* const kNotPutBack = "color settings \"SYSTEM.SETTINGS.CURRENT\" was removed by an apply that did not "
                                "finish and could not be put back";

enum class Next {
    Cancelled,      // an apply without the colour section, the saved session cancelled
    Resumed,        // any run: the saved apply is resumed and finishes
    UnreadableCopy, // the saved package copy is damaged: the resume fails
    PutBackRefused, // every colour write refused once: the run after puts them back
};

struct KillRow {
    const char* name;
    Next next;
};

const KillRow kRows[] = {
    {"Cancelled", Next::Cancelled},
    {"Resumed", Next::Resumed},
    {"UnreadableCopy", Next::UnreadableCopy},
    {"PutBackRefused", Next::PutBackRefused},
};

// The items the colour settings reset and their put-back touch, and those
// that name profiles.
Items ColourItems(const Items& items)
{
    Items out;
    for (const auto& item : items) {
        for (const char* prefix : {"colour:SYSTEM.SETTINGS.CURRENT.", "default:", "colour:SYSTEM.ARCH.APP.ICCM.", "spot:"}) {
            if (item.first.rfind(prefix, 0) == 0) {
                out[item.first] = kvt_test::WithoutDescriptionMarks(item.second);
            }
        }
    }
    return out;
}

class OmbrixFaultsColourKillSlow : public kvt_test::PackageApplies, public ::testing::TestWithParam<KillRow> {
protected:
    void SetUp() override
    {
        OmbrixHarness::PrintSim({"create", "colour", kC, "--profile-bytes", "30000"});
        OmbrixHarness::CreateServer("colour", kD);
        OmbrixHarness::CreateServer("colour", kTwin);
        Retrieve(kC);
    }
    kvt_test::RunResult Inventory(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {kD, "--ImportManifestPath=" + h.dir.file("inventory.zip")};
        args.insert(args.end(), extra.begin(), extra.end());
        kvt_test::RunResult r = h.Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r;
    }
    Json Saved() const
    {
        const std::vector<std::string> rows =
            h.Sql(std::string("SELECT syncstate FROM VelmarPrinterInformation WHERE host = '") + kD + "'");
        return Poco::JSON::Parser().parse(rows.empty() || rows.front().empty() ? "{}" : rows.front()).extract<Json>();
    }
};

TEST_P(OmbrixFaultsColourKillSlow, TheNextRunPutsTheColourSettingsBackFirst)
{
    const KillRow& row = GetParam();
    const Items before = ServerItems(kD).items;

    // The paper catalog comes after the profiles and before the colour row;
    // its slowed reads keep the apply there until the kill.
    OmbrixHarness::PrintSim({"fault", kD, "PCAT_getPCRowStatus", "--status", "0", "--delay-ms", "200"});
    bool hit = false;
    const std::string killed = kvt_test::RunAndActWhen(
        h, ApplyArgs(kD, summary), [] { return kvt_test::JournalHas(kD, "PCAT_getPCRowStatus"); },
        [](Poco::ProcessHandle& child) { Poco::Process::kill(child); }, &hit);
    ASSERT_TRUE(hit) << killed;
    OmbrixHarness::PrintSim({"fault", kD, "--clear"});
    ASSERT_GT(OmbrixHarness::CallCount(kD, "ostrel_ICCM_deleteProfile"), 0) << "no profile was replaced";
    ASSERT_TRUE(Saved()->has("restore")) << "the colour settings were not kept";
    const Items reset = ServerItems(kD).items;
    ASSERT_NE(reset.at("colour:SYSTEM.SETTINGS.CURRENT.TOTALINKLIMIT"),
              before.at("colour:SYSTEM.SETTINGS.CURRENT.TOTALINKLIMIT"))
        << "killed before the factory reset";

    std::string output;
    switch (row.next) {
    case Next::Cancelled: {
        const std::vector<std::string> noColour = {"--ExportSelection=/colorproperties:false", "--AllowResume=false"};
        ASSERT_EQ(Apply(kTwin, summary, noColour).exitCode, 0);
        kvt_test::RunResult r = Apply(kD, summary, noColour);
        output = r.out + r.err;
        EXPECT_THAT(output, HasSubstr("Success: full configuration applied"));
        break;
    }
    case Next::Resumed: {
        ASSERT_EQ(Apply(kTwin, summary).exitCode, 0);
        kvt_test::RunResult r = Inventory();
        output = r.out + r.err;
        EXPECT_THAT(output, Not(HasSubstr("unable to resume")));
        break;
    }
    case Next::UnreadableCopy: {
        const std::string copy = Saved()->optValue<std::string>("syncfile", "");
        ASSERT_TRUE(Poco::File(copy).exists());
        Poco::File(copy).setSize(100);
        kvt_test::RunResult r = Inventory();
        output = r.out + r.err;
        EXPECT_THAT(output, Not(HasSubstr("Success: full configuration applied")));
        break;
    }
    case Next::PutBackRefused: {
        OmbrixHarness::PrintSim({"fault", kD, "ostrel_COLR_setProperty", "--status", "-101"});
        kvt_test::RunResult r = Inventory({"--AllowResume=false"});
        EXPECT_THAT(r.out + r.err, HasSubstr(kNotPutBack));
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPutBack)));
        OmbrixHarness::PrintSim({"fault", kD, "--clear"});
        r = Inventory();
        output = r.out + r.err;
        break;
    }
    }
    EXPECT_THAT(output, HasSubstr(kPutBack));
    EXPECT_FALSE(Saved()->has("restore")) << "still kept after the put-back";

    const Items after = ServerItems(kD).items;
    for (const auto& item : kvt_test::NamesOfMissingProfiles(after)) {
        ADD_FAILURE() << "names a profile the server lacks: " << item;
    }
    // The twin never saw the killed apply (untouched when the next run applied nothing).
    const Items twin = ServerItems(kTwin).items;
    for (const auto& item : kvt_test::NeitherOldNorNew(ColourItems(twin), ColourItems(after), ColourItems(twin))) {
        ADD_FAILURE() << "not as the twin holds it: " << item;
    }
    OmbrixHarness::ExpectCleanUnload(kD);
}

INSTANTIATE_TEST_SUITE_P(Next, OmbrixFaultsColourKillSlow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

} // namespace
