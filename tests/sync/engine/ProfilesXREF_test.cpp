// Profile cross-references: translating references through a lookup table,
// the cross-reference handler and the rewriting of associations and links.
#include "tests/sync/engine/ProfileApplyTestSupport.h"

#include <sstream>

using profile_test::ProfilesRun;
using profile_test::parseObject;

TEST(ProfilesXREF, ReferenceTranslationKeepsTheFormOfTheReference)
{
    const Poco::JSON::Object::Ptr table = parseObject(R"({"1": "7", "2": "%8", "3": ""})");
    struct Case {
        const char* reference;
        bool found;
        const char* translated;
    };
    const Case cases[] = {{"1", true, "7"},   {"%1", true, "%7"}, {"2", true, "8"},
                          {"%2", true, "%8"}, {"3", false, "kept"}, {"%4", false, "kept"}};
    for (const Case& c : cases) {
        std::string out = "kept";
        EXPECT_EQ(c.found, CVelmarSync::XREFProfileID(table, c.reference, &out)) << c.reference;
        EXPECT_EQ(c.translated, out) << c.reference;
    }
    EXPECT_FALSE(CVelmarSync::XREFProfileID(nullptr, "1", nullptr));
}

TEST(ProfilesXREF, AssociationsTakeNewIdsAndKeys)
{
    std::map<std::string, Value> associations;
    associations["10"] = Value(std::map<std::string, Value>{{"front", Value("1")}, {"back", Value("2")}});
    associations["11"] = Value(std::map<std::string, Value>{{"front", Value("3")}});
    associations["12"] = Value(std::map<std::string, Value>());
    const CVelmarSync::TextMap ids = {{"1", "%7"}, {"3", ""}};
    const CVelmarSync::TextMap keys = {{"11", "21"}};
    std::map<std::string, Value> result;
    ASSERT_TRUE(CVelmarSync::UpdateProfileAssociations(associations, ids, keys, &result));
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ("%7", result["10"].to_h()["front"].to_s());
    EXPECT_EQ("2", result["10"].to_h()["back"].to_s());
    // An id that maps to nothing keeps its text; the entry moves to its new key.
    EXPECT_EQ("3", result["21"].to_h()["front"].to_s());
    std::map<std::string, Value> none;
    EXPECT_FALSE(CVelmarSync::UpdateProfileAssociations({}, ids, keys, &none));
}

TEST(ProfilesXREF, HandlerMapsDescriptionsToServerProfiles)
{
    ProfilesRun run("colour", "colour2");
    session_test::Books books;
    Poco::JSON::Object::Ptr table = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr settings =
        parseObject(R"({"a": "House Coated Press v4", "b": "", "c": "No Such Profile", "d": "Office RGB"})");
    EXPECT_FALSE(run.engine.ApplyProfilesXREF(&run.status, "debugging", run.session, run.package, "/profilesxref",
                                              settings, run.lookups, table, nullptr, *run.archive, &run.reckoning));
    EXPECT_EQ("1", table->getValue<std::string>("a"));
    EXPECT_EQ("", table->getValue<std::string>("c"));
    EXPECT_EQ("4", table->getValue<std::string>("d"));
    EXPECT_FALSE(table->has("b"));
    EXPECT_EQ("failed:missing description", run.reckoning["/profilesxref/b"]);
    EXPECT_EQ("success:cross-reference updated", run.reckoning["/profilesxref/c"]);
    EXPECT_EQ("failed:could not update all profile cross-references", run.reckoning["/profilesxref"]);
    books.expectBalanced();
}

TEST(ProfilesXREF, LinksCopyAProfilesPropertiesToItsNewId)
{
    ProfilesRun run("colour", "colour2");
    session_test::Books books;
    std::map<std::string, Value> links;
    links["OUTPUT"] = Value(std::map<std::string, Value>{{"9", Value("x")}});
    std::map<std::string, Value> properties;
    properties["ICC.OUTPUT.%9.GCR"] = Value("LIGHT");
    properties["ICC.OUTPUT.%9.INKLIMIT"] = Value("280");
    // A plain text prefix: a longer reference is copied as well (here to a
    // profile B lacks, which the server refuses).
    properties["ICC.OUTPUT.%99.GCR"] = Value("HEAVY");
    EXPECT_FALSE(CVelmarSync::UpdateProfileLinks(run.session, {{"9", "2"}}, properties, links, "OUTPUT"));
    EXPECT_EQ("LIGHT", ProfilesRun::profileProperty(run.addressB, 2, "GCR"));
    EXPECT_EQ("280", ProfilesRun::profileProperty(run.addressB, 2, "INKLIMIT"));
    std::vector<std::string> keys;
    for (const auto& line : session_test::journal(run.addressB, "ostrel_COLR_setProperty"))
        keys.push_back(line->getObject("args")->getValue<std::string>("key"));
    EXPECT_EQ((std::vector<std::string>{"ICC.OUTPUT.%2.GCR", "ICC.OUTPUT.%2.INKLIMIT", "ICC.OUTPUT.%29.GCR"}), keys);
    // A type the links do not name writes nothing.
    EXPECT_TRUE(CVelmarSync::UpdateProfileLinks(run.session, {{"9", "2"}}, properties, links, "SIMULATION"));
    EXPECT_EQ(3u, run.callsB("ostrel_COLR_setProperty"));
    books.expectBalanced();
}

namespace {

std::map<std::string, Value> valueMap(const char* json)
{
    std::istringstream in(json);
    return Value::parse_json(in).to_h();
}

} // namespace

// Each wanted member in the attribute form against the current member of
// that name: values and nesting must agree, locked flags and members only
// the current side has do not count.
TEST(ProfilesXREF, CompareAttributesTakesEachWantedMemberAsATree)
{
    const char* const current = R"({
        "proof": {"copies": {"value": "1"}, "media": {"value": "Plain", "attrs": {"size": {"value": "A4"}}}},
        "draft": {"copies": {"value": "2", "locked": true}},
        "text": "not a tree",
        "other": {"copies": {"value": "9"}}})";
    struct Case {
        const char* wanted;
        bool equal;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"draft": {"copies": {"value": "2"}}})", true}, // locked flag ignored; "proof" not looked at
        {R"({"proof": {"copies": {"value": "1"}, "media": {"value": "Plain", "attrs": {"size": {"value": "A4"}}}},
             "draft": {"copies": {"value": "2"}}})", true},
        {R"({"missing": {}})", false},
        {R"({"draft": {"copies": {"value": "3"}}})", false},
        {R"({"draft": {"copies": {"value": "2"}}, "other": {"copies": {"value": "8"}}})", false},
        {R"({"proof": {"copies": {"value": "1"}}})", false}, // the current tree has more
        {R"({"proof": {"copies": {"value": "1"}, "media": {"value": "Plain"}}})", false},
        {R"({"proof": {"copies": {"value": "1"}, "media": {"value": "Plain", "attrs": {"size": {"value": "A3"}}}}})",
         false},
        {R"({"text": "another text"})", true}, // neither side is a tree: both are empty
        {R"({"draft": "not a tree"})", false},
    };
    const std::map<std::string, Value> currentMap = valueMap(current);
    ASSERT_EQ(4u, currentMap.size());
    for (const Case& c : cases) {
        const std::map<std::string, Value> wanted = valueMap(c.wanted);
        EXPECT_EQ(c.equal, CVelmarSync::CompareAttributes(nullptr, currentMap, wanted)) << c.wanted;
    }
    EXPECT_TRUE(CVelmarSync::CompareAttributes(nullptr, {}, {}));
    EXPECT_FALSE(CVelmarSync::CompareAttributes(nullptr, {}, valueMap(R"({"draft": {}})")));
}
