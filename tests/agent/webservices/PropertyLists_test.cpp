// Property lists of web servers, certificates and macro sets.
#include "WsTestSupport.h"

#include "agent/webservices/WebServices.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

using CmdPackages::StatusUpdate;
using namespace wstest;

namespace {

typedef std::vector<std::map<std::string, std::string>> PropList;

TEST(PropertyLists, FormatConfigItem)
{
    EXPECT_EQ(WebServices::FormatConfigItem("WebServer", "Prop", 0), "WebServer.Prop");
    EXPECT_EQ(WebServices::FormatConfigItem("WebServer", "Prop", 2), "WebServer.Prop[2]");
}

TEST(PropertyLists, ItemTexts)
{
    const struct
    {
        std::vector<std::string> items;
        std::vector<bool> results;
        PropList expected;
    } cases[] = {
        {{"port:8080"}, {true}, {{{"port", "8080"}}}},
        {{"url:http://host:80/x"}, {true}, {{{"url", "http://host:80/x"}}}},
        {{":value"}, {true}, {{{"", "value"}}}},
        {{"name:"}, {true}, {{{"name", ""}}}},
        {{" spaced : value "}, {true}, {{{" spaced ", " value "}}}},
        {{"service:a", "port:1", "service:b", "port:2"}, {true, true, true, true},
         {{{"service", "a"}, {"port", "1"}}, {{"service", "b"}, {"port", "2"}}}},
        {{"port:1", "port:2"}, {true, true}, {{{"port", "1"}}, {{"port", "2"}}}},
        {{"service:a", "port:1", "port:2", "service:b"}, {true, true, true, true},
         {{{"service", "a"}, {"port", "1"}}, {{"port", "2"}, {"service", "b"}}}},
        {{"Port:1", "port:2"}, {true, true}, {{{"Port", "1"}, {"port", "2"}}}},
        {{"port:1", "no colon"}, {true, false}, {{{"port", "1"}}}},
        {{"no colon"}, {false}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.items.front());
        StatusRecorder status;
        WebServices ws(status.event);
        PropList list;
        std::size_t failures = 0;
        for (std::size_t i = 0; i < c.items.size(); ++i)
        {
            const bool ok = ws.ReadCfgServerProps(c.items[i], &list);
            EXPECT_EQ(ok, c.results[i]) << c.items[i];
            failures += ok ? 0 : 1;
        }
        EXPECT_EQ(list, c.expected);
        EXPECT_EQ(status.count(StatusUpdate::failed), failures);
        for (const auto& failure : status.Messages(StatusUpdate::failed))
        {
            EXPECT_TRUE(contains(failure, "exception when reading configuration properties")) << failure;
            EXPECT_TRUE(contains(failure, "configuration property is not in the form key:value")) << failure;
        }
    }
}

TEST(PropertyLists, NoListParsesOnly)
{
    WebServices ws;
    EXPECT_TRUE(ws.ReadCfgServerProps("a:b", nullptr));
    EXPECT_FALSE(ws.ReadCfgServerProps("ab", nullptr));
}

TEST(PropertyLists, ReadFromConfiguration)
{
    // Each list starts with one set taken from the command line.
    const struct
    {
        std::map<std::string, std::string> keys;
        bool result;
        PropList expected;
    } cases[] = {
        {{{"WebServer.Prop[1]", "port:1"}}, false, {{{"service", "cmdline"}}}},
        {{{"WebServer.Prop", "port:1"}, {"WebServer.Prop[1]", ""}, {"WebServer.Prop[2]", "binding:127.0.0.1"}},
         false, {{{"service", "cmdline"}, {"port", "1"}, {"binding", "127.0.0.1"}}}},
        {{{"WebServer.Prop", "service:a"}, {"WebServer.Prop[1]", "port:2"}, {"WebServer.Prop[3]", "port:4"}},
         false, {{{"service", "cmdline"}}, {{"service", "a"}, {"port", "2"}}}},
        {{{"WebServer", "x"}}, true, {{{"service", "cmdline"}}}},
        {{{"WebServer", ""}, {"WebServer.Prop", "bad"}, {"WebServer.Prop[1]", "service:web"}},
         true, {{{"service", "cmdline"}}, {{"service", "web"}}}},
    };
    for (const auto& c : cases)
    {
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        for (const auto& kv : c.keys)
            config->setString(kv.first, kv.second);
        StatusRecorder status;
        WebServices ws(status.event);
        PropList list{{{"service", "cmdline"}}};
        EXPECT_EQ(ws.ReadCfgServerProps("WebServer", "Prop", *config, &list), c.result);
        EXPECT_EQ(list, c.expected);
        // A malformed item is reported and the reading goes on.
        EXPECT_EQ(status.count(StatusUpdate::failed), c.keys.count("WebServer.Prop") && c.keys.at("WebServer.Prop") == "bad" ? 1u : 0u);
    }
}

} // namespace
