// The apply section loop against seeded simulated servers: the rows it
// announces, rows the server cannot take, the lookups it hands on, the
// colour-defaults session around it and the job-defaults row.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ApplyTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using apply_test::ApplyRun;
using ::testing::Contains;
using ::testing::HasSubstr;

std::vector<std::string> applyingLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("debugging|applying ", 0) == 0)
            out.push_back(l.substr(19, l.find("...") - 19));
    return out;
}

Poco::JSON::Object::Ptr manifestOf(const std::vector<std::string>& sections)
{
    Poco::JSON::Object::Ptr m(new Poco::JSON::Object);
    for (const auto& s : sections)
        m->set(s, Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return m;
}

std::string at(const CVelmarSync::ReckoningMap& r, const std::string& path)
{
    auto it = r.find(path);
    return it == r.end() ? "<none>" : it->second;
}

TEST(ApplySettings, ManifestWithoutKnownSectionsAnnouncesEveryRowAndSucceeds)
{
    ApplyRun run;
    session_test::Books books;
    run.manifest = manifestOf({"velmarinfo"});
    EXPECT_TRUE(run.applySettings());
    EXPECT_EQ(applyingLines(run.status.lines),
              (std::vector<std::string>{"presets", "logicalprinters", "jobproperties", "profilesdesc",
                                        "mediacatalogdesc", "mediacatalogdesc", "profilesdesc", "trayassociations",
                                        "mediaassociations", "colorproperties", "patchlog"}));
    EXPECT_TRUE(run.reckoning.empty());
    // The colour-defaults session of a profile-capable server is opened and closed.
    EXPECT_EQ(session_test::journal(run.addressB, "ostrel_CLDF_openSession").size(),
              session_test::journal(run.addressB, "ostrel_CLDF_closeSession").size());
    EXPECT_FALSE(session_test::journal(run.addressB, "ostrel_CLDF_openSession").empty());
    books.expectBalanced();
}

TEST(ApplySettings, RowsTheServerCannotTakeAreReportedAndLowerTheResult)
{
    struct Case {
        const char* name;
        int32_t clear;
        int32_t set;
        const char* section;
        const char* expected;
    };
    const Case cases[] = {
        {"no catalog import", CVelmarSync::kPaperCatalogImport, 0, "mediacatalogdesc",
         "failed:unsupported on device"},
        {"profiles in use", CVelmarSync::kColorProfilesFree, CVelmarSync::kICCProfiles, "profilesdesc",
         "failed:currently in use on device"},
        {"no presets", CVelmarSync::kJobPresets, 0, "presets", "failed:unsupported on device"},
        {"no virtual printers", CVelmarSync::kVirtualPrinters, 0, "logicalprinters", "failed:unsupported on device"},
        {"no trays", CVelmarSync::kTrayAssociations, 0, "trayassociations", "failed:unsupported on device"},
        {"no patches", CVelmarSync::kPatches, 0, "patchlog", "failed:unsupported on device"},
    };
    ApplyRun run;
    for (const Case& c : cases) {
        run.features = (run.features & ~c.clear) | c.set;
        run.prepare();
        run.manifest = manifestOf({c.section});
        EXPECT_FALSE(run.applySettings()) << c.name;
        EXPECT_EQ(at(run.reckoning, std::string("/") + c.section), c.expected) << c.name;
        EXPECT_EQ(at(run.reckoning, "/"), "failed:not all items applied") << c.name;
        run.features = (run.features | c.clear) & ~c.set;
    }
}

TEST(ApplySettings, SectionThatIsNoObjectAndExpiredSessionAreReportedPerSection)
{
    ApplyRun run;
    run.manifest = manifestOf({"presets"});
    run.manifest->set("jobproperties", "text");
    EXPECT_FALSE(run.applySettings());
    EXPECT_EQ(at(run.reckoning, "/jobproperties"), "failed:unable to read settings");

    run.prepare();
    run.manifest = manifestOf({"presets", "jobproperties"});
    session_test::setFaults(run.addressB, R"({"functions": {"INIT_handleIsValid": {"status": -101}}})");
    EXPECT_FALSE(run.applySettings());
    session_test::setFaults(run.addressB, "{}");
    EXPECT_EQ(at(run.reckoning, "/presets"), "failed:Session expired");
    EXPECT_EQ(at(run.reckoning, "/jobproperties"), "failed:Session expired");
}

TEST(ApplySettings, ColourManagerInUseStopsBeforeAnyRow)
{
    ApplyRun run;
    run.features |= CVelmarSync::kICCProfiles;
    run.manifest = manifestOf({"jobproperties"});
    session_test::setFaults(run.addressB, R"({"functions": {"ostrel_CLDF_openSession": {"status": -101}}})");
    EXPECT_FALSE(run.applySettings());
    session_test::setFaults(run.addressB, "{}");
    EXPECT_TRUE(applyingLines(run.status.lines).empty());
    EXPECT_EQ(run.reckoning, (CVelmarSync::ReckoningMap{{"/", "failed:Color manager is already in use"}}));
}

TEST(ApplySettings, JobPropertiesRowWarnsAndNeverLowersTheResult)
{
    ApplyRun run;
    run.manifest = manifestOf({"jobproperties"});
    EXPECT_TRUE(run.applySettings());
    EXPECT_EQ(run.reckoning,
              (CVelmarSync::ReckoningMap{{"/jobproperties", "warning:applying job defaults is not supported"}}));
    // Called on its own without a reckoning map it still reports.
    run.status.lines.clear();
    EXPECT_TRUE(run.engine.ApplyJobProperties(&run.status, "d", run.session, run.package, "/jobproperties",
                                              run.section("jobproperties"), run.lookups, nullptr, run.mediaIdMap,
                                              *run.archive, nullptr));
    EXPECT_THAT(run.status.lines, Contains(HasSubstr("applying job defaults is not supported")));
}

TEST(ApplySettings, LookupsHoldThePackageSectionsAndTheCatalogSettings)
{
    ApplyRun run;
    const int32_t base = run.features & ~(CVelmarSync::kReplaceMediaTemplates | CVelmarSync::kUniqueMediaNames);
    CVelmarSync::Lookups plain = CVelmarSync::MakeApplyLookups(run.manifest, base);
    ASSERT_TRUE(plain["cfgsettings"]);
    EXPECT_FALSE(plain["cfgsettings"]->has("DeleteMediaCatalog"));
    std::ostringstream keys;
    plain["cfgsettings"]->getArray("pcprimarykey")->stringify(keys);
    EXPECT_EQ(keys.str(), R"(["DescriptiveName","Dimension"])");
    ASSERT_TRUE(plain["presets"]);
    EXPECT_EQ(plain["presets"].get(), run.manifest->getObject("presets").get());
    EXPECT_EQ(plain.count("velmarinfo"), 0u);

    CVelmarSync::Lookups replace = CVelmarSync::MakeApplyLookups(
        run.manifest, base | CVelmarSync::kReplaceMediaTemplates | CVelmarSync::kUniqueMediaNames);
    EXPECT_EQ(replace["cfgsettings"]->getValue<std::string>("DeleteMediaCatalog"), "all");
    EXPECT_EQ(replace["cfgsettings"]->getArray("pcprimarykey")->size(), 1u);
}

TEST(ApplySettings, PreparedManifestIsCulledAndFlattened)
{
    ApplyRun run;
    ASSERT_TRUE(run.manifest);
    // Flattened: a section is its items, an item its data.
    ASSERT_TRUE(run.manifest->getObject("presets"));
    EXPECT_FALSE(run.manifest->getObject("presets")->has("RSCS"));
    // A deselected section keeps no item.
    run.prepare({{"/presets", "false"}});
    Poco::JSON::Object::Ptr presets = run.manifest->getObject("presets");
    EXPECT_TRUE(!presets || presets->size() == 0);
    EXPECT_TRUE(run.manifest->getObject("logicalprinters"));
    EXPECT_FALSE(CVelmarSync::PrepareApplyManifest(Poco::Dynamic::Var("text"), {}));
    EXPECT_FALSE(CVelmarSync::PrepareApplyManifest(Poco::Dynamic::Var(), {{"/a", "true"}}));
}

TEST(ApplySettings, GarbageInEverySectionNeverStopsTheLoopOrLeavesASessionOpen)
{
    ApplyRun run;
    session_test::Books books;
    const std::size_t opened = session_test::journal(run.addressB, "ostrel_CLDF_openSession").size();
    const std::size_t closed = session_test::journal(run.addressB, "ostrel_CLDF_closeSession").size();
    // Items of the wrong shape: texts, numbers, arrays and nulls where objects belong.
    Poco::JSON::Object::Ptr manifest(new Poco::JSON::Object);
    for (const char* section : {"presets", "logicalprinters", "jobproperties", "profilesdesc", "mediacatalogdesc",
                                "trayassociations", "mediaassociations", "colorproperties", "patchlog"}) {
        Poco::JSON::Object::Ptr items(new Poco::JSON::Object);
        items->set("text", "x");
        items->set("number", 7);
        items->set("array", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
        items->set("null", Poco::Dynamic::Var());
        items->set("patches", "not an object");
        items->set("medialist", "<not xml");
        manifest->set(section, items);
    }
    run.manifest = manifest;
    bool result = true;
    EXPECT_NO_THROW(result = run.applySettings());
    EXPECT_FALSE(result);
    EXPECT_EQ(applyingLines(run.status.lines).size(), 11u);
    EXPECT_EQ(at(run.reckoning, "/"), "failed:not all items applied");
    EXPECT_EQ(session_test::journal(run.addressB, "ostrel_CLDF_openSession").size() - opened,
              session_test::journal(run.addressB, "ostrel_CLDF_closeSession").size() - closed);
    books.expectBalanced();
}

} // namespace
