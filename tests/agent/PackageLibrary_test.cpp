// The package library: reading it from disk, keys, look-ups with check
// times, merging a package with the library's copy, and storing.
#include "agent/packages/PackageProcessor.h"
#include "tests/agent/PackageTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>

#include <gtest/gtest.h>

namespace {

using pkg_test::StatusLog;
using kvt_test::TempDir;
using CmdPackages::StatusUpdate;
using Poco::JSON::Object;

Object::Ptr Parse(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

class PackageLibrary : public ::testing::Test
{
protected:
    void SetUp() override { pkg_test::ResetLibrary(); }

    Object::Ptr Query(const std::string& name, const std::string& version, Poco::Timestamp* checkTime = nullptr)
    {
        const Poco::JSON::Query query(pkg_test::LibraryRoot());
        return processor.QueryLibrary(query, name, version, checkTime);
    }

    StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
    TempDir dir;
};

TEST_F(PackageLibrary, KeysTranslateDotsAndBracketsAndUseTheDefaultVersion)
{
    Object::Ptr root = pkg_test::LibraryRoot();
    root->set("printtool", Parse(R"({"default": "2.1"})"));
    const Poco::JSON::Query query(root);
    struct Case
    {
        const char* name;
        const char* version;
        const char* key;
    };
    const Case cases[] = {
        {"tools.util[2]", "1.0.3", "tools-util(2).1-0-3"},
        {"printtool", "", "printtool.2.1"},
        {"other", "", ""},
        {"", "1.0", ""},
        {"printtool", "1.0timecheck", "printtool.1-0timecheck"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.key, PackageProcessor::MakeLibraryKey(query, c.name, c.version)) << c.name << " " << c.version;
}

TEST_F(PackageLibrary, ReadsEveryPackageDirectiveTwoLevelsBelowTheRoot)
{
    dir.write("pkgs/tool/1.0/package-directive.json", R"({"pkgsig": "dot", "version": "1.0"})");
    dir.write("pkgs/tool/1-0/package-directive.json", R"({"pkgsig": "dash"})");
    dir.write("pkgs/tool/2.0/package-directive.json", R"([1, 2])");
    dir.write("pkgs/tool/3.0/package-directive.json", "not json");
    dir.write("pkgs/other/0.1/package-directive.json", R"({"pkgsig": "o"})");
    dir.write("pkgs/deeper/x/y/package-directive.json", R"({"pkgsig": "no"})");

    EXPECT_TRUE(processor.ReadLibrary(dir.file("pkgs")));
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "found 5 packages at: " + dir.file("pkgs/*/*/package-directive.json")));
    // 1.0 sorts after 1-0 and wins the shared slot.
    ASSERT_FALSE(Query("tool", "1.0").isNull());
    EXPECT_EQ("dot", Query("tool", "1.0")->getValue<std::string>("pkgsig"));
    EXPECT_EQ("o", Query("other", "0.1")->getValue<std::string>("pkgsig"));
    for (const char* bad : {"2.0", "3.0"})
        EXPECT_TRUE(log.Has(StatusUpdate::processing,
                            "package directive not found at: " + dir.file("pkgs/tool/") + bad + "/package-directive.json"));
    EXPECT_TRUE(log.Has(StatusUpdate::information, "adding package to library: " + dir.file("pkgs/other/0.1/package-directive.json")));
    EXPECT_TRUE(Query("tool", "2.0").isNull());
}

TEST_F(PackageLibrary, ChecksTimesAndDroppedPackages)
{
    Object::Ptr package = Parse(R"({"pkgsig": "s"})");
    ASSERT_TRUE(PackageProcessor::UpdateLibrary("tool", "1.0", false, package));
    Poco::Timestamp checkTime;
    EXPECT_EQ(package.get(), Query("tool", "1.0", &checkTime).get());
    EXPECT_EQ(0, checkTime.epochMicroseconds());

    const Poco::Timestamp before;
    ASSERT_TRUE(PackageProcessor::UpdateLibrary("tool", "latest", true, package));
    Query("tool", "latest", &checkTime);
    EXPECT_GE(checkTime, before);

    ASSERT_TRUE(PackageProcessor::UpdateLibrary("tool", "1.0", false, Object::Ptr()));
    EXPECT_TRUE(Query("tool", "1.0").isNull());

    EXPECT_FALSE(PackageProcessor::UpdateLibrary("", "1.0", false, package));
    EXPECT_FALSE(PackageProcessor::UpdateLibrary("tool", "", false, package));
    PackageProcessor::s_PkgLibrary.LookupValue("root", PackageProcessor::LIBDATA())->library = nullptr;
    EXPECT_FALSE(PackageProcessor::UpdateLibrary("tool", "1.0", false, package));
}

TEST_F(PackageLibrary, MergesSectionsOnlyWhenSignaturesAgree)
{
    Object::Ptr stored = Parse(R"({"pkgsig": "A", "deploy": {"type": "binary"}, "execute": {"sig": "x"},
                                   "undeploy": {}, "delete": {}})");
    PackageProcessor::UpdateLibrary("tool", "1.0", false, stored);

    // Adopting the library's object.
    Object::Ptr adopted;
    EXPECT_TRUE(processor.MergePackage("tool", "1.0", stored, &adopted));
    EXPECT_EQ(stored.get(), adopted.get());

    struct Case
    {
        const char* own;
        bool merged;
        bool sectionsShared;
    };
    const Case cases[] = {
        {R"({"pkgsig": "A", "execute": {"sig": "own"}})", true, true},
        {R"({"execute": {"sig": "own"}})", true, true},
        {R"({"pkgsig": "B", "execute": {"sig": "own"}})", false, false},
    };
    for (const Case& c : cases)
    {
        log.updates.clear();
        PackageProcessor::UpdateLibrary("tool", "1.0", false, stored);
        Object::Ptr own = Parse(c.own);
        EXPECT_EQ(c.merged, processor.MergePackage("tool", "1.0", stored, &own)) << c.own;
        EXPECT_EQ("own", own->getObject("execute")->getValue<std::string>("sig")) << c.own;
        EXPECT_EQ(c.sectionsShared, own->getObject("deploy").get() == stored->getObject("deploy").get()) << c.own;
        EXPECT_EQ(c.merged, log.Has(StatusUpdate::information, "finished adding package information from library"));
        EXPECT_EQ(!c.merged, log.Has(StatusUpdate::information, "found mismatched signatures when ckecking library"));
        // The caller's object is what the library holds afterwards.
        EXPECT_EQ(own.get(), Query("tool", "1.0").get()) << c.own;
    }

    // Nothing on either side.
    log.updates.clear();
    Object::Ptr none;
    EXPECT_FALSE(processor.MergePackage("gone", "1.0", Object::Ptr(), &none));
    // An empty library is information, not a failure.
    EXPECT_TRUE(log.Has(StatusUpdate::information, "package was not found in library"));
    EXPECT_TRUE(log.Messages(StatusUpdate::failed).empty());
    EXPECT_TRUE(Query("gone", "1.0").isNull());

    // An own object and nothing in the library.
    Object::Ptr own = Parse(R"({"pkgsig": "C"})");
    EXPECT_FALSE(processor.MergePackage("new", "1.0", Object::Ptr(), &own));
    EXPECT_TRUE(log.Has(StatusUpdate::information, "package was not found in library"));
    EXPECT_EQ(own.get(), Query("new", "1.0").get());
}

} // namespace
