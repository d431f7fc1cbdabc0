// Reading directive packet members, screening package names and versions,
// and the workorder identifiers.
#include "agent/packages/PackageProcessor.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

Poco::JSON::Object::Ptr Parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Must stay the first use of the counter in this program.
TEST(Workorder, FirstIsOneAndConcurrentCallsAreDistinctAndConsecutive)
{
    EXPECT_EQ("wo00000001", PackageProcessor::CreateWorkorder());

    std::mutex mutex;
    std::vector<std::string> issued;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
            {
                std::string workorder = PackageProcessor::CreateWorkorder();
                std::lock_guard<std::mutex> lock(mutex);
                issued.push_back(workorder);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::sort(issued.begin(), issued.end());
    ASSERT_EQ(2000u, issued.size());
    EXPECT_EQ("wo00000002", issued.front());
    EXPECT_EQ("wo00002001", issued.back());
    EXPECT_EQ(issued.end(), std::adjacent_find(issued.begin(), issued.end()));
}

TEST(DirectivePacket, MembersReadAsTextWithDefaults)
{
    const Poco::JSON::Object::Ptr packet = Parse(
        R"({"directive": {"version": 2, "pkgname": "tool", "flag": true, "nothing": null, "list": [1],
            "sub": {"x": "y"}},
            "package": {"pkgname": "tool", "version": "2"},
            "other": "text"})");
    const Poco::JSON::Query query(packet);
    struct Case
    {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"directive.version", "2"},     {"directive.pkgname", "tool"}, {"directive.flag", "true"},
        {"directive.nothing", "dflt"},  {"directive.list", "dflt"},    {"directive.sub", "dflt"},
        {"directive.absent", "dflt"},   {"other.member", "dflt"},      {"package.version", "2"},
        {"missing.version", "dflt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, PackageProcessor::QueryText(query, c.path, "dflt")) << c.path;

    // A "directive" that is an array or a text yields only defaults.
    for (const char* text : {R"({"directive": [{"action": "abort"}]})", R"({"directive": "abort"})"})
    {
        const Poco::JSON::Query other(Parse(text));
        EXPECT_EQ("execute", PackageProcessor::QueryText(other, "directive.action", "execute")) << text;
    }
}

TEST(DirectivePacket, NamesAndVersionsThatChangeAPathAreRefused)
{
    struct Case
    {
        std::string text;
        bool name;
        bool version;
    };
    const Case cases[] = {
        {"printtool", true, true},   {"print-tool_2", true, true}, {"1.2.3", true, true},
        {"com.acme.tool", true, true},
        {"..", false, false},        {".", false, false},          {"a/b", false, false},
        {"../etc", false, false},    {"a\\b", false, false},       {"a?b", false, false},
        {"a#b", false, false},       {"a%2e", false, false},       {"a b", false, false},
        {std::string("a\nb"), false, false}, {std::string("a\x7f"), false, false},
        {".hidden", true, true},     {"", false, true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.name, PackageProcessor::IsSafePackageName(c.text)) << c.text;
        EXPECT_EQ(c.version, PackageProcessor::IsSafePackageVersion(c.text)) << c.text;
    }
}

} // namespace
