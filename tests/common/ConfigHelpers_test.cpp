#include "common/ConfigHelpers.h"
#include "tests/support/CaptureChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

using kvt_common::CfgItemList;
using kvt_common::CfgPropMap;
using Poco::AutoPtr;
using Poco::Util::MapConfiguration;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

AutoPtr<MapConfiguration> MakeConfig(const Entries& entries)
{
    AutoPtr<MapConfiguration> config = new MapConfiguration;
    for (const auto& e : entries)
        config->setString(e.first, e.second);
    return config;
}

std::string Keys(const Poco::Util::AbstractConfiguration& config, const std::string& prefix = "")
{
    // Every key holding a value, as "k=v;" in key order.
    std::string out;
    Poco::Util::AbstractConfiguration::Keys keys;
    config.keys(prefix, keys);
    for (const std::string& k : keys)
    {
        const std::string full = prefix.empty() ? k : prefix + "." + k;
        if (config.has(full))
            out += full + "=" + config.getString(full) + ";";
        out += Keys(config, full);
    }
    return out;
}

using kvt_test::CaptureChannel;

class TestApp : public Poco::Util::Application
{
};

} // namespace

// --- configuration as JSON text --------------------------------------------

struct ConvertCase
{
    const char* name;
    Entries entries;
    const char* json;
};

class ConvertTest : public ::testing::TestWithParam<ConvertCase>
{
};

TEST_P(ConvertTest, NestsOneObjectPerKeyLevel)
{
    const ConvertCase& c = GetParam();
    AutoPtr<MapConfiguration> config = MakeConfig(c.entries);
    std::string out = "previous";
    EXPECT_TRUE(Config::Convert(*config, out));
    EXPECT_EQ(c.json, out);
    EXPECT_EQ(c.json, static_cast<const std::string&>(kvt_common::JSONStringConfiguration(*config)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertTest,
    ::testing::Values(
        ConvertCase{"Nested", {{"a.b", "1"}, {"a.e", "x"}, {"d", "2"}}, R"({"a":{"b":"1","e":"x"},"d":"2"})"},
        ConvertCase{"ValueBesideSubKeysIsLost", {{"a", "1"}, {"a.b", "2"}}, R"({"a":{"b":"2"}})"},
        ConvertCase{"Empty", {}, "{}"},
        ConvertCase{"IndexedKeysAreMembers",
                    {{"WebServer.Prop", "service:gateway"}, {"WebServer.Prop[1]", "port:80"}},
                    R"({"WebServer":{"Prop":"service:gateway","Prop[1]":"port:80"}})"},
        ConvertCase{"ByteOrderOfNames", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, R"({"B":"2","a":"3","b":"1"})"},
        ConvertCase{"ValuesAreEscapedStrings", {{"q", "say \"hi\" \\ now\n"}, {"n", "true"}},
                    R"({"n":"true","q":"say \"hi\" \\ now\n"})"},
        ConvertCase{"ReferencesAreResolved", {{"x", "${y}/bin"}, {"y", "/opt"}},
                    R"({"x":"/opt/bin","y":"/opt"})"}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) { return std::string(info.param.name); });

TEST(ConvertFailure, LeavesTheCallersTextAndStillSucceeds)
{
    AutoPtr<MapConfiguration> config = MakeConfig({{"a", "1"}, {"loop", "${loop}"}});
    std::string out = "previous";
    EXPECT_TRUE(Config::Convert(*config, out));
    EXPECT_EQ("previous", out);
    EXPECT_THROW(kvt_common::JSONStringConfiguration{*config}, Poco::CircularReferenceException);
}

TEST(JSONObjectConfiguration, ReadsStringMembersUnderDottedKeys)
{
    AutoPtr<kvt_common::JSONObjectConfiguration> config = new kvt_common::JSONObjectConfiguration(
        R"({"a":{"b":"1","e":"x","n":null,"o":{}},"d":"2","z":null})");
    EXPECT_EQ("a.b=1;a.e=x;d=2;", Keys(*config));

    // Round trip: what Convert wrote reads back as the same configuration.
    AutoPtr<MapConfiguration> source =
        MakeConfig({{"WebServer.Prop", "service:gateway"}, {"WebServer.Prop[1]", "port:80"}, {"d", "2"}});
    std::string text;
    Config::Convert(*source, text);
    AutoPtr<kvt_common::JSONObjectConfiguration> back = new kvt_common::JSONObjectConfiguration(text);
    EXPECT_EQ(Keys(*source), Keys(*back));
}

TEST(JSONObjectConfiguration, TextThatIsNoObjectGivesAnEmptyConfiguration)
{
    for (const char* text : {"", "[1,2]", "abc", "{\"a\":", "5"})
    {
        SCOPED_TRACE(text);
        AutoPtr<kvt_common::JSONObjectConfiguration> config = new kvt_common::JSONObjectConfiguration(text);
        EXPECT_EQ("", Keys(*config));
    }
}

TEST(JSONObjectConfiguration, NonStringMemberFailsTheConstruction)
{
    for (const char* text : {R"({"a":1})", R"({"a":{"b":true}})", R"({"a":["x"]})"})
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(AutoPtr<kvt_common::JSONObjectConfiguration>(new kvt_common::JSONObjectConfiguration(text)),
                     Poco::BadCastException);
    }
}

// --- property lists ----------------------------------------------------------

TEST(FormatConfigItem, BracketsFollowTheKey)
{
    EXPECT_EQ("WebServer", kvt_common::FormatConfigItem("WebServer", 0));
    EXPECT_EQ("WebServer[1]", kvt_common::FormatConfigItem("WebServer", 1));
    EXPECT_EQ("WebServer[12]", kvt_common::FormatConfigItem("WebServer", 12));
    EXPECT_EQ("WebServer.Prop", kvt_common::FormatConfigItem("WebServer", "Prop", 0));
    EXPECT_EQ("WebServer.Prop[3]", kvt_common::FormatConfigItem("WebServer", "Prop", 3));
    EXPECT_EQ("WebServer[2].Prop[1]",
              kvt_common::FormatConfigItem(kvt_common::FormatConfigItem("WebServer", 2), "Prop", 1));
}

struct PropsCase
{
    const char* name;
    Entries entries;
    std::vector<CfgPropMap> maps;
};

class ReadCfgPropsTest : public ::testing::TestWithParam<PropsCase>
{
};

TEST_P(ReadCfgPropsTest, ReadsSectionsAndItems)
{
    const PropsCase& c = GetParam();
    AutoPtr<MapConfiguration> config = MakeConfig(c.entries);
    std::vector<CfgPropMap> maps;
    EXPECT_TRUE(kvt_common::ReadCfgProps("WebServer", "Prop", "prop", *config, &maps));
    EXPECT_EQ(c.maps, maps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCfgPropsTest,
    ::testing::Values(
        PropsCase{"RepeatedNameStartsNextMap",
                  {{"WebServer.Prop", "service:gateway"}, {"WebServer.Prop[1]", "port:80"},
                   {"WebServer.Prop[2]", "service:local"}},
                  {{{"port", "80"}, {"service", "gateway"}}, {{"service", "local"}}}},
        PropsCase{"GapEndsTheItems",
                  {{"WebServer.Prop", "a:1"}, {"WebServer.Prop[2]", "b:2"}},
                  {{{"a", "1"}}}},
        PropsCase{"NoFirstItemNoSection", {{"WebServer.Prop[1]", "a:1"}, {"WebServer[1].Prop", "b:2"}}, {}},
        PropsCase{"EverySectionStartsAMap",
                  {{"WebServer.Prop", "a:1"}, {"WebServer[1].Prop", "b:2"}, {"WebServer[1].Prop[1]", "c:3"},
                   {"WebServer[2].Prop", "d:4"}},
                  {{{"a", "1"}}, {{"b", "2"}, {"c", "3"}}, {{"d", "4"}}}},
        PropsCase{"GapEndsTheSections",
                  {{"WebServer.Prop", "a:1"}, {"WebServer[2].Prop", "b:2"}},
                  {{{"a", "1"}}}},
        PropsCase{"SplitAtFirstColonOnly",
                  {{"WebServer.Prop", "gateway"}, {"WebServer.Prop[1]", ":anonymous"},
                   {"WebServer.Prop[2]", "empty:"}, {"WebServer.Prop[3]", "url:https://h:8443/x"},
                   {"WebServer.Prop[4]", " name : value "}},
                  {{{"prop", "gateway"}, {"", "anonymous"}, {"empty", ""}, {"url", "https://h:8443/x"},
                    {" name ", " value "}}}},
        PropsCase{"EmptyValueIsSkipped",
                  {{"WebServer.Prop", "a:1"}, {"WebServer.Prop[1]", ""}, {"WebServer.Prop[2]", "b:2"}},
                  {{{"a", "1"}, {"b", "2"}}}},
        PropsCase{"EmptyFirstItemStillOpensTheSection",
                  {{"WebServer.Prop", ""}, {"WebServer[1].Prop", "b:2"}},
                  {{{"b", "2"}}}}),
    [](const ::testing::TestParamInfo<PropsCase>& info) { return std::string(info.param.name); });

TEST(ReadCfgItems, KeepsItemsInOrderAndSplitsLikeTheMaps)
{
    AutoPtr<MapConfiguration> config = MakeConfig(
        {{"S.K", "b:1"}, {"S.K[1]", "a:2"}, {"S.K[2]", "b:3"}, {"S[1].K", "x"}});
    std::vector<CfgItemList> lists;
    EXPECT_TRUE(kvt_common::ReadCfgItems("S", "K", "def", *config, &lists));
    const std::vector<CfgItemList> expected = {{{"b", "1"}, {"a", "2"}}, {{"b", "3"}}, {{"def", "x"}}};
    EXPECT_EQ(expected, lists);
}

TEST(ReadCfgProps, JoinsTheCallersLastMapAndDropsEmptyOnes)
{
    AutoPtr<MapConfiguration> config = MakeConfig({{"S.K", "y:2"}, {"S.K[1]", "x:3"}});
    std::vector<CfgPropMap> maps = {{}, {{"x", "1"}}};
    EXPECT_TRUE(kvt_common::ReadCfgProps("S", "K", "prop", *config, &maps));
    const std::vector<CfgPropMap> expected = {{{"x", "1"}, {"y", "2"}}, {{"x", "3"}}};
    EXPECT_EQ(expected, maps);

    // Without a vector the list is read and dropped.
    EXPECT_TRUE(kvt_common::ReadCfgProps("S", "K", "prop", *config));
    // Nothing configured: nothing added.
    std::vector<CfgPropMap> none;
    EXPECT_TRUE(kvt_common::ReadCfgProps("Missing", "K", "prop", *config, &none));
    EXPECT_TRUE(none.empty());
}

TEST(ReadCfgProps, UnresolvableValueIsLoggedAndWhatWasReadStays)
{
    AutoPtr<TestApp> app = new TestApp;
    AutoPtr<CaptureChannel> channel = new CaptureChannel;
    app->logger().setChannel(channel);
    app->logger().setLevel(Poco::Message::PRIO_ERROR);

    AutoPtr<MapConfiguration> config =
        MakeConfig({{"S.K", "a:1"}, {"S.K[1]", "${loop}"}, {"S.K[2]", "b:2"}, {"loop", "${loop}"}});
    std::vector<CfgPropMap> maps;
    EXPECT_TRUE(kvt_common::ReadCfgProps("S", "K", "prop", *config, &maps));
    const std::vector<CfgPropMap> expected = {{{"a", "1"}}};
    EXPECT_EQ(expected, maps);
    ASSERT_EQ(1u, channel->messages.size());
    EXPECT_THAT(channel->messages[0].getText(),
                ::testing::HasSubstr("exception when reading configuration properties"));
    app->logger().setChannel(nullptr);
}

TEST(ReadCfgTypes, ItemFormAddsToTheLastSet)
{
    std::vector<CfgPropMap> maps;
    EXPECT_TRUE(kvt_common::ReadCfgTypes(std::string("a:1"), "prop", &maps));
    EXPECT_TRUE(kvt_common::ReadCfgTypes(std::string("a:2"), "prop", &maps));
    EXPECT_TRUE(kvt_common::ReadCfgTypes(std::string("free"), "prop", &maps));
    const std::vector<CfgPropMap> expected = {{{"a", "1"}}, {{"a", "2"}, {"prop", "free"}}};
    EXPECT_EQ(expected, maps);
}

TEST(ConfigTools, InsertKeepsTheFirstValueInAMapAndEveryPairInAList)
{
    CfgPropMap map;
    CfgItemList list;
    for (const auto& item : {kvt_common::CfgItem("a", "1"), kvt_common::CfgItem("a", "2")})
    {
        kvt_common::ConfigTools::InsertCfgItem(item, map);
        kvt_common::ConfigTools::InsertCfgItem(item, list);
    }
    EXPECT_EQ((CfgPropMap{{"a", "1"}}), map);
    EXPECT_EQ((CfgItemList{{"a", "1"}, {"a", "2"}}), list);
}

// --- copy and removal ----------------------------------------------------------

TEST(CopyCfgProps, AppendsEntriesBehindTheFirstFreeIndex)
{
    AutoPtr<MapConfiguration> src =
        MakeConfig({{"A", "own"}, {"A.x", "1"}, {"A[1]", "own"}, {"A[1].x", "2"}, {"A[1].y", "3"},
                    {"A[3]", "own"}, {"A[3].x", "lost"}});
    AutoPtr<MapConfiguration> dst = MakeConfig({{"B", "old"}, {"B.x", "0"}});

    EXPECT_TRUE(kvt_common::CopyCfgProps("A", "B", *src, dst.get()));
    // A[2] is missing, so A[3] is not reached; entries' own values stay behind.
    EXPECT_EQ("B=old;B.x=0;B[1].x=1;B[2].x=2;B[2].y=3;", Keys(*dst));

    EXPECT_TRUE(kvt_common::CopyCfgProps("A", "B", *src, nullptr));
}

TEST(RemoveCfgProps, RemovesKeyWithSubKeysAndEndsOnReadOnlyLayers)
{
    AutoPtr<MapConfiguration> config = MakeConfig({{"A", "1"}, {"A.x", "2"}, {"Ab", "3"}});
    EXPECT_TRUE(kvt_common::RemoveCfgProps("A", *config));
    EXPECT_EQ("Ab=3;", Keys(*config));

    AutoPtr<Poco::Util::LayeredConfiguration> layered = new Poco::Util::LayeredConfiguration;
    AutoPtr<MapConfiguration> writable = MakeConfig({{"A", "w"}});
    layered->addWriteable(writable, 0);
    layered->add(MakeConfig({{"A", "r"}}), 10);
    EXPECT_TRUE(kvt_common::RemoveCfgProps("A", *layered));
    EXPECT_FALSE(writable->has("A"));
    EXPECT_EQ("r", layered->getString("A"));
}
