// Ombrix applying a package retrieved from one simulated server to another:
// the summary manifest, packages it cannot read, and the resume of an apply
// that a restart cut short (no idle wait, earlier rows skipped, copy deleted,
// session cleared).
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"
#include "tests/support/ZipBytes.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kvt_test::Output;

using kvt_test::EntryBytes;
using kvt_test::Json;
using kvt_test::Manifest;
using kvt_test::Node;
using kvt_test::Tag;
using kvt_test::OmbrixHarness;
using kvt_test::RunProcess;
using ::testing::HasSubstr;
using ::testing::Not;

class OmbrixApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        h.config["VUPath"] = TROVANE_PATH;
        h.config["Version"] = "KXR-test";
        OmbrixHarness::CreateServer("colour", serverA);
        OmbrixHarness::CreateServer("colour2", serverB);
    }
    void Retrieve()
    {
        kvt_test::RunResult r = h.Run({serverA, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        ASSERT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
    }
    std::string ShowB() const { return OmbrixHarness::PrintSim({"show", serverB}).out; }
    // Saved sessions left in the database (an empty object counts as none).
    std::vector<std::string> SavedSessions() const
    {
        return h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate NOT IN ('', '{}')");
    }
    // Files in the program's work folder (package copies, updater work).
    std::vector<std::string> WorkFiles() const
    {
        std::vector<std::string> names;
        if (Poco::File(h.workFolder()).exists()) {
            Poco::File(h.workFolder()).list(names);
        }
        return names;
    }

    void SaveSession(const std::string& section, const std::string& resumed);

    OmbrixHarness h;
    const std::string serverA = "127.0.0.51";
    const std::string serverB = "127.0.0.52";
    std::string package = h.dir.file("pkg.zip");
    std::string summary = h.dir.file("summary.zip");
    std::string copy = h.workFolder() + "/pkg-copy";
};

TEST_F(OmbrixApply, RetrievedPackageAppliesToAnotherServerWithASummaryManifest)
{
    Retrieve();
    const Poco::Timestamp start;
    kvt_test::RunResult r =
        h.Run({serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    // The server had no events: idle after the idle span of 15 s.
    EXPECT_THAT(Output(r), HasSubstr("Velmar become idle after"));
    EXPECT_GE(start.elapsed(), Poco::Timestamp::TimeDiff(15) * 1000000);
    EXPECT_THAT(Output(r), HasSubstr("Finished: exiting program"));

    Json root = Manifest(summary);
    EXPECT_EQ(Tag(root, "DESC"), "summary manifest");
    EXPECT_EQ(Tag(root, "VRSN"), "KXR-test");
    // Every section of the package is in the summary with its data; each row reports.
    for (const char* section : {"presets", "logicalprinters", "profilesdesc", "mediacatalogdesc",
                                "trayassociations", "mediaassociations", "colorproperties", "patchlog"}) {
        EXPECT_NE(Tag(Node(root, {section}), "RKNG"), "<none>") << section;
    }
    EXPECT_TRUE(Node(root, {"velmarinfo", "servername"}));
    EXPECT_EQ(Tag(Node(root, {"logicalprinters"}), "RKNG"), "success:logical printers applied");
    EXPECT_EQ(Tag(Node(root, {"patchlog"}), "RKNG"), "success:patches applied");
    // B (colour2) has no job presets and no tray associations.
    EXPECT_EQ(Tag(Node(root, {"presets"}), "RKNG"), "failed:unsupported on device");
    EXPECT_EQ(Tag(Node(root, {"trayassociations"}), "RKNG"), "failed:unsupported on device");
    EXPECT_EQ(Tag(root, "RKNG"), "failed:not all items applied");
    EXPECT_THAT(Output(r), HasSubstr("Warning: unable to apply all items in the configuration"));

    // The run's session and package copy are gone once it ends.
    EXPECT_TRUE(SavedSessions().empty());
    EXPECT_TRUE(WorkFiles().empty());
    OmbrixHarness::ExpectCleanUnload(serverB);
}

enum class Shape { Missing, Bytes, Zip, CutZip };

struct Malformed {
    const char* name;
    Shape shape;
    std::vector<std::pair<std::string, std::string>> entries; // a zip's; Bytes: the first entry's text
    std::vector<const char*> reported;                        // on "/", in this order
    const char* named;                                        // the line that names the package ("" none)
};

class OmbrixApplyMalformed : public OmbrixApply, public ::testing::WithParamInterface<Malformed> {
};

TEST_P(OmbrixApplyMalformed, IsReportedAndLeavesTheServerUntouched)
{
    const Malformed& c = GetParam();
    if (c.shape == Shape::Bytes) {
        kvt_test::WriteFile(package, c.entries.at(0).second);
    } else if (c.shape != Shape::Missing) {
        const std::string zip = kvt_test::MakeZip(c.entries);
        // Cut inside the last entry, the manifest.
        kvt_test::WriteFile(package, c.shape == Shape::CutZip ? zip.substr(0, zip.size() - 1000) : zip);
    }
    const std::string before = ShowB();
    const Poco::Timestamp start;
    kvt_test::RunResult r =
        h.Run({serverB, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    std::size_t at = 0;
    for (const char* message : c.reported) {
        at = Output(r).find(Poco::format("ApplyFullConfguration:%s (/)", std::string(message)), at);
        EXPECT_NE(at, std::string::npos) << message << Output(r);
    }
    if (*c.named) {
        // Refused before the idle wait, with the file named.
        EXPECT_THAT(Output(r), HasSubstr("the sync package " + package + " " + c.named));
        EXPECT_THAT(Output(r), Not(HasSubstr("become idle")));
        EXPECT_LT(start.elapsed(), Poco::Timestamp::TimeDiff(10) * 1000000);
    }
    // No summary exists: the result file says so, and the line gives the real cause.
    EXPECT_THAT(Output(r), HasSubstr("Failure: unable to apply the full configuration"));
    EXPECT_THAT(Output(r), Not(HasSubstr("unable to write manifest")));
    EXPECT_THAT(Output(r), Not(HasSubstr("unable to read input stream")));
    EXPECT_EQ(kvt_test::EntryBytes(summary, "manifest"), "null");
    EXPECT_EQ(ShowB(), before);
    EXPECT_TRUE(SavedSessions().empty());
    EXPECT_TRUE(WorkFiles().empty());
    OmbrixHarness::ExpectCleanUnload(serverB);
}

const std::string kRandom = [] {
    std::string bytes(4000, '\0');
    unsigned seed = 7;
    for (char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 16);
    }
    return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Packages, OmbrixApplyMalformed,
    ::testing::Values(
        Malformed{"Missing", Shape::Missing, {}, {"unable to read sync package"}, "cannot be read"},
        Malformed{"NotAZip", Shape::Bytes, {{"", "PK\x03\x04 this is no zip archive"}},
                  {"unable to unzip sync package"}, "is no zip archive"},
        Malformed{"CutShort", Shape::CutZip, {{"presets/Colour Proof", kRandom}, {"manifest", "{\"RSCS\": {}}" + std::string(4000, ' ')}},
                  {"unable to unzip sync package"}, "is cut short"},
        Malformed{"NoManifest", Shape::Zip, {{"presets/Colour Proof", "x"}},
                  {"Unable to extract manifest!", "malformed manifest"}, "holds no manifest"},
        // Only the manifest's reading tells, once the server is idle.
        Malformed{"ManifestNoJSON", Shape::Zip, {{"manifest", "{\"RSCS\": {\"presets\""}}, {"malformed manifest"}, ""}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// What an apply cut short by a restart leaves for B: the package copy and
// the session, resuming at the section named; its summary goes to resumed.
void OmbrixApply::SaveSession(const std::string& section, const std::string& resumed)
{
    // A first run against B stores its printer row.
    ASSERT_EQ(h.Run({serverB, "--ImportManifestPath=" + h.dir.file("inv.zip")}).exitCode, 0);
    const std::vector<std::string> serials =
        h.Sql("SELECT serial FROM VelmarPrinterInformation WHERE host = '" + serverB + "'");
    ASSERT_EQ(serials.size(), 1u);
    Poco::File(h.workFolder()).createDirectories();
    ::chmod(h.workFolder().c_str(), 0700);
    kvt_test::WriteFile(copy, kvt_test::ReadFile(package));
    const std::string session =
        R"({"application":"Ombrix","ExportManifestPath":")" + resumed + R"(","directiveid":"debugging",)" +
        R"("features":64,"sectionname":")" + section + R"(","syncfile":")" + copy + R"(",)" +
        R"("reckoning":{"/presets":"success:applied before the restart"},"worklist":{}})";
    h.Sql("UPDATE VelmarPrinterInformation SET syncstate = '" + session + "' WHERE serial = '" + serials[0] + "'");
    ASSERT_EQ(SavedSessions().size(), 1u);
}

TEST_F(OmbrixApply, SavedSessionResumesWithoutWaitingAndIsClearedAfterwards)
{
    Retrieve();
    const std::string resumed = h.dir.file("resumed.zip");
    SaveSession("patchlog", resumed);

    // Any operation will do: the resume comes first.
    const Poco::Timestamp start;
    kvt_test::RunResult r = h.Run({serverB, "--ImportManifestPath=" + h.dir.file("inv2.zip")});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), Not(HasSubstr("become idle")));
    EXPECT_LT(start.elapsed(), Poco::Timestamp::TimeDiff(10) * 1000000);
    // A session saved without its package's name and start is announced all the same.
    EXPECT_THAT(Output(r), HasSubstr("Resuming the interrupted apply of a package not named begun at a time not "
                                     "recorded"));

    Json root = Manifest(resumed);
    EXPECT_EQ(Tag(root, "DESC"), "summary manifest");
    // The saved result stays; rows before the point did not run; the resumed
    // row is reached (patches: not in the saved mask).
    EXPECT_EQ(Tag(Node(root, {"presets"}), "RKNG"), "success:applied before the restart");
    for (const char* skipped : {"logicalprinters", "profilesdesc", "mediacatalogdesc", "mediaassociations",
                                "colorproperties"}) {
        EXPECT_EQ(Tag(Node(root, {skipped}), "RKNG"), "<none>") << skipped;
    }
    EXPECT_EQ(Tag(Node(root, {"patchlog"}), "RKNG"), "failed:unsupported on device");
    EXPECT_THAT(Output(r), HasSubstr("Warning: unable to resume and apply all items in the configuration"));
    EXPECT_EQ(OmbrixHarness::CallCount(serverB, "PCAT_import"), 0);
    EXPECT_EQ(OmbrixHarness::CallCount(serverB, "LP_create"), 0);

    EXPECT_FALSE(Poco::File(copy).exists());
    EXPECT_TRUE(SavedSessions().empty());
    OmbrixHarness::ExpectCleanUnload(serverB);
}

TEST_F(OmbrixApply, SavedSessionThatCannotBeResumedIsAFailureAndAppliesNothing)
{
    Retrieve();
    const std::string before = ShowB();
    // Only the patch section can be resumed.
    for (const char* section : {"colorproperties", "presets", "nosuchsection"}) {
        SCOPED_TRACE(section);
        const std::string resumed = h.dir.file(std::string(section) + ".zip");
        SaveSession(section, resumed);
        kvt_test::RunResult r = h.Run({serverB, "--ImportManifestPath=" + h.dir.file("inv2.zip")});
        ASSERT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), Not(HasSubstr("Success: full configuration applied")));
        EXPECT_THAT(Output(r), HasSubstr("unable to resume and apply all items in the configuration"));
        Json root = Manifest(resumed);
        EXPECT_EQ(Tag(root, "RKNG"), "failed:unknown 'sectionname' in sync state");
        EXPECT_EQ(Tag(Node(root, {"patchlog"}), "RKNG"), "<none>") << "no row ran";
        EXPECT_EQ(ShowB(), before);
        EXPECT_FALSE(Poco::File(copy).exists());
        EXPECT_TRUE(SavedSessions().empty());
    }
}

} // namespace
