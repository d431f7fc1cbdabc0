// Ombrix applying one server's paper catalog and trays to another: after a
// replacing apply the target's catalog by name and its trays equal the
// source's, applying again deletes and imports nothing, and the replace modes
// "TRUE" and "all" keep or take the target's own media as the merge and the
// deletion say. Every apply waits for the server's 15 s of idleness.
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvt_test::Output;

using kvt_test::Json;
using kvt_test::Manifest;
using kvt_test::Node;
using kvt_test::OmbrixHarness;
using kvt_test::Tag;
using ::testing::HasSubstr;
using ::testing::Not;

std::string DocumentPath(const std::string& address, const std::string& document)
{
    return std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address + "/" + document;
}

// Changes a document of a server in place (no program runs meanwhile).
void EditDocument(const std::string& address, const std::string& document, const std::function<void(Json&)>& edit)
{
    Json doc;
    {
        Poco::FileInputStream in(DocumentPath(address, document));
        doc = Poco::JSON::Parser().parse(in).extract<Json>();
    }
    edit(doc);
    Poco::FileOutputStream out(DocumentPath(address, document));
    doc->stringify(out);
}

// A new medium of the server (ids above the colour fixture's 30).
void AddMedium(const std::string& address, int mid, const std::string& name, const std::string& dimension)
{
    std::ostringstream doc;
    doc << R"({"mid": )" << mid << R"(, "use": 0, "values": {"DescriptiveName": ")" << name << "\"";
    if (!dimension.empty())
        doc << R"(, "Dimension": ")" << dimension << "\"";
    doc << R"(, "MediaType": "Plain", "MediaWeight": "120", "LockingLevel": "0", "Publish": "yes"}})";
    kvt_test::WriteFile(DocumentPath(address, "catalog/media/" + std::to_string(mid) + ".json"), doc.str());
    EditDocument(address, "catalog/catalog.json", [&](Json& catalog) { catalog->set("nextMid", mid + 1); });
}

// printsim's differences of the two servers' paper catalogs (media by name, trays).
std::vector<std::string> CatalogDifferences(const std::string& a, const std::string& b)
{
    kvt_test::RunResult r = kvt_test::RunProcess(PRINTSIM_BIN, {"compare", a, b});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 8, "catalog/") == 0)
            lines.push_back(line);
    return lines;
}

class OmbrixApplyCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef TROVANE_PATH
        h.config["VUPath"] = TROVANE_PATH;
#endif
        h.config["Version"] = "KXR-test";
        OmbrixHarness::CreateServer("colour", serverA);
        // B: a colour server whose catalog and trays differ from A's.
        OmbrixHarness::CreateServer("colour", serverB);
        EditDocument(serverB, "catalog/media/5.json", [](Json& doc) {
            doc->getObject("values")->set("MediaWeight", std::string("85"));
        });
        Poco::File(DocumentPath(serverB, "catalog/media/19.json")).remove();
        AddMedium(serverB, 31, "Kraft", "210x297");
        EditDocument(serverB, "catalog/catalog.json", [](Json& catalog) {
            Poco::JSON::Array::Ptr trays = catalog->getArray("trays");
            trays->getObject(2)->set("mid", 16); // tray 3: Transparency instead of Cardstock A4
            trays->getObject(3)->set("mid", 6);  // tray 4: Bond instead of nothing
        });
        kvt_test::RunResult r = h.Run({serverA, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
    }
    kvt_test::RunResult Apply(const std::string& replaceMode)
    {
        std::vector<std::string> args{serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary};
        if (!replaceMode.empty())
            args.push_back("--ReplaceMediaCatalog=" + replaceMode);
        kvt_test::RunResult r = h.Run(args);
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        return r;
    }
    // The status lines the runs wrote so far (the file grows from run to run).
    std::string StatusLines() const
    {
        const std::string path = h.dir.file("status.jsonl");
        return Poco::File(path).exists() ? kvt_test::ReadFile(path) : std::string();
    }
    std::vector<std::string> NamesOnB() const
    {
        std::vector<std::string> names;
        std::vector<std::string> files;
        Poco::File(DocumentPath(serverB, "catalog/media")).list(files);
        for (const auto& file : files) {
            Poco::FileInputStream in(DocumentPath(serverB, "catalog/media/" + file));
            Json doc = Poco::JSON::Parser().parse(in).extract<Json>();
            names.push_back(doc->getObject("values")->optValue<std::string>("DescriptiveName", ""));
        }
        return names;
    }

    OmbrixHarness h;
    const std::string serverA = "127.0.0.81";
    const std::string serverB = "127.0.0.82";
    std::string package = h.dir.file("pkg.zip");
    std::string summary = h.dir.file("summary.zip");
};

TEST_F(OmbrixApplyCatalog, ReplacingApplyMakesCatalogAndTraysEqualAndAgainChangesNothing)
{
    ASSERT_FALSE(CatalogDifferences(serverA, serverB).empty());
    Apply("true");
    EXPECT_EQ(CatalogDifferences(serverA, serverB), std::vector<std::string>{});
    Json root = Manifest(summary);
    EXPECT_EQ(Tag(Node(root, {"trayassociations"}), "RKNG"), "success:tray association applied");
    // A's templates, which B holds as they are, only warn; everything else arrived.
    EXPECT_THAT(Tag(Node(root, {"mediacatalogdesc"}), "RKNG"), ::testing::StartsWith("success:"));
    EXPECT_THAT(StatusLines(), HasSubstr("warning:media locked, but matches update"));
    EXPECT_THAT(StatusLines(), HasSubstr("success:media updated"));
    const int deletes = OmbrixHarness::CallCount(serverB, "PCAT_deleteRow");
    const int imports = OmbrixHarness::CallCount(serverB, "PCAT_import");
    EXPECT_GT(deletes, 0);
    EXPECT_GT(imports, 0);
    OmbrixHarness::ExpectCleanUnload(serverB);

    const std::size_t firstRun = StatusLines().size();
    Apply("true");
    EXPECT_EQ(OmbrixHarness::CallCount(serverB, "PCAT_deleteRow"), deletes);
    EXPECT_EQ(OmbrixHarness::CallCount(serverB, "PCAT_import"), imports);
    const std::string secondRun = StatusLines().substr(firstRun);
    EXPECT_THAT(secondRun, HasSubstr("success:media already applied"));
    EXPECT_THAT(secondRun, Not(HasSubstr("media updated")));
    EXPECT_EQ(CatalogDifferences(serverA, serverB), std::vector<std::string>{});
    OmbrixHarness::ExpectCleanUnload(serverB);
}

TEST_F(OmbrixApplyCatalog, ReplaceModesKeepOrTakeTheTargetsOwnMedia)
{
    struct Case {
        const char* mode;
        bool kraftStays;    // B's own medium stays
        bool templateStays; // B's own unlocked template stays
    };
    // "TRUE" is no replace mode: a merge, which keeps what B alone has.
    AddMedium(serverB, 32, "Template Extra", "");
    // In this order: what "TRUE" leaves, "all" takes.
    for (const Case& c : {Case{"TRUE", true, true}, Case{"all", false, false}}) {
        SCOPED_TRACE(c.mode);
        Apply(c.mode);
        const std::vector<std::string> names = NamesOnB();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Kraft"), c.kraftStays ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "Template Extra"), c.templateStays ? 1 : 0);
        // Either way Tab Stock arrived and B's trays hold A's media.
        EXPECT_EQ(std::count(names.begin(), names.end(), "Tab Stock"), 1);
        for (const auto& line : CatalogDifferences(serverA, serverB))
            EXPECT_THAT(line, Not(HasSubstr("catalog/trays")));
    }
}

// Whether a medium may be deleted comes from its row status, however many
// media are replaced: the whole-catalog read's second list is left open by the
// server (the simulator fills it with zeros). B's media in its trays 1-3 are
// kept and say why; every other medium of B is replaced.
TEST(OmbrixApplyCatalogUsage, MediaInTraysOfALongCatalogAreKept)
{
    OmbrixHarness h;
#ifdef TROVANE_PATH
    h.config["VUPath"] = TROVANE_PATH;
#endif
    const std::string serverA = "127.0.0.83", serverB = "127.0.0.84";
    const int media = 40;
    for (const auto& server : {serverA, serverB})
        OmbrixHarness::PrintSim({"create", "colour", server, "--media", std::to_string(media)});
    for (int mid = 1; mid <= media; ++mid)
        EditDocument(serverB, "catalog/media/" + std::to_string(mid) + ".json",
                     [](Json& doc) { doc->getObject("values")->set("MediaWeight", std::string("999")); });
    const std::string package = h.dir.file("pkg.zip");
    ASSERT_EQ(h.Run({serverA, "--ImportPath=" + package}).exitCode, 0);

    kvt_test::RunResult r = h.Run({serverB, "--ExportPath=" + package, "--ExportManifestPath=" + h.dir.file("s.zip")});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    std::set<int> deleted;
    for (const auto& call : OmbrixHarness::SimJournal(serverB))
        if (call->getValue<std::string>("fn") == "PCAT_deleteRow")
            deleted.insert(call->getObject("args")->getValue<int>("mid"));
    for (int mid = 1; mid <= 3; ++mid) {
        EXPECT_EQ(deleted.count(mid), 0u) << "in tray " << mid;
        EXPECT_THAT(Output(r), HasSubstr("media in use by a tray, and differs from update (/mediacatalogdesc/"
                                         "medialist/media" +
                                         std::to_string(mid - 1) + ")"));
    }
    EXPECT_EQ(deleted.size(), std::size_t(media - 3));
}

} // namespace
