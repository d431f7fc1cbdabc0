// Package directories: forming, resolving, descendant checks and removal
// that never reaches the package root or anything outside it.
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/agent/PackageTestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using pkg_test::StatusLog;
using kvt_test::TempDir;
using CmdPackages::StatusUpdate;

class PackagePaths : public ::testing::Test
{
protected:
    StatusLog log;
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), log.event};
    TempDir dir;
};

// Runs the body with the working directory set to dir, and restores it.
template <class Body>
void InDirectory(const std::string& dir, Body body)
{
    const std::string previous = Poco::Path::current();
    ASSERT_EQ(0, ::chdir(dir.c_str()));
    body();
    ASSERT_EQ(0, ::chdir(previous.c_str()));
}

TEST_F(PackagePaths, FormsOneDirectoryLevelAndRefusesPathParts)
{
    std::string formed = "unchanged";
    EXPECT_TRUE(processor.FormPackageDirectory("/opt/pkgs", "tool", &formed));
    EXPECT_EQ("/opt/pkgs/tool/", formed);
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "formed package directory"));

    for (const char* name : {"", ".", "..", "a/b", "../x"})
    {
        formed = "unchanged";
        EXPECT_FALSE(processor.FormPackageDirectory("/opt/pkgs", name, &formed)) << name;
        EXPECT_EQ("unchanged", formed) << name;
    }

    // A relative base is made absolute first.
    InDirectory(dir.directory(), [&] {
        EXPECT_TRUE(processor.FormPackageDirectory("pkgs", "tool", &formed));
        EXPECT_EQ(Poco::Path::current() + "pkgs/tool/", formed);
    });
}

TEST_F(PackagePaths, FormPackagePathReportsThePathOrTheRefusal)
{
    SignatureTool tool(Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_SMALL);
    std::string formed;
    EXPECT_TRUE(processor.FormPackagePath(tool, "/packages", "printtool", &formed));
    EXPECT_EQ("/packages/printtool/", formed);
    EXPECT_EQ((std::vector<std::string>{"formed package directory", "package path: /packages/printtool/"}),
              log.Messages(StatusUpdate::processing));
    EXPECT_TRUE(processor.FormPackagePath(tool, "/packages/printtool/", "2.1", nullptr));

    EXPECT_FALSE(processor.FormPackagePath(tool, "/packages", "..", &formed));
    EXPECT_EQ("/packages/printtool/", formed);
    EXPECT_TRUE(log.Has(StatusUpdate::failed,
                        StatusLog::ExceptionText("exception when acquiring deployment package",
                                                 "unable to determine the package installation directory")));
}

TEST_F(PackagePaths, MakeAbsolutePathAndDescendants)
{
    struct Resolve
    {
        const char* base;
        const char* path;
        const char* expected;
    };
    const Resolve resolves[] = {
        {"/a/b/", "../sub/./d", "/a/sub/d"},
        {"/a/", "../../x", "/x"},
        {"/a/b/", "/abs/f", "/abs/f"},
        {"/a/b/", "sub/..", "/a/b/"},
    };
    for (const Resolve& r : resolves)
    {
        Poco::Path result;
        ASSERT_TRUE(processor.MakeAbsolutePath(Poco::Path(r.base), Poco::Path(r.path), &result)) << r.path;
        EXPECT_EQ(r.expected, result.toString()) << r.path;
    }
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "MakeAbsolutePath: \"/a/b/\" + \"../sub/d\" --> \"/a/sub/d\")"));

    struct Descendant
    {
        const char* path;
        bool below;
    };
    const Descendant cases[] = {
        {"/a/b/", false}, {"/a/b/sub/", true}, {"/a/b/x", true},  {"sub/../d/", true}, {"/a/bc/", false},
        {"/a/", false},   {"../x", false},     {"sub/..", false}, {"/a/b/..", false},  {"/other/b/x", false},
    };
    const Poco::Path root("/a/b/");
    for (const Descendant& c : cases)
        EXPECT_EQ(c.below, processor.IsPathDescendant(root, Poco::Path(c.path))) << c.path;

    // A relative root counts from the working directory.
    InDirectory(dir.directory(), [&] {
        EXPECT_TRUE(processor.IsPathDescendant(Poco::Path("rel/"), Poco::Path(dir.file("rel/x"))));
        EXPECT_FALSE(processor.IsPathDescendant(Poco::Path("rel/"), Poco::Path(dir.directory())));
    });
}

TEST_F(PackagePaths, RemovesVersionAndEmptiedParentsButNeverTheRoot)
{
    const std::string root = dir.file("pkgs/");
    dir.write("pkgs/tool/1.0/bin/run", "x");
    dir.write("pkgs/tool/1.0/package-directive.json", "{}");
    EXPECT_TRUE(processor.RemovePackageDirectory(root, root + "tool/1.0/"));
    EXPECT_FALSE(dir.exists("pkgs/tool"));
    EXPECT_TRUE(dir.exists("pkgs"));
    EXPECT_TRUE(log.Has(StatusUpdate::information, "removed package directory: " + root + "tool/1.0/"));

    // Another version keeps the name directory.
    dir.write("pkgs/tool/1.0/a", "x");
    dir.write("pkgs/tool/2.0/a", "x");
    EXPECT_TRUE(processor.RemovePackageDirectory(root, root + "tool/1.0/"));
    EXPECT_FALSE(dir.exists("pkgs/tool/1.0"));
    EXPECT_TRUE(dir.exists("pkgs/tool/2.0/a"));

    // A missing version still removes its empty parent.
    Poco::File(dir.file("pkgs/tool/2.0")).remove(true);
    EXPECT_TRUE(processor.RemovePackageDirectory(root, root + "tool/1.0/"));
    EXPECT_FALSE(dir.exists("pkgs/tool"));
    EXPECT_TRUE(dir.exists("pkgs"));
}

TEST_F(PackagePaths, LeavesTheRootAndEverythingOutsideAlone)
{
    const std::string root = dir.file("pkgs/");
    dir.write("pkgs/keep", "x");
    dir.write("outside/data", "precious");

    struct Case
    {
        std::string directory;
        bool result;
    };
    const Case cases[] = {
        {root, false},
        {dir.directory(), false},
        {dir.file("outside/"), false},
        {root + "tool/../../outside/", false},
        {root + "../outside/", false},
        {dir.file("missing/"), true},  // absent counts as removed; its parent is outside
    };
    for (const Case& c : cases)
    {
        log.updates.clear();
        EXPECT_EQ(c.result, processor.RemovePackageDirectory(root, c.directory)) << c.directory;
        EXPECT_EQ(c.result, log.Has(StatusUpdate::information, "removed package directory: " + c.directory))
            << c.directory;
        EXPECT_EQ("precious", kvt_test::ReadFile(dir.file("outside/data"))) << c.directory;
        EXPECT_TRUE(dir.exists("pkgs/keep")) << c.directory;
    }

    // A version directory that links outside: only the link goes.
    Poco::File(dir.file("pkgs/tool")).createDirectories();
    ASSERT_EQ(0, ::symlink(dir.file("outside").c_str(), dir.file("pkgs/tool/1.0").c_str()));
    EXPECT_TRUE(processor.RemovePackageDirectory(root, root + "tool/1.0/"));
    EXPECT_EQ("precious", kvt_test::ReadFile(dir.file("outside/data")));
    EXPECT_FALSE(dir.exists("pkgs/tool"));
}

TEST_F(PackagePaths, RelativeRootIsMadeAbsoluteBeforeRemoval)
{
    dir.write("pkgs/tool/1.0/a", "x");
    InDirectory(dir.directory(), [&] {
        EXPECT_FALSE(processor.RemovePackageDirectory("pkgs/", "pkgs/"));
        EXPECT_FALSE(processor.RemovePackageDirectory("pkgs", "."));
        EXPECT_TRUE(processor.RemovePackageDirectory("pkgs", "pkgs/tool/1.0"));
    });
    EXPECT_FALSE(dir.exists("pkgs/tool"));
    EXPECT_TRUE(dir.exists("pkgs"));
}

TEST_F(PackagePaths, CreateVerifyAndRemoveFiles)
{
    const std::string version = dir.file("pkgs/tool/1.0/");
    EXPECT_FALSE(processor.VerifyPackageAvailable(version));
    EXPECT_TRUE(processor.CreatePackageDirectory(version));
    EXPECT_TRUE(processor.VerifyPackageAvailable(version));
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "created package directory"));
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "verified package is available"));

    const std::string file = dir.write("pkgs/tool/1.0/log.txt", "x");
    EXPECT_TRUE(processor.RemoveFile(file));
    EXPECT_FALSE(Poco::File(file).exists());
    EXPECT_TRUE(processor.RemoveFile(file));
    EXPECT_EQ(2, log.Count(StatusUpdate::processing, "removed file: " + file));
}

TEST_F(PackagePaths, ExecutableOfAPackage)
{
    const std::string version = dir.file("pkgs/tool/1.0/");
    dir.write("pkgs/tool/1.0/bin/run", "#!/bin/sh\n");
    Poco::JSON::Object::Ptr package(new Poco::JSON::Object());
    Poco::JSON::Object::Ptr execute(new Poco::JSON::Object());
    execute->set("path", "bin/run");
    package->set("execute", execute);

    std::string resolved;
    EXPECT_TRUE(processor.VerifyExecutableAvailable(package, version, &resolved));
    EXPECT_EQ(version + "bin/run", resolved);
    EXPECT_TRUE(log.Has(StatusUpdate::processing, "verified executable available: " + resolved));

    execute->set("path", "bin/missing");
    EXPECT_FALSE(processor.VerifyExecutableAvailable(package, version, nullptr));
    execute->remove("path");
    EXPECT_FALSE(processor.VerifyExecutableAvailable(package, version, nullptr));
    EXPECT_TRUE(log.Has(StatusUpdate::failed, StatusLog::ExceptionText("exception verifying executable path",
                                                                        "unable to read local package path")));
    package->set("execute", "not a section");
    EXPECT_FALSE(processor.VerifyExecutableAvailable(package, version, nullptr));
    EXPECT_TRUE(log.Has(StatusUpdate::failed,
                        StatusLog::ExceptionText("exception verifying executable path",
                                                 "invalid execution information in directive package")));
    EXPECT_FALSE(processor.VerifyExecutableAvailable(Poco::JSON::Object::Ptr(), version, nullptr));
}

} // namespace
