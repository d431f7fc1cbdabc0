// Item paths and selections, manifest files, tags of a given manifest,
// culling by selection, and the names of package entries.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using reader_test::StatusLines;
using reader_test::TextMap;

Poco::Dynamic::Var parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text);
}

std::string condense(const Poco::Dynamic::Var& v)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(v, out);
    return out.str();
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::stringstream out;
    Poco::Zip::Compress zip(out, true);
    for (const auto& e : entries) {
        std::istringstream data(e.second);
        zip.addFile(data, Poco::DateTime(), Poco::Path(e.first, Poco::Path::PATH_UNIX));
    }
    zip.close();
    return out.str();
}

TEST(ItemPaths, LookupSettingNormalisesAndWantsExactlyTrue)
{
    const TextMap selection{{"/", "false"}, {"/presets/a", "true"}, {"/presets/b", "TRUE"}, {"/presets/c", "yes"}};
    struct Case {
        const char* path;
        bool def;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", true, false},               // empty path is the root
        {" / presets / a /", false, true},
        {"//presets//a", false, true},
        {"presets/b", true, false},
        {"/presets/c", true, false},
        {"/presets/d", true, true},      // absent: the caller's default
        {"/presets/d", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVelmarSync::LookupSetting(selection, c.path, c.def), c.expected) << c.path;
    EXPECT_EQ(CVelmarSync::ChildPath("/", "presets"), "/presets");
    EXPECT_EQ(CVelmarSync::ChildPath("/presets", "a"), "/presets/a");
}

TEST(PackageEntries, NamesNeverLeaveTheirFolders)
{
    struct Case {
        const char* itemPath;
        const char* name;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"/presets/a", "presets/a"},
        {"\\/presets/a b.tpl", "presets/a b.tpl"},  // leading separators are dropped
        {"/presets/../../etc/passwd", ""},
        {"/presets/..", ""},
        {"/presets/./a", ""},
        {"/presets//etc/passwd", ""},               // an item named "/etc/passwd"
        {"/presets/a\\..\\b", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        std::string name = "stale";
        EXPECT_EQ(CVelmarSync::PackageEntryName(c.itemPath, &name), *c.name != 0) << c.itemPath;
        EXPECT_EQ(name, c.name) << c.itemPath;
    }
}

TEST(ManifestFile, WrittenManifestReadsBackWithItsStatusLines)
{
    StatusLines iface;
    const Poco::Dynamic::Var manifest = parse(R"({"DESC":"full manifest","RSCS":{"presets":{"DATA":"x"}}})");
    std::stringstream file;
    ASSERT_TRUE(CVelmarSync::WriteManifest(&iface, "debugging", file, manifest));
    EXPECT_TRUE(iface.lines.empty());
    Poco::Dynamic::Var back;
    ASSERT_TRUE(CVelmarSync::ReadManifest(&iface, "debugging", file, &back));
    EXPECT_EQ(condense(back), condense(manifest));
    ASSERT_EQ(iface.lines.size(), 2u);
    EXPECT_EQ(iface.lines[0].rfind("debugging|Configuration size: ", 0), 0u);
    EXPECT_EQ(iface.lines[1], "debugging|Readmanifest: Extracting manifest...|");

    std::stringstream none;
    EXPECT_FALSE(CVelmarSync::WriteManifest(nullptr, "debugging", none, manifest));
    EXPECT_TRUE(none.str().empty());
}

TEST(ManifestFile, ArchivesWithoutAUsableManifest)
{
    StatusLines iface;
    std::stringstream missing(zipOf({{"other", "{}"}}));
    Poco::Dynamic::Var out("untouched");
    EXPECT_FALSE(CVelmarSync::ReadManifest(&iface, "d", missing, &out));
    ASSERT_EQ(iface.lines.size(), 3u);
    EXPECT_EQ(iface.lines[2], "d|Unable to extract manifest!|");

    // Not JSON: true, the output left alone for the caller to judge.
    std::stringstream bad(zipOf({{"manifest", "{not json"}}));
    EXPECT_TRUE(CVelmarSync::ReadManifest(&iface, "d", bad, &out));
    EXPECT_EQ(out.toString(), "untouched");

    // Not a zip: the archive reader throws or finds no manifest, never a success.
    std::stringstream notZip("plain text");
    bool read = false;
    try {
        read = CVelmarSync::ReadManifest(&iface, "d", notZip, &out);
    } catch (const Poco::Exception&) {
    }
    EXPECT_FALSE(read);
}

TEST(GivenManifest, RetrieveTagsCollectsFirstValuesAndRefusesNonObjects)
{
    TextMap tags;
    const auto manifest =
        parse(R"({"SLCT":"false","RSCS":{"presets":{"SLCT":true,"RSCS":{"a":{"DESC":"x"}}},"lp":{}}})");
    EXPECT_TRUE(CVelmarSync::RetrieveTags(manifest, "/", "SLCT", &tags));
    EXPECT_EQ(tags, (TextMap{{"/", "false"}, {"/presets", "true"}}));

    TextMap nodes;
    CVelmarSync::RetrieveNodeList(manifest, "/", "n", &nodes);
    EXPECT_EQ(nodes, (TextMap{{"/", "n"}, {"/presets", "n"}, {"/presets/a", "n"}}));

    for (const char* bad : {R"({"RSCS":{"presets":"x"}})", R"({"RSCS":[1]})", "[1]"}) {
        TextMap partial;
        EXPECT_THROW(CVelmarSync::RetrieveTags(parse(bad), "/", "SLCT", &partial), Poco::NullPointerException)
            << bad;
    }
}

TEST(Culling, UnselectedNodesLoseTheirTagsAndEmptySiblingsGo)
{
    {
        Poco::Dynamic::Var m = parse(
            R"({"DESC":"r","RSCS":{"presets":{"DESC":"p","RSCS":{"a":{"DATA":"1"}}},"logicalprinters":{"DESC":"l"}}})");
        EXPECT_TRUE(CVelmarSync::CullManifest(m, "/", {{"/presets", "false"}}, true));
        EXPECT_EQ(condense(m), R"({"DESC":"r","RSCS":{"logicalprinters":{"DESC":"l"}}})");
    }
    {
        Poco::Dynamic::Var m = parse(
            R"({"DESC":"r","RSCS":{"presets":{"DESC":"p","RSCS":{"a":{"DATA":"1"},"b":{"DATA":"2"}}}}})");
        EXPECT_TRUE(CVelmarSync::CullManifest(m, "/", {{"/", "false"}, {"/presets/a", "true"}}, true));
        EXPECT_EQ(condense(m), R"({"RSCS":{"presets":{"RSCS":{"a":{"DATA":"1"}}}}})");
    }
}

// A section (or any node) whose items are all deselected is not applied at
// all: its tags do not keep it, else its handler would run without items and
// empty the server's section (trays cleared, for one).
TEST(Culling, NodeWhoseItemsAreAllDeselectedGoesWhateverItsTags)
{
    const std::string trays = R"("trayassociations":{"DESC":"t","RKNG":"success:trays retrieved",)"
                              R"("RSCS":{"1":{"DATA":"6"},"2":{"DATA":"13"}}})";
    const std::string presets =
        R"("presets":{"DESC":"p","RKNG":"success:presets retrieved","RSCS":{"a":{"DATA":"1"}}})";
    const std::string manifest = R"({"DESC":"r","RSCS":{)" + presets + "," + trays + "}}";
    struct Case {
        const char* name;
        CVelmarSync::SelectionMap selection;
        bool kept;
        const char* culled; // after flattening
    };
    const Case cases[] = {
        {"every tray deselected", {{"/trayassociations/1", "false"}, {"/trayassociations/2", "false"}}, true,
         R"({"presets":{"a":"1"}})"},
        {"one tray deselected", {{"/trayassociations/1", "false"}}, true,
         R"({"presets":{"a":"1"},"trayassociations":{"2":"13"}})"},
        {"every item of every section deselected",
         {{"/presets/a", "false"}, {"/trayassociations/1", "false"}, {"/trayassociations/2", "false"}}, false, "{}"},
        {"section deselected, its items one by one too",
         {{"/trayassociations", "false"}, {"/trayassociations/1", "false"}}, true, R"({"presets":{"a":"1"}})"},
    };
    for (const Case& c : cases) {
        Poco::Dynamic::Var m = parse(manifest);
        EXPECT_EQ(CVelmarSync::CullManifest(m, "/", c.selection, true), c.kept) << c.name;
        kvt_common::OstrelSession::FlattenManifest(m);
        EXPECT_EQ(condense(m), c.culled) << c.name;
    }
    {
        // Deselected items deeper down: an item whose parts are all deselected goes, and with it its section.
        Poco::Dynamic::Var m = parse(R"({"DESC":"r","RSCS":{"colorproperties":{"RKNG":"success","RSCS":)"
                                     R"({"ICC":{"RSCS":{"x":{"DATA":"1"},"y":{"DATA":"2"}}}}},)" + presets + "}}");
        EXPECT_TRUE(CVelmarSync::CullManifest(m, "/", {{"/colorproperties/ICC/x", "false"},
                                                       {"/colorproperties/ICC/y", "false"}},
                                              true));
        EXPECT_EQ(condense(m), R"({"DESC":"r","RSCS":{)" + presets + "}}");
    }
    {
        // A section the package carries without items is no deselection: it stays, and is applied as it is.
        Poco::Dynamic::Var m = parse(R"({"RSCS":{"trayassociations":{"DESC":"t","RSCS":{"1":{}}},)" + presets + "}}");
        EXPECT_TRUE(CVelmarSync::CullManifest(m, "/", {{"/presets/a", "true"}}, true));
        kvt_common::OstrelSession::FlattenManifest(m);
        EXPECT_EQ(condense(m), R"({"presets":{"a":"1"},"trayassociations":{}})");
    }
}

} // namespace
