// Media colour-profile associations: references translated through the
// profile lookups or known to the server, unresolvable ones leaving the
// server's side as it is, equal ones not written again.
#include "tests/sync/engine/ProfileApplyTestSupport.h"

#include <Poco/Format.h>

#include <set>

using profile_test::ProfilesRun;
using profile_test::parseObject;

namespace {

// B's media 7, 8 and 13 with sides of their own.
struct AssociationsRun : ProfilesRun {
    AssociationsRun() : ProfilesRun("colour", "colour2")
    {
        lookups["profilelookup"] = parseObject(R"({"1": "2", "2": "", "4": "%4"})");
        lookups["otherprofilelookup"] = parseObject(R"({"3": "3"})");
        mediaIdMap = parseObject(R"({"7": 7, "8": "8", "13": 13, "20": 0, "21": "x"})");
        setSides(addressB, 7, "%4", "%1");
        setSides(addressB, 8, "%2", "%1");
        setSides(addressB, 13, "%2", "%2");
    }
    bool apply(const std::string& json) { return call(&CVelmarSync::ApplyMediaCatalogAssociations, "mediaassociations", parseObject(json)); }
};

} // namespace

TEST(MediaAssociationsApply, TranslatesResolvesAndLeavesUnknownSidesAlone)
{
    AssociationsRun run;
    session_test::Books books;
    EXPECT_FALSE(run.apply(R"({
        "7":  {"name": "Coated Gloss", "front": "1", "back": "nosuch"},
        "8":  {"name": "Coated Gloss"},
        "13": {"front": "Office RGB", "back": "3"},
        "20": {"front": "1"},
        "21": {"front": "1"},
        "22": {"front": "1"},
        "23": "text"})"));
    // "1" through the profile lookup; "nosuch" resolves nowhere: B's back stays.
    EXPECT_EQ(std::make_pair(std::string("2"), std::string("%1")), ProfilesRun::sides(run.addressB, 7));
    EXPECT_EQ("warning:can't cross-reference profile ID", run.reckoning["/mediaassociations/7"]);
    // Neither side: both cleared.
    EXPECT_EQ(std::make_pair(std::string(), std::string()), ProfilesRun::sides(run.addressB, 8));
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations/8"]);
    // A description the server knows is written as it is; "3" only through the other table.
    EXPECT_EQ(std::make_pair(std::string("Office RGB"), std::string("3")), ProfilesRun::sides(run.addressB, 13));
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations/13"]);
    // Media B has no such medium for (0), an id that is no number and one missing.
    for (const char* key : {"20", "21", "22"})
        EXPECT_EQ("failed:can't cross-reference paper ID", run.reckoning[std::string("/mediaassociations/") + key]);
    EXPECT_EQ("failed:malformed manifest", run.reckoning["/mediaassociations/23"]);
    EXPECT_EQ("failed:could not update all media associations", run.reckoning["/mediaassociations"]);
    std::set<int> written;
    for (const auto& line : session_test::journal(run.addressB, "PCAT_updateColorProfileAssociation"))
        written.insert(line->getObject("args")->getValue<int>("mid"));
    EXPECT_EQ((std::set<int>{7, 8, 13}), written);

    // The same again writes nothing.
    const std::size_t writes = run.callsB("PCAT_updateColorProfileAssociation") + run.callsB("PCAT_putPCValue");
    run.reckoning.clear();
    EXPECT_TRUE(run.apply(R"({"7": {"front": "1", "back": "nosuch"}, "8": {}, "13": {"front": "Office RGB", "back": "%3"}})"));
    EXPECT_EQ(writes, run.callsB("PCAT_updateColorProfileAssociation") + run.callsB("PCAT_putPCValue"));
    EXPECT_EQ("success:media associations already applied", run.reckoning["/mediaassociations/13"]);
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations"]);
    books.expectBalanced();
}

// Many entries: the current sides come from one catalog read, a medium
// written by an earlier entry is read again, so a later entry of the same
// medium compares with what is there now.
TEST(MediaAssociationsApply, ManyEntriesCompareWithOneCatalogRead)
{
    AssociationsRun run;
    session_test::Books books;
    AssociationsRun::setSides(run.addressB, 7, "%4", "%4");
    // 40 entries over B's media 1..20, each medium twice; medium 7 is first
    // given "2" (from "1") and then its old sides back.
    Poco::JSON::Object::Ptr map = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr settings = new Poco::JSON::Object;
    for (int i = 0; i < 40; ++i) {
        const std::string key = Poco::format("%02d", i);
        map->set(key, i % 20 + 1);
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        if (i == 6)
            entry->set("front", "1");
        if (i == 26) {
            entry->set("front", "4");
            entry->set("back", "4");
        }
        settings->set(key, entry);
    }
    run.mediaIdMap = map;
    EXPECT_TRUE(run.call(&CVelmarSync::ApplyMediaCatalogAssociations, "mediaassociations", settings));
    EXPECT_EQ(std::make_pair(std::string("4"), std::string("4")), ProfilesRun::sides(run.addressB, 7));
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations/06"]);
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations/26"]);
    EXPECT_EQ(1u, run.callsB("PCAT_getAllRowsEx"));
    // Only media written before their second entry are read on their own.
    EXPECT_EQ(run.callsB("PCAT_updateColorProfileAssociation") - 1, run.callsB("PCAT_getColorProfileAssociation"));

    // Both entries of medium 7 as it is now: nothing to write, nothing read
    // medium by medium.
    const std::size_t writes = run.callsB("PCAT_updateColorProfileAssociation") + run.callsB("PCAT_putPCValue");
    const std::size_t reads = run.callsB("PCAT_getColorProfileAssociation");
    settings->set("06", settings->get("26"));
    run.reckoning.clear();
    EXPECT_TRUE(run.call(&CVelmarSync::ApplyMediaCatalogAssociations, "mediaassociations", settings));
    EXPECT_EQ(writes, run.callsB("PCAT_updateColorProfileAssociation") + run.callsB("PCAT_putPCValue"));
    EXPECT_EQ(reads, run.callsB("PCAT_getColorProfileAssociation"));
    EXPECT_EQ(2u, run.callsB("PCAT_getAllRowsEx"));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ("success:media associations already applied",
                  run.reckoning[Poco::format("/mediaassociations/%02d", i)]);
    books.expectBalanced();
}

TEST(MediaAssociationsApply, MissingInputsWriteNothing)
{
    struct Case {
        const char* missing;
        const char* message;
    };
    const Case cases[] = {{"profilelookup", "failed:profile lookup table unavailable"},
                          {"otherprofilelookup", "failed:other profile lookup table unavailable"},
                          {"mediaIdMap", "failed:unable read paper ID translation table"}};
    for (const Case& c : cases) {
        AssociationsRun run;
        const std::string missing = c.missing;
        if (missing == "mediaIdMap")
            run.mediaIdMap = nullptr;
        else
            run.lookups.erase(missing);
        EXPECT_FALSE(run.apply(R"({"7": {"front": "1"}})"));
        EXPECT_EQ(c.message, run.reckoning["/mediaassociations"]) << missing;
        EXPECT_EQ(0u, run.callsB("PCAT_updateColorProfileAssociation") + run.callsB("PCAT_putPCValue"));
    }
    AssociationsRun run;
    EXPECT_TRUE(run.apply("{}"));
    EXPECT_EQ("success:media associations applied", run.reckoning["/mediaassociations"]);
}
