// The sync program's command line: selection entries, the option table as the
// framework processes it, and the configuration text for the reporting library.
#include "sync/Ombrix.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Selection = Ombrix::Ombrix::SelectionMap;

TEST(OmbrixOptions, SelectionEntriesAreNormalisedAndTheFirstOneWins)
{
    const struct {
        std::string value;
        Selection expected;
    } cases[] = {
        {"/profiles:false", {{"/profiles", "false"}}},
        {"profiles:false", {{"/profiles", "false"}}},
        {" //media/ catalog//: true ", {{"/media/catalog", "true"}}},
        {"/:true", {{"/", "true"}}},
        {"a:b:c", {}},
        {":true", {}},
        {"profiles", {}},
    };
    for (const auto& c : cases) {
        Selection map;
        Ombrix::Ombrix::handleSelectionItem("ImportSelection", c.value, &map);
        EXPECT_EQ(map, c.expected) << c.value;
    }
    Selection map;
    Ombrix::Ombrix::handleSelectionItem("", "/profiles:false", &map);
    Ombrix::Ombrix::handleSelectionItem("", "profiles/:true", &map);
    EXPECT_EQ(map, (Selection{{"/profiles", "false"}}));
    Ombrix::Ombrix::handleSelectionItem("", "/x:true", nullptr); // a map of its own
}

TEST(OmbrixOptions, ConfigurationTextIsCompactWithEveryLeafAString)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    config->setString("Proxy.Password", "p\"w");
    config->setString("Proxy.Port", "8080");
    config->setString("Proxy", "ignored"); // a value beside sub-keys is left out
    config->setBool("AppendEOL", true);
    config->setString("Brimlet.StatusFile", "/tmp/s.jsonl");
    config->setInt("Count", 3);
    std::string text;
    EXPECT_TRUE(Ombrix::Config::Convert(*config, text));
    EXPECT_EQ(text, R"({"AppendEOL":"true","Brimlet":{"StatusFile":"/tmp/s.jsonl"},"Count":"3",)"
                    R"("Proxy":{"Password":"p\"w","Port":"8080"}})");
}

// One application object per process: the framework allows no second one.
TEST(OmbrixOptions, CommandLineFillsTheSelectionMapsAndTheConfiguration)
{
    Poco::AutoPtr<Ombrix::Ombrix> app(new Ombrix::Ombrix);
    std::vector<std::string> words = {"Ombrix",
                                      "127.0.0.9",
                                      "--ImportSelection=/profiles:false",
                                      "--ImportSelection=profiles:true",
                                      "--ExportSelection=media/catalog:true",
                                      "--ImportPath=/tmp/p.zip",
                                      "--ReplaceMediaCatalog",
                                      "-h",
                                      "--ExportSelection=/late:true"};
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(&w[0]);
    }
    app->init(int(argv.size()), argv.data());
    EXPECT_TRUE(app->HelpRequested());
    EXPECT_EQ(app->ImportSelection(), (Selection{{"/profiles", "false"}}));
    EXPECT_EQ(app->ExportSelection(), (Selection{{"/media/catalog", "true"}}));
    EXPECT_EQ(app->config().getString("ImportPath"), "/tmp/p.zip");
    EXPECT_EQ(app->config().getString("ReplaceMediaCatalog"), "");
    EXPECT_FALSE(app->config().has("late"));
    app->defineProperty("Version=KXR2");
    app->defineProperty("Flag");
    EXPECT_EQ(app->config().getString("Version"), "KXR2");
    EXPECT_EQ(app->config().getString("Flag"), "");
}

} // namespace
