// The JSON forms of pending and installed updates: members only for texts
// the record has, integers and the dependency list always, and the history
// list as one array.
#include "sync/session/OstrelUpdate.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

using kvt_common::OstrelUpdate;

namespace {

char* text(const char* value)
{
    return const_cast<char*>(value);
}

OstrelUpdateHistoryItem historyItem(const char* id, const char* date)
{
    OstrelUpdateHistoryItem item{};
    item.update_id = text(id);
    item.install_date = text(date);
    return item;
}

} // namespace

TEST(OstrelUpdate, UpdateItemCarriesTheTextsItHasAndAlwaysItsNumbers)
{
    OstrelUpdateItem empty{};
    std::string json = "stale";
    ASSERT_TRUE(OstrelUpdate::ConvertUpdateItem(&empty, &json));
    EXPECT_EQ(R"({"Action":0,"Code":0,"Dependencies":[],"Exclusion":0,"Severity":0,"Size":0,"Status":0,"Type":0})",
              json);

    char* dependencies[] = {text("FIX-1"), nullptr, text("FIX-3")};
    OstrelUpdateDependencies list{dependencies, 3};
    OstrelUpdateItem item{text("FIX-9"), text("Colour \"engine\"\nupdate"), nullptr, nullptr, text("http://x/9"),
                          &list, 1, 2, 3, 4, 5, 6, -7};
    ASSERT_TRUE(OstrelUpdate::ConvertUpdateItem(&item, &json));
    EXPECT_EQ(R"({"Action":3,"Code":6,"Dependencies":["FIX-1","FIX-3"],"Exclusion":5,"InfoURL":"http://x/9",)"
              R"("Severity":1,"Size":-7,"Status":2,"Type":4,"UpdateID":"FIX-9",)"
              R"("UpdateTitle":"Colour \"engine\"\nupdate"})",
              json);
    // The text is JSON that reads back to the record's own title.
    auto parsed = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ("Colour \"engine\"\nupdate", parsed->getValue<std::string>("UpdateTitle"));

    // A list record without texts, or with a negative count, gives no dependency.
    OstrelUpdateDependencies noTexts{nullptr, 4}, negative{dependencies, -1};
    for (OstrelUpdateDependencies* odd : {&noTexts, &negative}) {
        item.dependencies = odd;
        ASSERT_TRUE(OstrelUpdate::ConvertUpdateItem(&item, &json));
        EXPECT_EQ(0u, Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>()->getArray("Dependencies")->size());
    }

    json = "kept";
    EXPECT_FALSE(OstrelUpdate::ConvertUpdateItem(nullptr, &json));
    EXPECT_EQ("kept", json);
    EXPECT_TRUE(OstrelUpdate::ConvertUpdateItem(&empty, nullptr));
}

TEST(OstrelUpdate, HistoryItemHasOnlyTheTextsOfTheRecord)
{
    OstrelUpdateHistoryItem empty{};
    std::string json = "stale";
    ASSERT_TRUE(OstrelUpdate::ConvertHistoryItem(empty, &json));
    EXPECT_EQ("{}", json);

    OstrelUpdateHistoryItem full{text("FIX-1"), text("patch"), text("Fix one"), text("2024-03-01"), text("1024"),
                                 text("short")};
    ASSERT_TRUE(OstrelUpdate::ConvertHistoryItem(full, &json));
    EXPECT_EQ(R"({"install_date":"2024-03-01","short_description":"short","size":"1024","title":"Fix one",)"
              R"("type":"patch","update_id":"FIX-1"})",
              json);
    EXPECT_TRUE(OstrelUpdate::ConvertHistoryItem(full, nullptr));
}

TEST(OstrelUpdate, HistoryListIsOneArrayAndRefusesABadCount)
{
    const OstrelUpdateHistoryItem items[] = {historyItem("FIX-1", "2024-03-01"), historyItem("FIX-2", nullptr)};
    std::string json;
    ASSERT_TRUE(OstrelUpdate::ConvertHistory(items, 2, &json));
    EXPECT_EQ(R"([{"install_date":"2024-03-01","update_id":"FIX-1"},{"update_id":"FIX-2"}])", json);
    // Each element is what the single conversion gives.
    std::string single;
    ASSERT_TRUE(OstrelUpdate::ConvertHistoryItem(items[1], &single));
    EXPECT_NE(std::string::npos, json.find(single));

    struct Case {
        const OstrelUpdateHistoryItem* items;
        int32_t count;
        bool result;
    };
    const Case cases[] = {
        {items, 0, true}, {nullptr, 0, true}, {nullptr, 2, false}, {items, -1, false}, {nullptr, -1, false}};
    for (const Case& c : cases) {
        json = "stale";
        EXPECT_EQ(c.result, OstrelUpdate::ConvertHistory(c.items, c.count, &json)) << c.count;
        // The text is the (empty) array in every case.
        EXPECT_EQ("[]", json) << c.count;
    }
    EXPECT_TRUE(OstrelUpdate::ConvertHistory(items, 2, nullptr));
}
