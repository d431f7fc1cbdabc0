// Ombrix applying a package to a target whose twin gets an uninterrupted
// apply of it, the target then checked item by item against the twin:
// - presets and logical printers are replaced by deleting the server's item
//   and creating the package's; when the create is refused for good, the
//   server goes away or the program is killed in between, the old item is
//   kept in the saved session, the run says it could not be put back, and
//   the next run of any kind puts it back first;
// - packages and selections that would reach past the items they name:
//   preset and logical-printer names that climb out of their folder, a link
//   planted where a predictable temporary file would go, and a section whose
//   every item is deselected.
#include "tests/e2e/OmbrixFaultsSupport.h"
#include "tests/support/ZipBytes.h"

#include <Poco/StringTokenizer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using kvt_test::Items;
using kvt_test::Json;
using kvt_test::OfKinds;
using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kA = "127.0.0.211";     // the configured server, colour
const char* const kB = "127.0.0.212";     // the target, colour2 with every capability
const char* const kClean = "127.0.0.213"; // its twin, applied without a fault

class OmbrixApplyItems : public kvt_test::PackageApplies, public ::testing::Test {
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kClean}); }
    // The twin's items after an uninterrupted apply of the package.
    Items Clean()
    {
        EXPECT_EQ(Apply(kClean, summary).exitCode, 0);
        return ServerItems(kClean).items;
    }
    // Saved sessions that keep removed items to put back.
    std::vector<std::string> Kept() const
    {
        return h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate LIKE '%\"restore\"%'");
    }
};

enum class Cut {
    Refused, // every create from the item's on is refused, the putting back too
    Gone,    // the server becomes unreachable while the item's delete runs
    Killed,  // the program is killed while the item's create waits
};

struct PutBackRow {
    const char* name;
    const char* item;   // as ServerItems names it
    const char* logged; // as the log names it
    const char* remove; // the framework's delete and create calls
    const char* create;
    int call; // the item's delete and create are the call-th of the apply
    Cut cut;
};

// B holds "Colour Proof" (the first preset the apply replaces) and
// "Proof_hold" (the third logical printer it replaces).
const PutBackRow kRows[] = {
    {"PresetRefused", "preset:Colour Proof", "preset \"Colour Proof\"", "RESMAN_deleteResource",
     "RESMAN_createResource", 1, Cut::Refused},
    {"PresetServerGone", "preset:Colour Proof", "preset \"Colour Proof\"", "RESMAN_deleteResource",
     "RESMAN_createResource", 1, Cut::Gone},
    {"PresetKilled", "preset:Colour Proof", "preset \"Colour Proof\"", "RESMAN_deleteResource",
     "RESMAN_createResource", 1, Cut::Killed},
    {"PrinterRefused", "lp:Proof_hold", "logical printer \"Proof_hold\"", "LP_delete", "LP_create", 3, Cut::Refused},
    {"PrinterServerGone", "lp:Proof_hold", "logical printer \"Proof_hold\"", "LP_delete", "LP_create", 3, Cut::Gone},
    {"PrinterKilled", "lp:Proof_hold", "logical printer \"Proof_hold\"", "LP_delete", "LP_create", 3, Cut::Killed},
};

// Calls of a faulted function the server has begun (counted as they start,
// before an injected delay).
long CallsBegun(const std::string& address, const std::string& function)
{
    try {
        Json doc = Poco::JSON::Parser().parse(kvt_test::ReadFile(kvt_test::SimDir(address) + "/faults.json"))
                       .extract<Json>();
        Json calls = doc->getObject("calls");
        return calls ? calls->optValue<long>(function, 0) : 0;
    } catch (const std::exception&) {
        return 0; // being written
    }
}

class OmbrixPresetsPutBack : public OmbrixApplyItems, public ::testing::WithParamInterface<PutBackRow> {
};

TEST_P(OmbrixPresetsPutBack, RemovedItemIsPutBackByTheNextRun)
{
    const PutBackRow& row = GetParam();
    const std::vector<std::string> kinds{std::string(row.item).substr(0, std::string(row.item).find(':') + 1),
                                         "file:"};
    const Items clean = Clean();
    const Items before = ServerItems(kB).items;
    ASSERT_EQ(before.count(row.item), 1u);
    ASSERT_NE(before.at(row.item), clean.at(row.item)) << "the apply would not replace it";

    std::string output;
    const std::string call = std::to_string(row.call);
    if (row.cut == Cut::Refused) {
        OmbrixHarness::PrintSim({"fault", kB, row.create, "--status", "-101", "--from", call, "--count", "1000"});
        kvt_test::RunResult r = Apply(kB, summary);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        output = r.out + r.err;
    } else {
        // The item's delete (Gone) or create (Killed) waits long enough to act while it runs.
        const char* waits = row.cut == Cut::Gone ? row.remove : row.create;
        OmbrixHarness::PrintSim({"fault", kB, waits, "--status", "0", "--delay-ms", "3000", "--from", call,
                                 "--count", "1"});
        bool hit = false;
        output = kvt_test::RunAndActWhen(
            h, ApplyArgs(kB, summary), [&] { return CallsBegun(kB, waits) >= row.call; },
            [&](Poco::ProcessHandle& child) {
                if (row.cut == Cut::Gone) {
                    OmbrixHarness::PrintSim({"condition", kB, "unreachable", "true"});
                } else {
                    Poco::Process::kill(child);
                }
            },
            &hit);
        ASSERT_TRUE(hit) << output;
    }
    OmbrixHarness::PrintSim({"fault", kB, "--clear"});
    OmbrixHarness::PrintSim({"condition", kB, "unreachable", "false"});

    // The item is gone from the server, and, unless the program was killed, the run says so.
    const Items cut = ServerItems(kB).items;
    EXPECT_EQ(cut.count(row.item), 0u) << "the item was not removed";
    EXPECT_EQ(Kept().size(), 1u);
    if (row.cut != Cut::Killed) {
        EXPECT_THAT(output, HasSubstr(std::string(row.logged) + " was removed and could not be put back"));
        EXPECT_THAT(output, Not(HasSubstr("Success: full configuration applied")));
    }

    // Any next run puts it back first, also one that does not resume the apply.
    kvt_test::RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inv.zip"), "--AllowResume=false"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err,
                HasSubstr("put back " + std::string(row.logged) + ", removed by an apply that did not finish"));
    const Items back = ServerItems(kB).items;
    ASSERT_EQ(back.count(row.item), 1u) << r.out << r.err;
    EXPECT_EQ(back.at(row.item), before.at(row.item));
    for (const auto& item :
         kvt_test::NeitherOldNorNew(OfKinds(before, kinds), OfKinds(back, kinds), OfKinds(clean, kinds))) {
        ADD_FAILURE() << "neither old nor new: " << item;
    }
    // Nothing is kept any more (a killed apply's own session waits for the next apply).
    EXPECT_TRUE(Kept().empty()) << Kept().front();

    // And an apply now gives what an uninterrupted one gives.
    ASSERT_EQ(Apply(kB, summary).exitCode, 0);
    EXPECT_EQ(OfKinds(ServerItems(kB).items, kinds), OfKinds(clean, kinds));
    EXPECT_TRUE(StoredSessions().empty()) << StoredSessions().front();
    OmbrixHarness::ExpectCleanUnload(kB);
}

INSTANTIATE_TEST_SUITE_P(Cuts, OmbrixPresetsPutBack, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PutBackRow>& info) { return std::string(info.param.name); });

// The package's items with more items added to sections (name -> a copy of
// an item's data), entries as they were.
std::string WithItems(const std::string& zip, const std::map<std::string, std::map<std::string, std::string>>& added)
{
    Json manifest = kvt_test::Manifest(zip);
    for (const auto& section : added) {
        Json items = kvt_test::Node(manifest, {section.first})->getObject("RSCS");
        for (const auto& item : section.second) {
            Json copy = new Poco::JSON::Object;
            copy->set("DATA", items->getObject(item.second)->getValue<std::string>("DATA"));
            items->set(item.first, copy);
        }
    }
    std::vector<std::pair<std::string, std::string>> entries;
    Poco::StringTokenizer names(kvt_test::RunProcess("unzip", {"-Z1", zip}).out, "\n",
                                Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& name : names) {
        if (name != "manifest") {
            entries.emplace_back(name, kvt_test::EntryBytes(zip, name));
        }
    }
    std::ostringstream text;
    Poco::JSON::Stringifier::condense(manifest, text);
    entries.emplace_back("manifest", text.str());
    return kvt_test::MakeZip(entries);
}

// Names that climb out of their folder are that item's failure: nothing of
// them reaches the server, and every other item applies as without them.
TEST_F(OmbrixApplyItems, NamesThatClimbAreRefusedAndNeverReachTheServer)
{
    const Items clean = Clean();
    const std::string hostile = h.dir.file("hostile.zip");
    const std::map<std::string, std::map<std::string, std::string>> climbing = {
        {"presets", {{"../../../tmp/x", "Colour Proof"}, {"..", "Office Colour"}}},
        {"logicalprinters", {{"spool/../../x", "Office_print"}, {"..\\Proof_hold", "Proof_hold"}}},
    };
    kvt_test::WriteFile(hostile, WithItems(package, climbing));

    kvt_test::RunResult r = Apply(kB, summary, {}, hostile);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& section : climbing) {
        const std::string operation = section.first == "presets" ? "ApplyPresets" : "ApplyLogicalPrinters";
        for (const auto& item : section.second) {
            EXPECT_THAT(r.out + r.err, HasSubstr(operation + ":name with a path separator or \"..\" refused (/" +
                                                 section.first + "/" + item.first + ")"));
        }
    }
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Success: full configuration applied")));
    for (const auto& line : OmbrixHarness::SimJournal(kB)) {
        const std::string fn = line->getValue<std::string>("fn");
        Json args = line->getObject("args");
        const std::string name = args ? args->optValue<std::string>("name", "") : "";
        if (fn.rfind("RESMAN_", 0) == 0 || fn.rfind("LP_", 0) == 0) {
            EXPECT_TRUE(name.find_first_of("/\\") == std::string::npos && name != "..") << fn << " " << name;
        }
    }
    const std::vector<std::string> kinds{"preset:", "lp:", "file:"};
    EXPECT_EQ(OfKinds(ServerItems(kB).items, kinds), OfKinds(clean, kinds));
    OmbrixHarness::ExpectCleanUnload(kB);
}

// Every file the program hands the preset calls lives in its private work
// folder: links planted under every temporary name the run could draw in
// the shared temporary folder lead nowhere.
TEST_F(OmbrixApplyItems, LinksPlantedInTheTemporaryFolderAreNotFollowed)
{
    const Items clean = Clean();
    const std::string victim = h.dir.file("victim.txt");
    kvt_test::WriteFile(victim, "precious");
    // The presets wait until the links are in place.
    OmbrixHarness::PrintSim({"fault", kB, "RESMAN_openSession", "--status", "0", "--delay-ms", "1500"});
    bool hit = false;
    std::vector<std::string> planted;
    const std::string output = kvt_test::RunAndActWhen(
        h, ApplyArgs(kB, summary), [] { return true; },
        [&](Poco::ProcessHandle& child) {
            // Temporary names are "tmp", the process id and a count spelt in six letters.
            for (unsigned long n = 0; n < 200; ++n) {
                std::string name = h.dir.file("tmp/tmp" + std::to_string(child.id()));
                for (unsigned long left = n, i = 0; i < 6; ++i, left /= 26) {
                    name += char('a' + left % 26);
                }
                if (::symlink(victim.c_str(), name.c_str()) == 0) {
                    planted.push_back(name);
                }
            }
        },
        &hit);
    ASSERT_TRUE(hit);
    ASSERT_EQ(planted.size(), 200u);
    OmbrixHarness::PrintSim({"fault", kB, "--clear"});
    EXPECT_THAT(output, HasSubstr("Finished: exiting program"));

    EXPECT_EQ(kvt_test::ReadFile(victim), "precious");
    const std::vector<std::string> kinds{"preset:", "lp:", "file:"};
    EXPECT_EQ(OfKinds(ServerItems(kB).items, kinds), OfKinds(clean, kinds));
    std::vector<std::string> left;
    if (Poco::File(h.workFolder()).exists()) {
        Poco::File(h.workFolder()).list(left);
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// A section whose every item is deselected is not applied at all: the
// server's trays keep their media, and everything else applies as usual.
TEST_F(OmbrixApplyItems, SectionWithEveryItemDeselectedLeavesTheServersSection)
{
    const Items clean = Clean();
    const Items before = ServerItems(kB).items;
    std::vector<std::string> deselect;
    std::vector<std::string> trays;
    kvt_test::Node(kvt_test::Manifest(package), {"trayassociations"})->getObject("RSCS")->getNames(trays);
    ASSERT_FALSE(trays.empty());
    for (const auto& tray : trays) {
        deselect.push_back("--ExportSelection=/trayassociations/" + tray + ":false");
    }
    ASSERT_NE(OfKinds(before, {"tray:"}), OfKinds(clean, {"tray:"})) << "an apply would not change the trays";

    kvt_test::RunResult r = Apply(kB, summary, deselect);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("tray association applied")));
    EXPECT_EQ(kvt_test::Node(kvt_test::Manifest(summary), {"trayassociations"}), nullptr);

    const Items after = ServerItems(kB).items;
    EXPECT_EQ(OfKinds(after, {"tray:"}), OfKinds(before, {"tray:"}));
    const std::vector<std::string> others{"preset:", "lp:", "file:", "profile:", "colour:", "spot:"};
    EXPECT_EQ(OfKinds(after, others), OfKinds(clean, others));
    OmbrixHarness::ExpectCleanUnload(kB);
}

} // namespace
