// Cloning a configured print server onto a server of the same model as
// delivered: retrieve A, apply to B, retrieve B. Each apply waits for the
// server to be idle (15 s), hence slow.
#include "tests/e2e/OmbrixCloneSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace {

using kvt_test::Output;

using kvt_test::Json;
using kvt_test::Node;
using kvt_test::OmbrixHarness;
using kvt_test::Tag;
using ::testing::HasSubstr;

class OmbrixClone : public ::testing::Test {
protected:
    void SetUp() override
    {
        h.config["VUPath"] = TROVANE_PATH;
        h.config["Version"] = "KXR-test";
        OmbrixHarness::CreateServer("colour", serverA);
        OmbrixHarness::CreateServer("factory", serverB);
    }
    void Retrieve(const std::string& server, const std::string& zip)
    {
        kvt_test::RunResult r = h.Run({server, "--ImportPath=" + zip});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        ASSERT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
        kvt_test::ExpectHygiene(h, server);
    }
    kvt_test::RunResult Apply(const std::string& server, const std::string& zip, const std::string& summaryZip)
    {
        kvt_test::RunResult r = h.Run({server, "--ExportPath=" + zip, "--ExportManifestPath=" + summaryZip});
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        kvt_test::ExpectHygiene(h, server);
        return r;
    }
    // Every section applied; the catalog's protected entries that B holds
    // as they are (templates, locked media) only warn.
    void ExpectAllApplied(const std::string& summaryZip, const kvt_test::RunResult& r)
    {
        Json root = kvt_test::Manifest(summaryZip);
        const std::string table = OmbrixHarness::PrintSim({"summary", summaryZip}).out;
        EXPECT_EQ(Tag(root, "RKNG"), "success: package applied") << table << Output(r);
        EXPECT_THAT(Output(r), HasSubstr("Success: full configuration applied")) << table;
        Json sections = root->getObject("RSCS");
        ASSERT_TRUE(sections);
        for (const auto& member : *sections) {
            const std::string rkng = Tag(sections->getObject(member.first), "RKNG");
            EXPECT_TRUE(rkng == "<none>" || rkng.rfind("success", 0) == 0) << member.first << ": " << rkng << "\n"
                                                                            << table;
        }
        Json media = Node(root, {"mediacatalogdesc", "medialist"});
        ASSERT_TRUE(media && media->getObject("RSCS"));
        for (const auto& member : *media->getObject("RSCS")) {
            const std::string rkng = Tag(media->getObject("RSCS")->getObject(member.first), "RKNG");
            EXPECT_NE(rkng.rfind("failed", 0), 0u) << member.first << " " << rkng;
        }
    }

    OmbrixHarness h;
    const std::string serverA = "127.0.0.101";
    const std::string serverB = "127.0.0.102";
    std::string packageA = h.dir.file("A.zip");
    std::string packageB = h.dir.file("B.zip");
    std::string summary = h.dir.file("summary.zip");
};

TEST_F(OmbrixClone, FactoryServerBecomesACopyOfTheConfiguredOne)
{
    Retrieve(serverA, packageA);
    kvt_test::RunResult r = Apply(serverB, packageA, summary);
    ExpectAllApplied(summary, r);

    // The servers differ only in what belongs to one machine (the comparison
    // leaves out serials, ids, the default logical printer and job defaults)
    // and in what no apply carries: the model's factory settings, the
    // RGB-source associations (the colour rows carry the output and
    // simulation ones), a separation's MODE (read, not passed on) and the date
    // of measurement data (only DESC, COMMENTS, RECPAPER and PRODCODE go over).
    const std::regex carriedByNoApply(R"(^colour/properties/(SYSTEM\.SETTINGS\.FACTORY\.|)"
                                      R"(SYSTEM\.ARCH\.APP\.ICCM\.RGBSOURCE\.ASSOC\.|DATANAME\.MEAS\.[^:]*:.*\.DATE:)|)"
                                      R"(^colour/spot/separations/SEP[0-9]+/MODE:)");
    kvt_test::RunResult cmp = kvt_test::RunProcess(PRINTSIM_BIN, {"compare", serverA, serverB});
    std::istringstream lines(cmp.out);
    int explained = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, carriedByNoApply)) {
            ++explained;
        } else if (line.find("difference(s)") == std::string::npos && line != "equal") {
            ADD_FAILURE() << "A and B differ: " << line;
        }
    }
    EXPECT_EQ(explained, 6) << cmp.out;

    // B's own package is A's, ids translated, but for the same things no apply
    // carries, and a profile's NAME (the install names it by its description).
    Retrieve(serverB, packageB);
    const std::regex uncarried(R"(^/colorproperties/(SYSTEM\.SETTINGS\.FACTORY\.|SYSTEM\.ARCH\.APP\.ICCM\.RGBSOURCE\.ASSOC\.|)"
                               R"(SPOT\.MULTICOLORMAP\.SEPARATIONS\.[^.]+\.MODE#|DATANAME\.MEAS\..*\.DATE#|ICC\..*\.NAME#))");
    auto carried = [&](const std::string& zip) {
        kvt_test::Flat all = kvt_test::NormalisedPackage(zip), kept;
        for (const auto& kv : all) {
            if (std::regex_search(kv.first, uncarried)) {
                continue;
            }
            std::string value = kv.second;
            if (kv.first.rfind("/profilesdesc/", 0) == 0) {
                value = std::regex_replace(value, std::regex(R"("NAME":"[^"]*",?)"), "");
            }
            kept[kv.first] = value;
        }
        return kept;
    };
    EXPECT_EQ(kvt_test::FlatDifferences(carried(packageA), carried(packageB)), "");
}

TEST_F(OmbrixClone, SecondApplyChangesNothing)
{
    Retrieve(serverA, packageA);
    Apply(serverB, packageA, summary);
    const std::string before = OmbrixHarness::PrintSim({"show", serverB}).out;
    const std::size_t journalBefore = OmbrixHarness::SimJournal(serverB).size();

    const std::string again = h.dir.file("again.zip");
    kvt_test::RunResult r = Apply(serverB, packageA, again);
    ExpectAllApplied(again, r);
    // What every apply does: trays are assigned without a comparison, the
    // colour settings are backed up, reset to the factory's and written back
    // (values become colour defaults on the way), separation maps are sent,
    // hidden logical printers are shown for the session.
    const std::set<std::string> always = {"PCAT_assignTrayInTable", "ostrel_COLR_setProperty",
                                          "ostrel_CLDF_setCurrentKey_setDefaultValue",
                                          "ostrel_SPOT_updateMultiColorMapping", "LP_enableHiddenLogicalPrinters"};
    std::vector<std::string> changes;
    for (const auto& fn : kvt_test::ChangingCalls(serverB, journalBefore)) {
        if (!always.count(fn)) {
            changes.push_back(fn);
        }
    }
    EXPECT_EQ(changes, std::vector<std::string>{});
    EXPECT_EQ(OmbrixHarness::PrintSim({"show", serverB}).out, before);
    // Items found equal, none applied anew.
    const std::string table = OmbrixHarness::PrintSim({"summary", again}).out;
    for (const char* section : {"presets", "logicalprinters", "mediaassociations"}) {
        // items, applied, equal
        EXPECT_TRUE(std::regex_search(table, std::regex(std::string("\n") + section + " +[1-9]\\d* +0 +[1-9]"))) << table;
    }
}

TEST_F(OmbrixClone, ApplyOfADamagedPackageLeavesNothingBehind)
{
    Retrieve(serverA, packageA);
    // The package cut short in the middle: its manifest (the last entry) is lost.
    const std::string bytes = kvt_test::ReadFile(packageA);
    const std::string damaged = h.dir.file("damaged.zip");
    kvt_test::WriteFile(damaged, bytes.substr(0, bytes.size() / 2));
    const std::string before = OmbrixHarness::PrintSim({"show", serverB}).out;
    kvt_test::RunResult r = Apply(serverB, damaged, summary);
    // Noticed before anything is asked of the server, and the file is named.
    EXPECT_THAT(Output(r), HasSubstr("the sync package " + damaged + " is cut short"));
    EXPECT_THAT(Output(r), HasSubstr("Failure: unable to apply the full configuration"));
    EXPECT_EQ(OmbrixHarness::PrintSim({"show", serverB}).out, before);
}

} // namespace
