// The retrieval driver against seeded simulated servers: which entries run,
// the manifest it assembles, exclusion by selection, expired sessions and
// runs that cannot start.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using reader_test::ReaderRun;
using reader_test::TextMap;

std::vector<std::string> sectionLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("debugging|retrieving ", 0) == 0)
            out.push_back(l.substr(21, l.find("...") - 21));
    return out;
}

Poco::JSON::Object::Ptr node(Poco::JSON::Object::Ptr n, const std::string& section)
{
    if (!n || !n->has("RSCS"))
        return nullptr;
    return n->getObject("RSCS")->getObject(section);
}

struct Driver : ReaderRun {
    Driver()
    {
        config->setString("VUPath", TROVANE_MODULE);
        printsim::FixtureSpec fixture;
        fixture.address = address;
        printsim::seedUpdates(session_test::server(address), fixture);
        EXPECT_TRUE(CVelmarSync::GetVelmarFeatures(session, &features, nullptr));
    }
    bool inventory()
    {
        return engine.RetrieveManifest(&status, "debugging", session, selection, "V1", features, nullptr, &manifest,
                                       &error);
    }
    Poco::JSON::Object::Ptr root() const { return CVelmarSync::Extract<Poco::JSON::Object::Ptr>(manifest); }
    int32_t features = 0;
    Poco::Dynamic::Var manifest;
    std::string error;
};

TEST(RetrieveManifest, InventoryRunsTheInventoryEntriesOnly)
{
    Driver d;
    ASSERT_TRUE(d.inventory()) << d.error;
    EXPECT_EQ(d.status.lines.front(), "debugging|Retrieving sync configuration...|");
    // Full colour server: catalog exportable, so entry 15 stands for the catalog.
    EXPECT_EQ(sectionLines(d.status.lines),
              (std::vector<std::string>{"patchlog", "presets", "logicalprinters", "colorproperties",
                                        "trayassociations", "mediaassociations", "profilesdesc",
                                        "mediacatalogdesc"}));
    Poco::JSON::Object::Ptr root = d.root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getValue<std::string>("DESC"), "inventory manifest");
    EXPECT_EQ(root->getValue<std::string>("VRSN"), "V1");
    EXPECT_EQ(root->getValue<std::string>("RKNG"), "success: manifest retrieved");
    EXPECT_EQ(node(root, "patchlog")->getValue<std::string>("IMFL"), "true");
    EXPECT_FALSE(node(root, "mediacatalogdesc")->has("IMFL"));
    // Entry 1 did not run, yet its section carries its IMFL tag and nothing else.
    ASSERT_TRUE(node(root, "velmarinfo"));
    EXPECT_EQ(node(root, "velmarinfo")->size(), 1u);
    EXPECT_EQ(node(root, "velmarinfo")->getValue<std::string>("IMFL"), "true");
    EXPECT_TRUE(session_test::journal(d.address, "ostrel_CLDF_openSession").empty());
}

TEST(RetrieveManifest, DeselectedEmptySectionsLeaveNoTrace)
{
    Driver d;
    d.selection = {{"/patchlog", "false"}, {"/presets", "false"}};
    d.inventory();
    EXPECT_FALSE(node(d.root(), "patchlog"));
    EXPECT_FALSE(node(d.root(), "presets"));
    EXPECT_TRUE(node(d.root(), "logicalprinters"));
}

TEST(RetrieveManifest, ExpiredSessionIsReckonedForEverySectionThatRuns)
{
    Driver d;
    d.faults("INIT_handleIsValid");
    d.inventory();
    for (const char* section : {"patchlog", "presets", "logicalprinters"}) {
        Poco::JSON::Object::Ptr n = node(d.root(), section);
        ASSERT_TRUE(n) << section;
        EXPECT_EQ(n->getValue<std::string>("RKNG"), "failed:Session expired") << section;
    }
}

TEST(RetrieveManifest, WithoutInterfaceNothingRunsButThePackageStillGetsItsManifest)
{
    Driver d;
    std::stringstream package;
    std::string error;
    Poco::Dynamic::Var manifest("untouched");
    EXPECT_FALSE(d.engine.RetrieveManifest(nullptr, "debugging", d.session, {}, "V1", d.features, &package,
                                           &manifest, &error));
    EXPECT_EQ(error, "not all items retrieved");
    EXPECT_EQ(manifest.toString(), "untouched");
    // The package is a zip whose only entry is the manifest as it stood.
    std::string text = package.str();
    EXPECT_NE(text.find("manifest"), std::string::npos);
    EXPECT_THROW(d.engine.RetrieveManifest(nullptr, "d", nullptr, {}, "V", 0, nullptr, nullptr, nullptr),
                 Poco::NullPointerException);
}

TEST(RetrieveManifest, FullPackageWithoutColourProfilesNeverOpensColourDefaults)
{
    Driver d;
    std::string text, error;
    const int32_t mask = d.features & ~CVelmarSync::kICCProfiles;
    std::stringstream out;
    d.engine.RetrieveFullConfguration(&d.status, "debugging", d.session, {}, "V1", mask, out, &text, &error);
    EXPECT_TRUE(session_test::journal(d.address, "ostrel_CLDF_openSession").empty());
    auto root = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(root->getValue<std::string>("DESC"), "full manifest");
    EXPECT_FALSE(node(root, "profilesdesc"));
    EXPECT_FALSE(node(root, "mediaassociations"));
    EXPECT_EQ(node(root, "velmarinfo")->getValue<std::string>("IMFL"), "true");
}

} // namespace
