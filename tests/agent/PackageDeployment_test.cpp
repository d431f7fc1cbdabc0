// Deployment and undeployment of signed packages: each deployment type, the
// record of a deployed version, refused files that leave the installed
// version alone, archives and target names that try to leave the version
// directory, and (un)installer runs whose exit status decides.
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/agent/DeploymentTestSupport.h"
#include "tests/agent/PackageTestSupport.h"
#include "tests/support/RunProcess.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Query.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;
using Poco::JSON::Object;
using deploy_test::Compact;
using deploy_test::IsExecutable;
using deploy_test::kToolScript;
using deploy_test::PackageDeployment;
using deploy_test::ParseObject;

TEST_F(PackageDeployment, DeploysEachTypeAfterItsSignatureHeld)
{
    const std::string installer = "#!/bin/sh\necho installed > \"$1/installed.txt\"\n";
    struct Case
    {
        const char* deploy;
        std::string bytes;
        std::vector<std::pair<std::string, std::string>> files;  // below the version directory
        bool executable;
    };
    const Case cases[] = {
        {R"({"type": "binary", "targetname": "tool.sh"})", kToolScript, {{"tool.sh", kToolScript}}, false},
        {R"({"type": "compressed", "targetname": "tool.zip"})",
         deploy_test::MakeZip({{"bin/", ""}, {"bin/tool.sh", kToolScript}, {"readme.txt", "read me"}}),
         {{"bin/tool.sh", kToolScript}, {"readme.txt", "read me"}},
         false},
        {R"({"type": "installer", "targetname": "setup.sh", "args": "{inspath}"})", installer,
         {{"setup.sh", installer}, {"installed.txt", "installed\n"}}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.deploy);
        pkg_test::ResetLibrary();
        log.updates.clear();
        Object::Ptr package = Package("1.0", c.bytes, c.deploy);
        ASSERT_TRUE(Deploy(package));

        EXPECT_TRUE(log.Has(StatusUpdate::information, "signature is verified to be correct"));
        EXPECT_TRUE(log.Has(StatusUpdate::information, "deployed package in directive"));
        EXPECT_EQ(Compact(*package), kvt_test::ReadFile(VersionDir("1.0") + "package-directive.json"));
        for (const auto& file : c.files)
            EXPECT_EQ(file.second, kvt_test::ReadFile(VersionDir("1.0") + file.first)) << file.first;
        EXPECT_EQ(c.executable, IsExecutable(VersionDir("1.0") + c.files.front().first));
        EXPECT_FALSE(Poco::File(VersionDir("1.0") + "tool.zip").exists());
    }
}

TEST_F(PackageDeployment, RefusedFileLeavesTheInstalledVersionWorking)
{
    const std::string uninstallLog = area.file("uninstall.log");
    const std::string uninstaller = "#!/bin/sh\necho \"$1\" >> '" + uninstallLog + "'\n";
    Object::Ptr installed = Package("1.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
    AddUninstaller(installed, uninstaller);
    ASSERT_TRUE(Deploy(installed));

    cloud.Route("GET", "/api/agents/packages/files/broken", "", 200, 7);
    struct Case
    {
        const char* what;
        std::string deploy;
        std::string signature;
        const char* failure;
        bool keptInLibrary;  // a file that was had and refused drops the version
    };
    const Case cases[] = {
        {"tampered", R"({"type": "binary", "targetname": "tool.sh"})", Sign("#!/bin/sh\necho tool-2.0\n"),
         "deployment package has an invalid signature", false},
        {"download failed", R"({"type": "binary", "targetname": "tool.sh", "netsrcpath": "/api/agents/packages/files/broken"})",
         Sign("anything"), "unable to retrieve directive package", false},
        {"unknown type", R"({"type": "zip", "targetname": "tool.sh"})", "", "unsupported deployment type (zip)", true},
        {"type in other case", R"({"type": "Binary", "targetname": "tool.sh"})", "",
         "unsupported deployment type (Binary)", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.updates.clear();
        Object::Ptr next = Package("2.0", "#!/bin/sh\necho evil\n", c.deploy, c.signature);
        AddUninstaller(next, uninstaller);
        processor.UpdateLibrary("tool", "2.0", false, next);

        EXPECT_FALSE(Deploy(next));
        bool reported = false;
        for (const std::string& message : log.Messages(StatusUpdate::failed))
            reported = reported || message.find(c.failure) != std::string::npos;
        EXPECT_TRUE(reported) << c.failure;

        // Nothing of the earlier version was undone or removed.
        EXPECT_FALSE(Poco::File(uninstallLog).exists());
        EXPECT_FALSE(Poco::File(VersionDir("2.0")).exists());
        EXPECT_EQ(Compact(*installed), kvt_test::ReadFile(VersionDir("1.0") + "package-directive.json"));
        const kvt_test::RunResult run = kvt_test::RunProcess("/bin/sh", {VersionDir("1.0") + "tool.sh"});
        EXPECT_EQ(0, run.exitCode);
        EXPECT_EQ("tool-1.0\n", run.out);
        EXPECT_EQ(c.keptInLibrary, LibraryHolds("2.0"));
    }
}

TEST_F(PackageDeployment, ArchiveEntriesStayInsideTheVersionDirectory)
{
    // A link that an earlier deployment left, leading out.
    Poco::File(VersionDir("1.0")).createDirectories();
    ASSERT_EQ(0, ::symlink(area.file("outside").c_str(), (VersionDir("1.0") + "link").c_str()));

    const std::vector<std::string> names = {"../../../outside/relative.txt", area.file("outside/absolute.txt"),
                                            "bin/../../../../outside/nested.txt", "link/through-link.txt"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        log.updates.clear();
        const std::string archive = deploy_test::MakeZip({{"good.txt", "good"}, {name, "escaped"}});
        Object::Ptr package =
            Package("1.0", archive, R"({"type": "compressed", "targetname": "t.zip", "replaceall": false})");
        EXPECT_FALSE(Deploy(package));

        EXPECT_TRUE(Outside().empty());
        EXPECT_FALSE(Poco::File(VersionDir("1.0")).exists());
        EXPECT_EQ(1, log.Count(StatusUpdate::failed,
                               "decompression error (entry leads outside the target directory: " + name + ")"));
        EXPECT_TRUE(log.Has(StatusUpdate::failed, "unable to deploy archive / zip package"));

        Poco::File(VersionDir("1.0")).createDirectories();
        ASSERT_EQ(0, ::symlink(area.file("outside").c_str(), (VersionDir("1.0") + "link").c_str()));
    }
}

TEST_F(PackageDeployment, TargetNamesStayInsideTheirDirectory)
{
    Object::Ptr binary =
        Package("1.0", kToolScript, R"({"type": "binary", "targetname": "../../../outside/tool.sh"})");
    EXPECT_FALSE(Deploy(binary));
    EXPECT_TRUE(log.Has(StatusUpdate::failed,
                        "deployment exception (Exception: failed to deploy binary package)"));

    // An uninstaller whose name leads out is neither written nor run.
    Object::Ptr package = Package("1.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
    ASSERT_TRUE(Deploy(package));
    AddUninstaller(package, "#!/bin/sh\ntouch '" + area.file("outside/ran") + "'\n",
                   R"({"targetname": "../../../outside/uninstall.sh", "removeall": false})");
    EXPECT_EQ("unable to undeploy the directive package", Undeploy(package));
    EXPECT_TRUE(Outside().empty());
}

TEST_F(PackageDeployment, InstallerExitStatusDecidesAndOutputIsRelayedAsText)
{
    struct Case
    {
        int status;
        bool deployed;
    };
    for (const Case& c : {Case{0, true}, Case{3, false}})
    {
        SCOPED_TRACE(c.status);
        log.updates.clear();
        if (Poco::File(root + "tool").exists())
            Poco::File(root + "tool").remove(true);
        const std::string script = "#!/bin/sh\nprintf 'first\\n\\n50%%%% done %%s\\n'\nprintf 'cut off'\nexit " +
                                   std::to_string(c.status) + "\n";
        Object::Ptr package = Package("1.0", script, R"({"type": "installer", "targetname": "setup.sh"})");
        EXPECT_EQ(c.deployed, Deploy(package));
        EXPECT_EQ(c.deployed, Poco::File(VersionDir("1.0") + "package-directive.json").exists());
        EXPECT_EQ(c.deployed, Poco::File(VersionDir("1.0")).exists());

        EXPECT_EQ(1, log.Count(StatusUpdate::processing, "first"));
        EXPECT_EQ(1, log.Count(StatusUpdate::processing, "50%% done %s"));
        EXPECT_EQ(0, log.Count(StatusUpdate::processing, ""));
        EXPECT_EQ(0, log.Count(StatusUpdate::processing, "cut off"));
        if (!c.deployed)
        {
            EXPECT_TRUE(log.Has(StatusUpdate::failed,
                                "deployment exception (Exception: (un)installer ended with exit status 3)"));
        }
    }
}

TEST_F(PackageDeployment, InstallersNeverReadTheAgentsInput)
{
    // The agent's standard input holds a directive line that must stay unread.
    struct InputSwap
    {
        InputSwap()
        {
            int fds[2];
            if (::pipe(fds) != 0)
                throw std::runtime_error("pipe");
            saved = ::dup(0);
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            const std::string line = "directive-line\n";
            if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                throw std::runtime_error("write");
            ::close(fds[1]);
        }
        ~InputSwap()
        {
            ::dup2(saved, 0);
            ::close(saved);
        }
        int saved = -1;
    } swap;

    const std::string installer = "#!/bin/sh\ncat > \"$1/install-input.txt\"\n";
    Object::Ptr package =
        Package("1.0", installer, R"({"type": "installer", "targetname": "setup.sh", "args": "{inspath}"})");
    ASSERT_TRUE(Deploy(package));
    EXPECT_EQ("", kvt_test::ReadFile(VersionDir("1.0") + "install-input.txt"));

    AddUninstaller(package, "#!/bin/sh\ncat > '" + area.file("outside/uninstall-input.txt") + "'\n");
    EXPECT_EQ("", Undeploy(package));
    EXPECT_EQ("", kvt_test::ReadFile(area.file("outside/uninstall-input.txt")));

    char buffer[64] = {};
    EXPECT_EQ(15, ::read(0, buffer, sizeof(buffer)));
    EXPECT_EQ("directive-line\n", std::string(buffer));
}

TEST_F(PackageDeployment, UndeploysOneOrAllVersionsThroughTheUninstaller)
{
    const std::string uninstallLog = area.file("uninstall.log");
    const std::string uninstaller = "#!/bin/sh\necho \"$1\" >> '" + uninstallLog + "'\n";
    struct Case
    {
        const char* extra;
        std::vector<std::string> undone;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"{}", {"1.0", "2.0"}, {}},
        {R"({"removeall": false})", {"2.0"}, {"1.0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extra);
        if (Poco::File(root + "tool").exists())
            Poco::File(root + "tool").remove(true);
        if (Poco::File(uninstallLog).exists())
            Poco::File(uninstallLog).remove();
        for (const char* version : {"1.0", "2.0"})
        {
            Object::Ptr package = Package(version, kToolScript,
                                          R"({"type": "binary", "targetname": "tool.sh", "replaceall": false})");
            ASSERT_TRUE(Deploy(package));
        }
        Object::Ptr package = Package("2.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
        AddUninstaller(package, uninstaller, c.extra);
        EXPECT_EQ("", Undeploy(package));
        EXPECT_TRUE(log.Has(StatusUpdate::information, "undeployed the directive package"));

        // Versions are undone in the order the directory lists them.
        std::vector<std::string> expected;
        for (const std::string& version : c.undone)
        {
            expected.push_back(VersionDir(version));
            EXPECT_FALSE(Poco::File(VersionDir(version)).exists()) << version;
        }
        std::vector<std::string> ran;
        std::istringstream lines(kvt_test::ReadFile(uninstallLog));
        for (std::string line; std::getline(lines, line);)
            ran.push_back(line);
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(expected, ran);
        for (const std::string& version : c.kept)
            EXPECT_EQ(kToolScript, kvt_test::ReadFile(VersionDir(version) + "tool.sh")) << version;
        EXPECT_EQ(c.kept.empty(), !Poco::File(root + "tool").exists());
    }
}

TEST_F(PackageDeployment, UninstallerExitStatusAndSignatureDecideTheUndeployment)
{
    for (const char* version : {"1.0", "2.0"})
        ASSERT_TRUE(Deploy(Package(version, kToolScript,
                                   R"({"type": "binary", "targetname": "tool.sh", "replaceall": false})")));

    // Only the uninstaller of 1.0 fails; 2.0 is still undone.
    Object::Ptr package = Package("2.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
    AddUninstaller(package, "#!/bin/sh\ncase \"$1\" in */1.0/) exit 4;; esac\nexit 0\n");
    EXPECT_EQ("unable to undeploy the directive package", Undeploy(package));
    EXPECT_TRUE(log.Has(StatusUpdate::failed,
                        "deployment exception (Exception: (un)installer ended with exit status 4)"));
    EXPECT_FALSE(Poco::File(VersionDir("2.0")).exists());

    // A tampered uninstaller is not run and its version stays.
    ASSERT_TRUE(Deploy(Package("3.0", kToolScript,
                               R"({"type": "binary", "targetname": "tool.sh", "replaceall": false})")));
    Object::Ptr tampered = Package("3.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
    AddUninstaller(tampered, "#!/bin/sh\ntouch '" + area.file("outside/ran") + "'\n", R"({"removeall": false})");
    tampered->getObject("undeploy")->set("sig", Sign("another uninstaller"));
    EXPECT_EQ("unable to undeploy the directive package", Undeploy(tampered));
    EXPECT_TRUE(Outside().empty());
    EXPECT_TRUE(Poco::File(VersionDir("3.0") + "tool.sh").exists());
    EXPECT_TRUE(log.Has(StatusUpdate::failed, pkg_test::StatusLog::ExceptionText(
                                                  "exception when uninstalling deployment package",
                                                  "undeployment package has an invalid signature")));
}

TEST_F(PackageDeployment, DeleteRemovesOneOrAllVersions)
{
    struct Case
    {
        const char* section;
        bool installed;
        std::vector<std::string> kept;
        const char* failure;
    };
    const Case cases[] = {
        {"{}", true, {}, ""},
        {R"({"removeall": false})", true, {"1.0"}, ""},
        {R"({"removeall": false})", false, {"1.0", "2.0"}, ""},
        {R"({"removeall": null})", true, {"1.0", "2.0"}, "invalid setting for: removeall"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.section) + (c.installed ? " installed" : ""));
        log.updates.clear();
        for (const char* version : {"1.0", "2.0"})
            ASSERT_TRUE(Deploy(Package(version, kToolScript,
                                       R"({"type": "binary", "targetname": "tool.sh", "replaceall": false})")));
        Object::Ptr package = Package("2.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
        package->set("delete", ParseObject(c.section));
        EXPECT_EQ(c.failure, Delete(package, c.installed));

        std::vector<std::string> kept;
        for (const char* version : {"1.0", "2.0"})
            if (Poco::File(VersionDir(version)).exists())
                kept.push_back(version);
        EXPECT_EQ(c.kept, kept);
        EXPECT_EQ(c.kept.empty(), !Poco::File(root + "tool").exists());
        EXPECT_EQ(!c.installed, log.Has(StatusUpdate::processing, "package already deleted"));
    }
}

TEST_F(PackageDeployment, RecordThatCannotBeWrittenFailsTheDeployment)
{
    // The installer leaves a folder in the place of the record.
    Object::Ptr package = Package("1.0", "#!/bin/sh\nmkdir package-directive.json\n",
                                  R"({"type": "installer", "targetname": "setup.sh", "replaceall": false})");
    processor.UpdateLibrary("tool", "1.0", false, package);
    EXPECT_FALSE(Deploy(package));
    EXPECT_FALSE(Poco::File(VersionDir("1.0")).exists());
    EXPECT_FALSE(LibraryHolds("1.0"));
    EXPECT_FALSE(log.Has(StatusUpdate::information, "deployed package in directive"));
}

TEST_F(PackageDeployment, AcquiresLocallyElseFromTheNetworkStorage)
{
    const std::string bytes = "network bytes";
    cloud.Route("GET", "/api/agents/packages/files/tool.bin", bytes);
    struct Case
    {
        std::string section;
        const char* acquired;  // null: the acquisition fails
        const char* failure;
        std::size_t downloads;
    };
    const std::string local = area.write("src/local.bin", "local bytes");
    const Case cases[] = {
        {R"({"locsrcpath": ")" + local + R"(", "netsrcpath": "/api/agents/packages/files/tool.bin"})", "local bytes",
         "", 0},
        {R"({"locsrcpath": ")" + area.file("src/missing.bin") +
             R"(", "netsrcpath": "/api/agents/packages/files/tool.bin"})",
         "network bytes", "", 1},
        {R"({"locsrcpath": null, "netsrcpath": "/api/agents/packages/files/tool.bin"})", nullptr,
         "unable to read local package path", 0},
        {R"({"locsrcpath": "", "netsrcpath": ""})", nullptr, "unable to retrieve directive package", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.section);
        log.updates.clear();
        cloud.log.clear();
        std::stringstream out;
        EXPECT_EQ(c.acquired != nullptr, processor.AcquireDeploymentPackage(cloud.Share(), ParseObject(c.section), &out));
        EXPECT_EQ(c.acquired ? c.acquired : out.str(), out.str());
        EXPECT_EQ(c.downloads, cloud.log.size());
        if (*c.failure)
        {
            EXPECT_TRUE(log.Has(StatusUpdate::failed, pkg_test::StatusLog::ExceptionText(
                                                          "exception when acquiring deployment package", c.failure)));
        }
    }
}

} // namespace
