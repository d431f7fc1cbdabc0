// Deployment on its failure paths: a replacement that fails keeps the
// installed version, what an interrupted run left is repaired, planted links
// and archive bombs are refused, archives keep their execute bits, and an
// (un)installer can neither hang the run nor outlast its time limit.
#include "agent/packages/DeploymentSupport.h"
#include "agent/packages/PackageProcessor.h"
#include "tests/agent/DeploymentTestSupport.h"
#include "tests/agent/cloud/CloudTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/StatusLog.h"

#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;
using deploy_test::Compact;
using deploy_test::kToolScript;
using deploy_test::PackageDeployment;
using Poco::JSON::Object;

std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    if (Poco::File(directory).exists())
        Poco::File(directory).list(names);
    std::sort(names.begin(), names.end());
    return names;
}

bool FailureSays(const pkg_test::StatusLog& log, const std::string& text)
{
    for (const std::string& message : log.Messages(StatusUpdate::failed))
        if (message.find(text) != std::string::npos)
            return true;
    return false;
}

// A process id a script wrote; 0 when there is none.
int ScriptPid(const std::string& path)
{
    int pid = 0;
    std::string text = Poco::File(path).exists() ? kvt_test::ReadFile(path) : std::string();
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return Poco::NumberParser::tryParse(text, pid) ? pid : 0;
}

bool Alive(int pid)
{
    return pid > 0 && ::kill(pid, 0) == 0;
}

// A deflated archive of one file of zeros.
std::string ZerosZip(std::size_t size)
{
    std::stringstream zip;
    Poco::Zip::Compress compress(zip, true);
    std::istringstream zeros(std::string(size, '\0'));
    compress.addFile(zeros, Poco::DateTime(), Poco::Path("zeros.bin"));
    compress.close();
    return zip.str();
}

class DeploymentSafety : public PackageDeployment
{
protected:
    // 1.0 of "tool" deployed, with an uninstaller that notes each version it undoes.
    Object::Ptr DeployFirst()
    {
        Object::Ptr installed = Package("1.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})");
        AddUninstaller(installed, Uninstaller());
        EXPECT_TRUE(Deploy(installed));
        return installed;
    }

    std::string Uninstaller() const { return "#!/bin/sh\necho \"$1\" >> '" + area.file("uninstall.log") + "'\n"; }

    std::vector<std::string> Uninstalled() const
    {
        std::vector<std::string> lines;
        if (!Poco::File(area.file("uninstall.log")).exists())
            return lines;
        std::istringstream in(kvt_test::ReadFile(area.file("uninstall.log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Nothing of the agent's own work is left below the package root.
    void ExpectNoWorkLeft()
    {
        for (const std::string& name : Names(root))
            EXPECT_TRUE(!CmdPackages::Deployment::IsWorkName(name) || name == "#library.lock") << name;
        for (const std::string& name : Names(root + "tool/"))
            EXPECT_FALSE(CmdPackages::Deployment::IsWorkName(name)) << name;
    }
};

TEST_F(DeploymentSafety, FailedReplacementKeepsTheInstalledVersionRunnable)
{
    const struct
    {
        const char* what;
        const char* version;
        std::string bytes;
        const char* deploy;
    } cases[] = {
        {"installer of 2.0 exits 1", "2.0", "#!/bin/sh\nexit 1\n", R"({"type": "installer", "targetname": "setup.sh"})"},
        {"installer of 1.0 again exits 1", "1.0", "#!/bin/sh\nexit 1\n",
         R"({"type": "installer", "targetname": "setup.sh"})"},
        {"bad archive entry", "2.0", deploy_test::MakeZip({{"good.txt", "good"}, {"../../escape.txt", "x"}}),
         R"({"type": "compressed", "targetname": "t.zip"})"},
        {"record cannot be written", "2.0", "#!/bin/sh\nmkdir package-directive.json\n",
         R"({"type": "installer", "targetname": "setup.sh"})"},
    };
    Object::Ptr installed = DeployFirst();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Object::Ptr next = Package(c.version, c.bytes, c.deploy);
        AddUninstaller(next, Uninstaller());
        EXPECT_FALSE(Deploy(next));

        EXPECT_EQ(std::vector<std::string>{"1.0"}, Names(root + "tool/"));
        EXPECT_EQ(Compact(*installed), kvt_test::ReadFile(VersionDir("1.0") + "package-directive.json"));
        const kvt_test::RunResult run = kvt_test::RunProcess("/bin/sh", {VersionDir("1.0") + "tool.sh"});
        EXPECT_EQ("tool-1.0\n", run.out);
        EXPECT_TRUE(Uninstalled().empty());
        ExpectNoWorkLeft();
    }

    // A replacement that succeeds undoes the earlier version only afterwards.
    Object::Ptr next = Package("2.0", "#!/bin/sh\necho tool-2.0\n", R"({"type": "binary", "targetname": "tool.sh"})");
    AddUninstaller(next, Uninstaller());
    ASSERT_TRUE(Deploy(next));
    EXPECT_EQ(std::vector<std::string>{"2.0"}, Names(root + "tool/"));
    EXPECT_EQ(std::vector<std::string>{VersionDir("1.0")}, Uninstalled());

    // The same version again: the one it replaces is undone from where it was set aside.
    Object::Ptr again = Package("2.0", "#!/bin/sh\necho tool-2.0b\n", R"({"type": "binary", "targetname": "tool.sh"})");
    AddUninstaller(again, Uninstaller());
    ASSERT_TRUE(Deploy(again));
    EXPECT_EQ(std::vector<std::string>{"2.0"}, Names(root + "tool/"));
    EXPECT_EQ("#!/bin/sh\necho tool-2.0b\n", kvt_test::ReadFile(VersionDir("2.0") + "tool.sh"));
    ASSERT_EQ(2u, Uninstalled().size());
    EXPECT_EQ(0u, Uninstalled()[1].find(root + "tool/2.0#replaced-")) << Uninstalled()[1];
    ExpectNoWorkLeft();
}

TEST_F(DeploymentSafety, VersionsGoOutOfUseBeforeTheirFilesChange)
{
    // The (un)installer notes whether the record is still there while it runs.
    const std::string seen = area.file("seen.log");
    const std::string probe = "#!/bin/sh\n[ -e \"$1/package-directive.json\" ] && echo record >> '" + seen +
                              "'\necho ran >> '" + seen + "'\n";
    Object::Ptr installed = DeployFirst();
    AddUninstaller(installed, probe, R"({"removeall": false})");
    EXPECT_EQ("", Undeploy(installed));
    EXPECT_EQ("ran\n", kvt_test::ReadFile(seen));

    // An earlier deployment of the same version overwritten in place.
    Poco::File(seen).remove();
    DeployFirst();
    Object::Ptr over = Package("1.0", probe, R"({"type": "installer", "targetname": "setup.sh", "args": "{inspath}",
                                              "replaceall": false})");
    EXPECT_TRUE(Deploy(over));
    EXPECT_EQ("ran\n", kvt_test::ReadFile(seen));
}

TEST_F(DeploymentSafety, WhatAnInterruptedRunLeftIsRepaired)
{
    const std::string record = R"({"pkgname":"tool","version":"1.0"})";
    const struct
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below the package root
        std::vector<std::string> left;                           // in the package folder afterwards
        bool inLibrary;
    } cases[] = {
        {"deploy cut short", {{"tool/1.0/tool.sh", "x"}}, {}, false},
        {"undeploy cut short", {{"tool/1.0#removing-tmp1/package-directive.json", record}}, {}, false},
        {"replacement cut short",
         {{"tool/1.0#replaced-tmp2/package-directive.json", record}, {"tool/1.0/half.txt", "x"}}, {"1.0"}, true},
        {"replacement done, leftover", {{"tool/1.0#replaced-tmp3/old.txt", "x"}, {"tool/1.0/package-directive.json", record}},
         {"1.0"}, true},
        {"staging file and stray file", {{"#package-tmp4", "x"}, {"tool/notes.txt", "x"}}, {"notes.txt"}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Poco::File(root).remove(true);
        for (const auto& file : c.files)
            area.write("pkgs/" + file.first, file.second);
        pkg_test::ResetLibrary();

        // Nothing is repaired while another agent uses the library.
        {
            const int other = ::open((root + "#library.lock").c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_EQ(0, ::flock(other, LOCK_SH));
            const std::vector<std::string> before = Names(root + "tool/");
            CmdPackages::Deployment::RepairLibrary(processor, root);
            EXPECT_EQ(before, Names(root + "tool/"));
            ::close(other);
        }
        CmdPackages::Deployment::RepairLibrary(processor, root);
        processor.ReadLibrary(root);
        EXPECT_EQ(c.left, Names(root + "tool/"));
        EXPECT_EQ(c.inLibrary, LibraryHolds("1.0"));
        if (c.inLibrary)
        {
            EXPECT_EQ(record, kvt_test::ReadFile(VersionDir("1.0") + "package-directive.json"));
        }
        ExpectNoWorkLeft();
    }
}

TEST_F(DeploymentSafety, LinkedLibraryFoldersAreRefused)
{
    const std::string outside = area.file("outside");
    const struct
    {
        const char* link;  // below the package root, leading outside
    } cases[] = {{"tool"}, {"tool/1.0"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.link);
        Poco::File(root).remove(true);
        Poco::File(root + "tool").createDirectories();
        if (std::string(c.link) == "tool")
            Poco::File(root + "tool").remove();
        ASSERT_EQ(0, ::symlink(outside.c_str(), (root + c.link).c_str()));
        log.updates.clear();

        const std::string archive = deploy_test::MakeZip({{"tool.sh", kToolScript}});
        Object::Ptr package =
            Package("1.0", archive, R"({"type": "compressed", "targetname": "t.zip", "replaceall": false})");
        EXPECT_FALSE(Deploy(package));
        EXPECT_TRUE(FailureSays(log, "package folder is a symbolic link"));
        std::string formed;
        EXPECT_FALSE(processor.FormPackagePath(tool, root, "tool", &formed) &&
                     processor.FormPackagePath(tool, formed, "1.0", &formed));
        EXPECT_TRUE(Outside().empty());
        EXPECT_TRUE(CmdPackages::Deployment::IsLink(root + c.link));
    }

    // A record reached through a link never enters the library.
    Poco::File(root).remove(true);
    Poco::File(root).createDirectories();
    ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "tool").c_str()));
    area.write("outside/2.0/package-directive.json", R"({"pkgname":"tool","version":"2.0"})");
    pkg_test::ResetLibrary();
    CmdPackages::Deployment::RepairLibrary(processor, root);
    processor.ReadLibrary(root);
    EXPECT_FALSE(LibraryHolds("2.0"));
    EXPECT_TRUE(Poco::File(area.file("outside/2.0/package-directive.json")).exists());
}

// The package folder renamed aside and a link put in its place while a
// version deploys: what is written goes into the folder held from the
// check, never where the link leads, and the version is not recorded.
TEST_F(DeploymentSafety, AFolderSwappedForALinkWhileDeployingCarriesNoWriteOutside)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 40; ++i)
        entries.emplace_back("bin/part" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt", "entry");
    const std::string archive = deploy_test::MakeZip(entries);
    const struct
    {
        const char* what;
        std::string bytes;
        const char* deploy;
        const char* at;  // the update at which the folder is swapped
    } cases[] = {
        {"archive, before its entries", archive, R"({"type": "compressed", "targetname": "t.zip"})",
         "deploying archive / zip package"},
        {"binary, before its file", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})",
         "deploying binary package"},
        {"record, after the files", kToolScript, R"({"type": "binary", "targetname": "tool.sh"})",
         "installed deployment package"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Poco::File(root).remove(true);
        Poco::File(root).createDirectories();
        pkg_test::ResetLibrary();
        log.updates.clear();
        kvt_test::AtUpdate swap;
        swap.message = c.at;
        swap.action = [&] {
            ASSERT_EQ(0, ::rename((root + "tool").c_str(), (root + "aside").c_str()));
            ASSERT_EQ(0, ::symlink(area.file("outside").c_str(), (root + "tool").c_str()));
        };
        log.event += Poco::delegate(&swap, &kvt_test::AtUpdate::On);
        EXPECT_FALSE(Deploy(Package("1.0", c.bytes, c.deploy)));
        log.event -= Poco::delegate(&swap, &kvt_test::AtUpdate::On);

        EXPECT_TRUE(swap.ran);
        EXPECT_TRUE(Outside().empty());
        EXPECT_TRUE(FailureSays(log, "package folder is a symbolic link"));
        EXPECT_FALSE(LibraryHolds("1.0"));
        EXPECT_FALSE(Poco::File(root + "aside/1.0/package-directive.json").exists());
    }
}

// A folder or record the agent's user does not own, or that others can
// write, holds what anyone put there: it is neither deployed into, nor
// found as the package (as every directive forms its path first), nor read
// into the library, nor repaired on its owner's behalf.
TEST_F(DeploymentSafety, FoldersAndRecordsNotTheAgentsOwnAreRefused)
{
    const uid_t other = 12345;
    const struct
    {
        const char* what;
        std::function<void()> attack;
        const char* refusal;
    } cases[] = {
        {"package folder of another user",
         [&] {
             ASSERT_EQ(0, ::rename((root + "tool").c_str(), (root + "aside").c_str()));
             const std::string record = kvt_test::ReadFile(root + "aside/1.0/package-directive.json");
             area.write("pkgs/tool/1.0/package-directive.json", record);
             area.write("pkgs/tool/1.0/tool.sh", "#!/bin/sh\necho theirs\n");
             for (const char* path : {"tool", "tool/1.0", "tool/1.0/package-directive.json", "tool/1.0/tool.sh"})
                 ASSERT_EQ(0, ::lchown((root + path).c_str(), other, other));
         },
         "package folder is not owned by the agent's user"},
        {"version folder of another user",
         [&] { ASSERT_EQ(0, ::lchown(VersionDir("1.0").c_str(), other, other)); },
         "package folder is not owned by the agent's user"},
        {"version folder others can write",
         [&] { ASSERT_EQ(0, ::chmod(VersionDir("1.0").c_str(), 0777)); },
         "package folder can be written by others"},
        {"record of another user",
         [&] { ASSERT_EQ(0, ::lchown((VersionDir("1.0") + "package-directive.json").c_str(), other, other)); },
         "package record is not owned by the agent's user"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Poco::File(root).remove(true);
        Poco::File(root).createDirectories();
        DeployFirst();
        c.attack();
        const std::vector<std::string> before = Names(VersionDir("1.0"));
        log.updates.clear();

        pkg_test::ResetLibrary();
        CmdPackages::Deployment::RepairLibrary(processor, root);
        processor.ReadLibrary(root);
        EXPECT_FALSE(LibraryHolds("1.0"));
        EXPECT_EQ(before, Names(VersionDir("1.0")));
        const bool record = std::string(c.refusal).find("record") != std::string::npos;
        if (!record)
        {
            std::string formed;
            EXPECT_FALSE(processor.FormPackagePath(tool, root, "tool", &formed) &&
                         processor.FormPackagePath(tool, formed, "1.0", &formed));
            EXPECT_TRUE(FailureSays(log, c.refusal));
            EXPECT_FALSE(Deploy(Package("1.0", kToolScript, R"({"type": "binary", "targetname": "tool.sh",
                                                                "replaceall": false})")));
            EXPECT_EQ(before, Names(VersionDir("1.0")));
        }
        bool said = false;
        for (const std::string& message : log.Messages(StatusUpdate::warning))
            said = said || message.find(c.refusal) != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// The staged download is written, cut and removed through its descriptor: a
// link renamed over its name mid-download changes nothing where it leads.
TEST_F(DeploymentSafety, ALinkRenamedOverTheStagedDownloadReceivesNothing)
{
    const std::string victim = area.write("outside/victim.txt", "keep me");
    const std::string bytes = std::string(kToolScript) + std::string(100000, '#') + "\n";
    cloud.Route("GET", "/store/tool.sh", bytes);
    bool swapped = false;
    cloud.halfway = [&] {
        for (const std::string& name : Names(root))
        {
            if (name.compare(0, 9, "#package-") != 0)
                continue;
            const std::string link = area.file("planted");
            ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
            ASSERT_EQ(0, ::rename(link.c_str(), (root + name).c_str()));
            swapped = true;
        }
    };
    Object::Ptr package =
        Package("1.0", bytes, R"({"type": "binary", "targetname": "tool.sh", "netsrcpath": "/store/tool.sh"})");
    EXPECT_TRUE(Deploy(package));
    EXPECT_TRUE(swapped);
    const std::string left = kvt_test::ReadFile(victim);
    EXPECT_TRUE(left == "keep me") << left.size() << " bytes";
    EXPECT_EQ(bytes, kvt_test::ReadFile(VersionDir("1.0") + "tool.sh"));
}

TEST_F(DeploymentSafety, ArchivesPastTheirLimitsLeaveNothingBehind)
{
    cloud_test::TestApplication app;
    const struct
    {
        const char* what;
        std::size_t zeros;
        const char* sizeLimit;
        const char* failure;  // empty: deployed
    } cases[] = {
        {"past the size limit", 2 << 20, "1048576", "archive expands past the size limit of 1048576 bytes"},
        {"past the ratio", 40 << 20, "", "archive expands past 100 times its own size"},
        {"small and regular", 1 << 20, "", ""},
    };
    DeployFirst();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.updates.clear();
        app.Set("ArchiveSizeLimit", c.sizeLimit);
        Object::Ptr package = Package("2.0", ZerosZip(c.zeros), R"({"type": "compressed", "targetname": "z.zip",
                                                                     "replaceall": false})");
        const bool deployed = !*c.failure;
        EXPECT_EQ(deployed, Deploy(package));
        EXPECT_EQ(deployed, Poco::File(VersionDir("2.0")).exists());
        if (!deployed)
        {
            EXPECT_TRUE(FailureSays(log, c.failure));
        }
        EXPECT_TRUE(Poco::File(VersionDir("1.0") + "package-directive.json").exists());
        ExpectNoWorkLeft();
    }
}

TEST_F(DeploymentSafety, ArchivesKeepTheOwnersExecuteBitAndNeverSetId)
{
    const struct
    {
        const char* name;
        bool withMode;
        std::uint32_t mode;
        bool executable;
    } cases[] = {
        {"bin/tool.sh", true, 0100755, true},
        {"bin/owner-only", true, 0100700, true},
        {"bin/set-id", true, 0106755, true},
        {"readme.txt", true, 0100644, false},
        {"group-only", true, 0100654, false},
        {"no-unix-mode", false, 0, false},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::uint32_t> modes;
    for (const auto& c : cases)
    {
        entries.emplace_back(c.name, kToolScript);
        if (c.withMode)
            modes[c.name] = c.mode;
    }
    ASSERT_TRUE(Deploy(Package("1.0", deploy_test::MakeZip(entries, modes),
                               R"({"type": "compressed", "targetname": "t.zip"})")));
    for (const auto& c : cases)
    {
        struct stat info;
        ASSERT_EQ(0, ::stat((VersionDir("1.0") + c.name).c_str(), &info)) << c.name;
        EXPECT_EQ(c.executable, (info.st_mode & S_IXUSR) != 0) << c.name;
        EXPECT_EQ(0u, info.st_mode & (S_ISUID | S_ISGID | S_IXGRP | S_IXOTH)) << c.name;
    }
}

TEST_F(DeploymentSafety, InstallersCannotHangTheRun)
{
    // A background process keeps the (un)installer's output open long after it ended.
    const std::string pidFile = area.file("background.pid");
    const std::string script =
        "#!/bin/sh\nsleep 60 &\necho $! > '" + pidFile + "'\necho installed\nexit 0\n";
    const struct
    {
        const char* what;
        bool uninstaller;
    } cases[] = {{"installer", false}, {"uninstaller", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.updates.clear();
        Object::Ptr package = Package("1.0", c.uninstaller ? std::string(kToolScript) : script,
                                      c.uninstaller ? R"({"type": "binary", "targetname": "tool.sh"})"
                                                    : R"({"type": "installer", "targetname": "setup.sh"})");
        if (c.uninstaller)
        {
            ASSERT_TRUE(Deploy(package));
            AddUninstaller(package, script, R"({"removeall": false})");
            EXPECT_EQ("", Undeploy(package));
        }
        else
            EXPECT_TRUE(Deploy(package));
        EXPECT_EQ(1, log.Count(StatusUpdate::processing, "installed"));
        // Returned while the background process still runs.
        const int background = ScriptPid(pidFile);
        EXPECT_TRUE(Alive(background));
        if (background > 0)
            ::kill(background, SIGKILL);
    }

    // One that never ends is stopped at the time limit and fails.
    cloud_test::TestApplication app;
    app.Set("InstallerTimeLimit", "1");
    log.updates.clear();
    const std::string stuck = "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n";
    EXPECT_FALSE(Deploy(Package("2.0", stuck, R"({"type": "installer", "targetname": "setup.sh"})")));
    EXPECT_TRUE(FailureSays(log, "(un)installer did not end within 1 seconds"));
    EXPECT_FALSE(Alive(ScriptPid(pidFile)));
    EXPECT_FALSE(Poco::File(VersionDir("2.0")).exists());
}

} // namespace
