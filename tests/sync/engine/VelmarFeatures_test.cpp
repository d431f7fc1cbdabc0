// The feature mask of simulated servers, and the media-list reader it uses.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <sstream>

using kvt_common::OstrelSession;
using namespace session_test;

namespace {


void setFeatures(const std::string& address, const std::vector<std::pair<std::string, std::string>>& features)
{
    server(address).update("server.json", [&](osim::Json& doc) {
        osim::JsonArray list = new Poco::JSON::Array;
        for (const auto& f : features) {
            osim::Json item = new Poco::JSON::Object;
            item->set("name", f.first);
            item->set("value", f.second);
            list->add(item);
        }
        doc->set("features", list);
        return true;
    });
}

void setCatalogVersion(const std::string& address, const std::string& version)
{
    server(address).update("server.json", [&](osim::Json& doc) {
        doc->getObject("attributes")->getObject("keys")->getArray("0")->getObject(0)->getArray("attributes")
            ->getObject(0)->set("value", version);
        return true;
    });
}

} // namespace

TEST(VelmarFeatures, MaskOfTheFixtureServers)
{
    Books books;
    struct Case {
        const char* kind;
        int32_t mask;
        int32_t utf8;
    } cases[] = {
        // Paper catalog import/export and trays, unique names, presets, virtual printers.
        {"colour", 0x26FF, 2},
        // Paper-catalog version 29: no trays; ForceUniqueName "no".
        {"colour2", 0x227B, 3},
        // Black and white: no profiles or color properties.
        {"bw", 0x27B3, 2},
    };
    for (const auto& c : cases) {
        auto s = connectTo(seedServer(c.kind));
        int32_t mask = -1, utf8 = -1;
        ASSERT_TRUE(CVelmarSync::GetVelmarFeatures(s, &mask, &utf8)) << c.kind;
        EXPECT_EQ(c.mask, mask) << c.kind << std::hex << " got 0x" << mask;
        EXPECT_EQ(c.utf8, utf8) << c.kind;
        EXPECT_TRUE(CVelmarSync::GetVelmarFeatures(s, nullptr, nullptr));
    }
    EXPECT_FALSE(CVelmarSync::GetVelmarFeatures(nullptr, nullptr, nullptr));
    books.expectBalanced();
}

TEST(VelmarFeatures, FeatureRules)
{
    using F = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        F features;
        const char* catalogVersion;
        int32_t mask;
    } cases[] = {
        {"none", {}, "31", 0x2268 | 0x0400},
        {"selective disable present with no", {{"PC_MM_SELECTIVE_DISABLE", "no"}, {"PC_Import", "1"},
                                               {"PRODUCTION1_PAPER_CATALOG", "yes"}, {"PC_ImportExport", "yes"}},
         "31", 0x2268 | 0x0400 | 0x0001},
        {"production without import/export skips the NONPPP rule",
         {{"PRODUCTION1_PAPER_CATALOG", "yes"}, {"NONPPP_PAPER_CATALOG", "yes"}, {"PC_NONPPP_Import", "yes"},
          {"PC_NONPPP_Export", "yes"}},
         "31", 0x2268 | 0x0400},
        {"true does not enable", {{"VirtualPrinter", "true"}, {"JOB_PRESET", "3"}}, "31", 0x2268 | 0x0400 | 0x0080},
        {"trays need version 30", {{"NONPPP_PAPER_CATALOG", "1"}, {"PC_NONPPP_TrayAssociation", "yes"}}, "29",
         0x2268 | 0x0400},
        {"1,030 counts as 1030", {{"NONPPP_PAPER_CATALOG", "1"}, {"PC_NONPPP_TrayAssociation", "yes"}}, "1,030",
         0x2268 | 0x0400 | 0x0004},
        {"black and white with presets and printers",
         {{"BlackAndWhite", "yes"}, {"VirtualPrinter", "yes"}, {"JOB_PRESET", "yes"}}, "31",
         0x2000 | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 0x0020 | 0x0010},
    };
    for (const auto& c : cases) {
        const std::string address = seedServer("colour");
        setFeatures(address, c.features);
        setCatalogVersion(address, c.catalogVersion);
        int32_t mask = -1, utf8 = -1;
        ASSERT_TRUE(CVelmarSync::GetVelmarFeatures(connectTo(address), &mask, &utf8)) << c.name;
        EXPECT_EQ(c.mask, mask) << c.name << std::hex << " got 0x" << mask;
        EXPECT_EQ(0, utf8) << c.name;
    }
}

TEST(VelmarFeatures, SpotUserClearsFreeProfilesAndFailuresFailTheMask)
{
    Books books;
    const std::string address = seedServer("colour");
    server(address).update("colour/users.json", [](osim::Json& doc) {
        osim::Json spot = new Poco::JSON::Object;
        spot->set("APP", "SPOT");
        doc->getObject("users")->set("spotter", spot);
        return true;
    });
    auto s = connectTo(address);
    int32_t mask = 0;
    ASSERT_TRUE(CVelmarSync::GetVelmarFeatures(s, &mask, nullptr));
    EXPECT_EQ(0x26FF & ~0x0200, mask);

    for (const char* failing : {"FEAT_getFeatureList", "ostrel_COLR_getProperties", "ostrel_COLR_openSession"}) {
        setFaults(address, std::string(R"({"functions": {")") + failing + R"(": {"status": -101}}})");
        EXPECT_FALSE(CVelmarSync::GetVelmarFeatures(s, &mask, nullptr)) << failing;
    }
    setFaults(address, "{}");
    // Every ICCM handle was released, also on the failures.
    EXPECT_EQ(journal(address, "ostrel_COLR_openSession").size() - 2,
              journal(address, "ostrel_COLR_closeSession").size());

    // A missing system configuration and catalog version only leave their bits clear.
    server(address).remove("files/scsi0/dev0/papercatalog/data/sysconfig.xml");
    setCatalogVersion(address, "x");
    ASSERT_TRUE(CVelmarSync::GetVelmarFeatures(s, &mask, nullptr));
    EXPECT_EQ(0x26FF & ~0x0200 & ~0x0400 & ~0x0004, mask);
    s = nullptr;
    books.expectBalanced();
}

TEST(VelmarFeatures, MediaConfigurationFromTheFirstReadableFile)
{
    const std::string address = seedServer("colour");
    auto s = connectTo(address);
    std::map<std::string, std::string> values;
    ASSERT_TRUE(CVelmarSync::ReadMediaConfiguration(s, &values));
    EXPECT_EQ("yes", values["ForceUniqueName"]);
    EXPECT_EQ(2u, values.size());

    // The second path serves when the first is missing.
    server(address).remove("files/scsi0/dev0/papercatalog/data/sysconfig.xml");
    server(address).writeBytes("files/not-scsi0/dev0/papercatalog/data/sysconfig.xml",
                               "<x><sysconfig ForceUniqueName='no'/></x>");
    values.clear();
    ASSERT_TRUE(CVelmarSync::ReadMediaConfiguration(s, &values));
    EXPECT_EQ("no", values["ForceUniqueName"]);

    // A first file without "sysconfig" ends the search.
    server(address).writeBytes("files/scsi0/dev0/papercatalog/data/sysconfig.xml", "<x><other a='1'/></x>");
    EXPECT_FALSE(CVelmarSync::ReadMediaConfiguration(s, &values));
    EXPECT_FALSE(CVelmarSync::ReadMediaConfiguration(nullptr, &values));
}

TEST(VelmarFeatures, MediaListReadsElementsOfOneNameAnywhere)
{
    std::istringstream doc("<root><Media a='1' b='x'/><group><Media c='2'/><Other d='3'/></group><Media/></root>");
    CVelmarSync::MediaList list(doc, "Media");
    ASSERT_TRUE(list.entries);
    ASSERT_EQ(2u, list.entries->size());
    EXPECT_EQ("x", list.entries->getObject(0)->getValue<std::string>("b"));
    EXPECT_EQ("2", list.entries->getObject(1)->getValue<std::string>("c"));

    std::istringstream bad("<root><Media a='1'>");
    CVelmarSync::MediaList broken(bad, "Media");
    EXPECT_FALSE(broken.SeeMedialist());
}
