// The paper catalog against a simulated server: rows as JSON, media ids,
// usage, deletion by name; and the comparison of media lists.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

using kvt_common::OstrelSession;
using namespace session_test;
typedef OstrelSession::MEDIACOLLECTIONITEM Item;
typedef OstrelSession::MediaCollection Media;

namespace {

Item item(const std::string& name, int32_t mid, std::map<std::string, std::string> attributes = {},
          uint32_t flags = 0)
{
    Item i;
    i.name = name;
    i.mediaID = mid;
    i.flags = flags;
    i.attributes = std::move(attributes);
    return i;
}

// A server with everything but a paper catalog.
std::string serverWithoutCatalog()
{
    const std::string address = "nocatalog.test";
    simRoot().addServer(address);
    printsim::FixtureSpec fixture;
    fixture.address = address;
    printsim::seedServerInfo(server(address), fixture);
    return address;
}

} // namespace

TEST(PaperCatalog, RowsCarryColumnsIdPublishAndPPDSettings)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        auto s = connectTo(address);
        OstrelServerHandle* h = s->ServerHandle();
        Poco::JSON::Array rows;
        ASSERT_TRUE(OstrelSession::GetMediaCatalog(h, "en_US", &rows));
        ASSERT_EQ(30u, rows.size());
        Poco::JSON::Object::Ptr first = rows.getObject(0);
        EXPECT_EQ("Plain", first->getValue<std::string>("DescriptiveName"));
        EXPECT_EQ("210x297", first->getValue<std::string>("Dimension"));
        EXPECT_EQ(1, first->getValue<int>("QOR:MID"));
        EXPECT_EQ("yes", first->getValue<std::string>("QOR:Publish"));
        ASSERT_TRUE(first->getObject("PPDSettings"));
        EXPECT_EQ(4u, first->getObject("PPDSettings")->size());
        EXPECT_EQ("80", first->getObject("PPDSettings")->getValue<std::string>("MediaWeight"));
        EXPECT_EQ(13u, first->size()); // ten columns, id, publish, PPD settings
        EXPECT_EQ("no", rows.getObject(21)->getValue<std::string>("QOR:Publish"));
        EXPECT_TRUE(OstrelSession::GetMediaCatalog(h, "en_US", nullptr));
        EXPECT_FALSE(OstrelSession::GetMediaCatalog(nullptr, "en_US", &rows));

        // Without PPD keys no row has PPD settings; a failed row read is a failure.
        setFaults(address, R"({"functions": {"PCAT_getPPDKeys": {"status": -101}}})");
        Poco::JSON::Array plain;
        ASSERT_TRUE(OstrelSession::GetMediaCatalog(h, "en_US", &plain));
        ASSERT_EQ(30u, plain.size());
        EXPECT_FALSE(plain.getObject(0)->has("PPDSettings"));
        for (const char* fn : {"PCAT_getAllRowsEx", "PCAT_getVisibleColumnNames"}) {
            setFaults(address, std::string(R"({"functions": {")") + fn + R"(": {"status": -101}}})");
            Poco::JSON::Array none;
            EXPECT_FALSE(OstrelSession::GetMediaCatalog(h, "en_US", &none)) << fn;
            EXPECT_EQ(0u, none.size()) << fn;
        }
        setFaults(address, "{}");

        // A visible column named "QOR:MID" keeps its text; no integer id is added.
        server(address).update("catalog/catalog.json", [](osim::Json& doc) {
            osim::Json column = new Poco::JSON::Object;
            column->set("name", "QOR:MID");
            column->set("display", "Id");
            doc->getArray("columns")->add(column);
            return true;
        });
        Poco::JSON::Array withId;
        ASSERT_TRUE(OstrelSession::GetMediaCatalog(h, "en_US", &withId));
        EXPECT_TRUE(withId.getObject(0)->get("QOR:MID").isString());

        std::string publish = "unchanged";
        EXPECT_TRUE(OstrelSession::GetMediaAttribute(h, "en_US", 22, "Publish", &publish));
        EXPECT_EQ("no", publish);
        EXPECT_FALSE(OstrelSession::GetMediaAttribute(h, "en_US", 22, "NoSuchValue", &publish));
        EXPECT_FALSE(OstrelSession::GetMediaAttribute(h, "en_US", 999, "Publish", &publish));
        EXPECT_EQ("no", publish);
    }
    books.expectBalanced();
}

TEST(PaperCatalog, EmptyCatalogAndMediaIdMap)
{
    Books books;
    {
        auto empty = connectTo(serverWithoutCatalog());
        Poco::JSON::Array rows;
        EXPECT_TRUE(OstrelSession::GetMediaCatalog(empty->ServerHandle(), "en_US", &rows));
        EXPECT_EQ(0u, rows.size());
        OstrelSession::MediaIdMap none;
        EXPECT_TRUE(OstrelSession::MakeMediaMap(empty->ServerHandle(), &none));
        EXPECT_TRUE(none.empty());

        const std::string address = seedServer("colour");
        auto s = connectTo(address);
        OstrelSession::MediaIdMap media;
        ASSERT_TRUE(OstrelSession::MakeMediaMap(s->ServerHandle(), &media));
        EXPECT_EQ(30u, media.size());
        EXPECT_EQ("Plain210x297", media[1]);
        EXPECT_EQ("coated gloss320x450", media[9]);
        EXPECT_FALSE(OstrelSession::MakeMediaMap(nullptr, &media));
        setFaults(address, R"({"functions": {"PCAT_getMIDs": {"status": -101}}})");
        EXPECT_FALSE(OstrelSession::MakeMediaMap(s->ServerHandle(), &media));
    }
    books.expectBalanced();
}

TEST(PaperCatalog, UsageByStatusAndByName)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        auto s = connectTo(address);
        OstrelServerHandle* h = s->ServerHandle();
        // mid: 1 in a tray, 2 free (flag set before stays), 25 template, 11 locked, 28/29/30 in a job,
        // preset and printer, 999 unknown (status unreadable).
        typedef OstrelSession::MediaUse Use;
        struct Case {
            int32_t mid;
            bool inUse;
            Use use;
        } cases[] = {{1, true, Use::InTray},  {2, true, Use::Free},   {25, false, Use::Free},
                     {11, false, Use::Free},  {28, true, Use::InUse}, {29, true, Use::InUse},
                     {30, true, Use::InUse},  {999, true, Use::Unknown}};
        Media list;
        for (const auto& c : cases)
            list.push_back(item("m" + std::to_string(c.mid), c.mid, {}, c.mid == 2 ? 0x8u : 0x4u));
        ASSERT_TRUE(OstrelSession::CheckUsageByMediaByName(h, list));
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(cases[i].inUse, (list[i].flags & OstrelSession::MEDIA_IN_USE) != 0) << cases[i].mid;
            EXPECT_EQ(cases[i].use, OstrelSession::MediaUsage(h, cases[i].mid)) << cases[i].mid;
            if (cases[i].mid != 2) {
                EXPECT_TRUE(list[i].flags & 0x4) << "other flags stay";
            }
        }
        // A refused status read is no knowledge of the medium's use.
        setFaults(address, R"({"functions": {"PCAT_getPCRowStatus": {"status": -101}}})");
        EXPECT_EQ(Use::Unknown, OstrelSession::MediaUsage(h, 3));
        setFaults(address, "{}");
        Media untouched = {item("x", 1)};
        EXPECT_FALSE(OstrelSession::CheckUsageByMediaByName(nullptr, untouched));
        EXPECT_EQ(0u, untouched[0].flags);

        // By name: keys are the catalog's names; a list name in other case is entered as well, with false.
        std::map<std::string, bool> byName;
        ASSERT_TRUE(OstrelSession::CheckUsageByMediaByName(
            h, Media{item("plain210x297", 0), item("Newsprint210x297", 0), item("Nothing", 0)}, &byName));
        const std::map<std::string, bool> expected = {{"Plain210x297", true},
                                                      {"plain210x297", false},
                                                      {"Newsprint210x297", true},
                                                      {"Nothing", false}};
        EXPECT_EQ(expected, byName);
    }
    books.expectBalanced();
}

TEST(PaperCatalog, DeleteByNameReportsEachName)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        auto s = connectTo(address);
        OstrelServerHandle* h = s->ServerHandle();
        std::map<std::string, bool> deleted;
        EXPECT_FALSE(OstrelSession::DeleteMediaByName(
            h, Media{item("RECYCLED210x297", 0), item("Newsprint210x297", 0), item("Missing", 0)}, &deleted));
        const std::map<std::string, bool> expected = {{"Recycled210x297", true},
                                                      {"RECYCLED210x297", false},
                                                      {"Newsprint210x297", false},
                                                      {"Missing", false}};
        EXPECT_EQ(expected, deleted);
        OstrelSession::MediaIdMap media;
        ASSERT_TRUE(OstrelSession::MakeMediaMap(h, &media));
        EXPECT_EQ(0u, media.count(5));
        EXPECT_EQ(1u, media.count(28));
        EXPECT_TRUE(OstrelSession::DeleteMediaByName(h, Media{item("Bond210x297", 0)}, nullptr));
        EXPECT_FALSE(OstrelSession::DeleteMediaByName(nullptr, Media{item("Bond210x297", 0)}, nullptr));
    }
    books.expectBalanced();
}

TEST(MediaComparison, EachServerMediumGoesToOneUpdateEntry)
{
    const std::map<std::string, std::string> attrs = {{"DescriptiveName", "Plain"}, {"MediaWeight", "80"}};
    auto with = [&](std::map<std::string, std::string> extra) {
        auto a = attrs;
        for (auto& e : extra)
            a[e.first] = e.second;
        return a;
    };
    struct Case {
        const char* what;
        Media update, current;
        std::vector<std::pair<int32_t, bool>> expected; // media id, matched
    } cases[] = {
        {"names differing in case share one server medium",
         {item("Plain", 7, attrs), item("PLAIN", 8, attrs)},
         {item("plain", 3, attrs)},
         {{3, true}, {0, false}}},
        {"ignored keys do not count",
         {item("Plain", 7, with({{"TrayNo", "1"}, {"QOR:FrontColorProfile", "%1"}, {"MID", "7"}}))},
         {item("Plain", 3, with({{"TrayNo", "2"}, {"QOR:BackColorProfile", "%2"}}))},
         {{3, true}}},
        {"a value differing in case differs", {item("Plain", 7, attrs)},
         {item("Plain", 3, with({{"DescriptiveName", "plain"}}))}, {{3, false}}},
        {"one extra attribute differs", {item("Plain", 7, attrs)}, {item("Plain", 3, with({{"Coating", "None"}}))},
         {{3, false}}},
        {"the identical one of two is taken", {item("Plain", 7, attrs)},
         {item("Plain", 3, with({{"MediaWeight", "90"}})), item("Plain", 4, attrs)},
         {{4, true}}},
        {"without an identical one the first free one is taken",
         {item("Plain", 7, attrs), item("Plain", 8, with({{"Grain", "Long"}})), item("Plain", 9, attrs)},
         {item("Plain", 3, with({{"MediaWeight", "90"}})), item("Plain", 4, attrs)},
         {{4, true}, {3, false}, {0, false}}},
        {"no medium of that name", {item("Other", 7, attrs)}, {item("Plain", 3, attrs)}, {{0, false}}},
    };
    for (const auto& c : cases) {
        Media result;
        ASSERT_TRUE(OstrelSession::CompareMediaByName(c.update, c.current, &result)) << c.what;
        ASSERT_EQ(c.expected.size(), result.size()) << c.what;
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(c.expected[i].first, result[i].mediaID) << c.what << " #" << i;
            EXPECT_EQ(c.expected[i].second, (result[i].flags & OstrelSession::MEDIA_MATCHED) != 0)
                << c.what << " #" << i;
            EXPECT_EQ(c.update[i].name, result[i].name);
            EXPECT_EQ(c.update[i].attributes, result[i].attributes);
        }
    }
    // A matched flag the update entry brings is cleared when nothing matches.
    Media result;
    OstrelSession::CompareMediaByName(Media{item("Plain", 7, attrs, 0x10 | 0x4)}, Media{}, &result);
    EXPECT_EQ(0x4u, result[0].flags);
}

TEST(MediaComparison, OnlyTheProfileAndIdMembersAreLeftOut)
{
    const std::map<std::string, std::string> base = {{"DescriptiveName", "Plain"}, {"MediaWeight", "80"}};
    // A member only one side has: ignored ones leave the two equal, any other
    // (a near miss of an ignored name included) makes them differ.
    const struct {
        const char* key;
        bool ignored;
    } cases[] = {
        {"BackColorProfile", true}, {"FrontColorProfile", true}, {"MID", true},         {"MGID", true},
        {"TrayNo", true},           {"EngineMID", true},         {"QOR:BackColorProfile", true},
        {"QOR:FrontColorProfile", true}, {"QOR:MID", true},      {"QOR:MGID", true},    {"QOR:TrayNo", true},
        {"QOR:EngineMID", true},    {"QOR:", false},             {"QOR:QOR:MID", false}, {"Mid", false},
        {"MIDS", false},            {"QOR:Mgid", false},         {"QOR:ZuPaperCatalogID", false},
        {"XOR:MID", false},         {"EngineMIX", false},        {"BackColorProfilE", false},
    };
    for (const auto& c : cases) {
        auto with = base;
        with[c.key] = "1";
        const Item plain = item("Plain", 3, base), extra = item("Plain", 4, with);
        EXPECT_EQ(c.ignored, OstrelSession::SameMediaAttributes(plain, extra)) << c.key;
        EXPECT_EQ(c.ignored, OstrelSession::SameMediaAttributes(extra, plain)) << c.key;
        // Ignored on both sides whatever the values.
        auto other = base;
        other[c.key] = "2";
        EXPECT_EQ(c.ignored, OstrelSession::SameMediaAttributes(extra, item("Plain", 5, other))) << c.key;
    }
}
