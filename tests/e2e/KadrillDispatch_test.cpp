// The Dispatch action end to end: the Kadrill binary, the local cloud
// service, the response plug-in and packages signed and published by the
// test (a shell-script command installed by an installer, zip archives,
// an uninstaller).
#include "tests/support/LocalCloudProcess.h"
#include "tests/support/RunProcess.h"
#include "tests/support/ZipBytes.h"

#include <Poco/Crypto/Crypto.h>
#include <Poco/Crypto/RSADigestEngine.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/RegularExpression.h>
#include <Poco/Thread.h>
#include <Poco/Zip/Compress.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace {

using Poco::JSON::Object;

const char kFiles[] = "/api/agents/packages/files/";

// Keeps every request it gets ("<workorder> <directive>") and answers each
// with a connection-status request of its own, whose reply it keeps too;
// notes its start and end.
const char kToolScript[] = R"(#!/bin/sh
dir="$1/"
echo started >> "${dir}events.txt"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "${dir}lines.txt"
  wo=${line%% *}
  printf '{"workorder":"%s","type":"connectionstatus","replyid":"c1"}\n' "$wo"
  IFS= read -r reply
  printf '%s\n' "$reply" >> "${dir}replies.txt"
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
done
echo ended >> "${dir}events.txt"
)";

Object::Ptr Json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

std::string Text(const Object::Ptr& object)
{
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    if (!Poco::File(path).exists())
        return lines;
    std::istringstream in(kvt_test::ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "category: message" of every status line in the log, in order.
std::vector<std::string> StatusLines(const std::string& log)
{
    static const Poco::RegularExpression pattern(R"(^\d+> \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ (.*)$)");
    std::vector<std::string> result;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        std::vector<std::string> parts;
        if (pattern.split(line, parts) == 2)
            result.push_back(parts[1]);
    }
    return result;
}

std::vector<std::string> Only(const std::vector<std::string>& lines, const std::vector<std::string>& wanted)
{
    std::vector<std::string> result;
    for (const std::string& line : lines)
        for (const std::string& w : wanted)
            if (line.compare(0, w.size(), w) == 0)
                result.push_back(line);
    return result;
}

class KadrillDispatch : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Poco::Crypto::initializeCrypto(); }
    static void TearDownTestSuite() { Poco::Crypto::uninitializeCrypto(); }

    static Poco::Crypto::RSAKey& Key()
    {
        static Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        return key;
    }

    static std::string PublicPem()
    {
        std::ostringstream pub;
        Key().save(&pub);
        return pub.str();
    }

    // The sha256 signature of the bytes, in hex.
    static std::string Sign(const std::string& bytes)
    {
        Poco::Crypto::RSADigestEngine engine(Key(), "SHA256");
        engine.update(bytes);
        return Poco::DigestEngine::digestToHex(engine.signature());
    }

    void SetUp() override
    {
        Poco::File(KADRILL_BIN).copyTo(box.path());
        Poco::File(box.file("tmp")).createDirectories();
        cloud.store().write("keys/signature.pem", PublicPem());
        box.write("sig.pem", PublicPem());
        box.write("Kadrill.properties", "Server = " + cloud.url() + "\nHTTPResponsePlugin = " PELLANT_PATH
                                        "\nDeployDir = " + Root() + "\n");
    }

    std::string Root() const { return box.file("pkgs/"); }
    std::string VersionDir(const std::string& name, const std::string& version) const
    {
        return Root() + name + "/" + version + "/";
    }

    // A file on the service's storage, as a section's source.
    std::string Publish(const std::string& relative, const std::string& bytes)
    {
        cloud.store().write("files/" + relative, bytes);
        return kFiles + relative;
    }

    // The package directive of the version, and of "latest" when asked.
    void Publish(const std::string& name, Object::Ptr package, bool latest)
    {
        Object::Ptr directive = new Object();
        directive->set("package", package);
        const std::string version = package->getValue<std::string>("version");
        cloud.store().write("library/directive_" + name + "_" + version + ".json", Text(directive));
        if (latest)
            cloud.store().write("library/directive_" + name + "_latest.json", Text(directive));
    }

    // The command package: its installer writes the tool script and makes it executable.
    Object::Ptr ToolPackage(const std::string& version, const std::string& storedInstaller = "")
    {
        return ScriptPackage("tool", version, "monitor", "tool.sh", kToolScript, Sign(kToolScript), storedInstaller);
    }

    // A package whose installer writes one script as its command; sig is the
    // execute section's "sig".
    Object::Ptr ScriptPackage(const std::string& name, const std::string& version, const std::string& type,
                              const std::string& path, const std::string& script, const std::string& sig,
                              const std::string& storedInstaller = "")
    {
        const std::string installer = "#!/bin/sh\ncat > " + path + " <<'PKG_EOF'\n" + script + "PKG_EOF\nchmod +x " +
                                      path + "\n";
        Object::Ptr package = Json(R"({"deploy":{"type":"installer","targetname":"install.sh"},
            "execute":{"stdin":"Text","stdout":"Packet","stderr":"Text",
                       "input":"{workorder} {jsondirective}","args":"{inspath}"}})");
        package->set("pkgname", name);
        package->set("version", version);
        package->set("pkgsig", Sign(installer));
        package->getObject("deploy")->set(
            "netsrcpath", Publish(name + "-" + version + "/install.sh", storedInstaller.empty() ? installer : storedInstaller));
        Object::Ptr execute = package->getObject("execute");
        execute->set("type", type);
        execute->set("path", path);
        execute->set("sig", sig);
        return package;
    }

    // A zip archive package, installed beside its other versions, with an
    // uninstaller that notes the directory it undeploys.
    Object::Ptr ArchivePackage(const std::string& version, bool removeAll)
    {
        std::ostringstream zip;
        {
            Poco::Zip::Compress compress(zip, true);
            std::istringstream readme("docs " + version + "\n");
            compress.addFile(readme, Poco::DateTime(), Poco::Path("bin/readme.txt"));
            std::istringstream run("#!/bin/sh\necho run\n");
            compress.addFile(run, Poco::DateTime(), Poco::Path("bin/run.sh"));
            compress.close();
        }
        const std::string uninstaller = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + box.file("uninstalled.txt") + "'\n";
        Object::Ptr package = Json(R"({"pkgname":"docs","deploy":{"type":"compressed","targetname":"docs.zip","replaceall":false},
            "execute":{"type":"monitor","path":"bin/run.sh","sig":"00"},
            "undeploy":{"type":"uninstaller","targetname":"uninstall.sh","args":"{inspath}"},"delete":{}})");
        package->set("version", version);
        package->set("pkgsig", Sign(zip.str()));
        package->getObject("deploy")->set("netsrcpath", Publish("docs-" + version + ".zip", zip.str()));
        Object::Ptr undeploy = package->getObject("undeploy");
        undeploy->set("netsrcpath", Publish("uninstall.sh", uninstaller));
        undeploy->set("sig", Sign(uninstaller));
        if (!removeAll)
        {
            undeploy->set("removeall", false);
            package->getObject("delete")->set("removeall", "false");
        }
        return package;
    }

    // One Kadrill run over the lines (or over standard input with "stdin").
    kvt_test::RunResult Run(const std::string& lines, const std::string& path = "directives.txt")
    {
        kvt_test::RunOptions options;
        options.workingDir = box.path();
        options.env["TMPDIR"] = box.file("tmp");
        std::string input = path;
        if (path == "stdin")
            options.input = lines;
        else
            input = box.write(path, lines);
        return kvt_test::RunProcess(box.file("Kadrill"), {"--Dispatch", "--SigPubKey=" + box.file("sig.pem"), input},
                                    options);
    }

    // Paths the service was asked for, in order.
    std::vector<std::string> Requested()
    {
        std::vector<std::string> paths;
        if (Poco::File(cloud.journal()).exists())
            for (const Object::Ptr& entry : cloud.entries("request"))
                paths.push_back(entry->getValue<std::string>("path"));
        return paths;
    }

    // Outcomes of the directives, in order.
    static std::vector<std::string> Outcomes(const kvt_test::RunResult& r)
    {
        return Only(StatusLines(r.err), {"success: package processing succeeded", "failed: package processing failed"});
    }

    kvt_test::LocalCloudProcess cloud{{"--connection-status", "7"}};
    kvt_test::TempDir box;
};

const std::string kSucceeded = "success: package processing succeeded";
const std::string kFailed = "failed: package processing failed";

TEST_F(KadrillDispatch, ExecuteFetchesDeploysAndRunsTheCommandWithItsRequestAndReply)
{
    Publish("tool", ToolPackage("1.0"), true);
    const kvt_test::RunResult r =
        Run(R"({"directive":[{"id":"d-1","pkgname":"tool","payload":"first"}],"package":{}})"
            "\n"
            R"({"directive":{"id":"d-2","action":"execute","payload":"second"},"package":{"pkgname":"tool"}})");
    EXPECT_EQ(64, r.exitCode);
    EXPECT_EQ((std::vector<std::string>{kSucceeded, kSucceeded}), Outcomes(r)) << r.err;

    const std::string dir = VersionDir("tool", "1.0");
    EXPECT_EQ(kToolScript, kvt_test::ReadFile(dir + "tool.sh"));
    EXPECT_TRUE(Poco::File(dir + "package-directive.json").exists());
    const std::vector<std::string> statuses = StatusLines(r.err);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), "information: package already deployed"));
    EXPECT_EQ(2, std::count(statuses.begin(), statuses.end(), "information: executed package specified in directive"));

    // One process served both directives and ended with the run.
    EXPECT_EQ((std::vector<std::string>{"started", "ended"}), Lines(dir + "events.txt"));
    const std::vector<std::string> requests = Lines(dir + "lines.txt");
    ASSERT_EQ(2u, requests.size());
    const char* const payloads[] = {"first", "second"};
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        const std::string::size_type blank = requests[i].find(' ');
        ASSERT_NE(std::string::npos, blank) << requests[i];
        EXPECT_EQ(0u, requests[i].find("wo")) << requests[i];
        EXPECT_EQ(payloads[i], Json(requests[i].substr(blank + 1))->getValue<std::string>("payload"));
    }
    const std::vector<std::string> replies = Lines(dir + "replies.txt");
    ASSERT_EQ(2u, replies.size());
    for (const std::string& reply : replies)
    {
        Object::Ptr content = Json(reply);
        EXPECT_EQ("c1", content->getValue<std::string>("replyid"));
        EXPECT_EQ(7, Json(content->getValue<std::string>("payload"))->getValue<int>("connectionstatus"));
    }

    const std::vector<std::string> paths = Requested();
    auto count = [&](const std::string& path) { return std::count(paths.begin(), paths.end(), path); };
    EXPECT_EQ(1, count("/api/agents/packages/library/directive_tool_latest"));
    EXPECT_EQ(1, count("/api/agents/packages/library/directive_tool_1.0"));
    EXPECT_EQ(1, count(std::string(kFiles) + "tool-1.0/install.sh"));
    EXPECT_EQ(2, count("/api/agents/connection"));
}

TEST_F(KadrillDispatch, DeployUnpacksAnArchiveAndRunsNothing)
{
    Publish("docs", ArchivePackage("1.0", true), true);
    const kvt_test::RunResult r = Run(R"({"directive":{"action":"deploy","pkgname":"docs"},"package":{}})");
    EXPECT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(r)) << r.err;
    const std::string dir = VersionDir("docs", "1.0");
    EXPECT_EQ("docs 1.0\n", kvt_test::ReadFile(dir + "bin/readme.txt"));
    EXPECT_TRUE(Poco::File(dir + "package-directive.json").exists());
    const std::vector<std::string> statuses = StatusLines(r.err);
    EXPECT_EQ(0, std::count(statuses.begin(), statuses.end(), "information: executed package specified in directive"));
}

TEST_F(KadrillDispatch, UndeployRemovesOneVersionOrTheWholePackage)
{
    Publish("docs", ArchivePackage("1.0", false), false);
    Publish("docs", ArchivePackage("2.0", true), false);
    Publish("docs", ArchivePackage("3.0", true), false);
    std::string lines;
    for (const char* version : {"1.0", "2.0", "3.0"})
        lines += std::string(R"({"directive":{"action":"deploy","pkgname":"docs","version":")") + version +
                 R"("},"package":{}})" "\n";
    lines += R"({"directive":{"action":"undeploy","pkgname":"docs","version":"1.0"},"package":{}})";
    const kvt_test::RunResult first = Run(lines);
    EXPECT_EQ((std::vector<std::string>(4, kSucceeded)), Outcomes(first)) << first.err;
    EXPECT_FALSE(Poco::File(VersionDir("docs", "1.0")).exists());
    EXPECT_TRUE(Poco::File(VersionDir("docs", "2.0") + "bin/readme.txt").exists());
    EXPECT_TRUE(Poco::File(VersionDir("docs", "3.0") + "bin/readme.txt").exists());
    EXPECT_EQ((std::vector<std::string>{VersionDir("docs", "1.0")}), Lines(box.file("uninstalled.txt")));

    // A new run finds the installed versions on disk; every one goes.
    const kvt_test::RunResult second = Run(R"({"directive":{"action":"undeploy","pkgname":"docs","version":"2.0"},"package":{}})");
    EXPECT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(second)) << second.err;
    EXPECT_FALSE(Poco::File(Root() + "docs").exists());
    EXPECT_EQ((std::vector<std::string>{VersionDir("docs", "1.0"), VersionDir("docs", "2.0"), VersionDir("docs", "3.0")}),
              Lines(box.file("uninstalled.txt")));
    const std::vector<std::string> statuses = StatusLines(second.err);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), "information: undeployed the directive package"));
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), "information: deleted the directive package"));
}

TEST_F(KadrillDispatch, AbortEndsTheRunningCommandAndLaterDirectivesStillFindTheLibrary)
{
    Publish("tool", ToolPackage("1.0"), true);
    const std::string execute = R"({"directive":{"pkgname":"tool","version":"1.0","payload":"p"},"package":{}})";
    const std::string abort = R"({"directive":[{"action":"abort"}],"package":{}})";
    const kvt_test::RunResult first = Run(execute + "\n" + abort + "\n" + execute);
    EXPECT_EQ((std::vector<std::string>{kSucceeded, kFailed, kSucceeded}), Outcomes(first)) << first.err;
    EXPECT_THAT(first.err, testing::HasSubstr("failed: all package processes are abort to be aborted"));
    EXPECT_THAT(first.err, testing::HasSubstr("EXCEPTION: Exception: all package processes have been aborted"));
    const std::string dir = VersionDir("tool", "1.0");
    EXPECT_EQ((std::vector<std::string>{"started", "ended", "started", "ended"}), Lines(dir + "events.txt"));

    // An abort first in a run: the package still comes from the library on disk.
    const std::size_t asked = Requested().size();
    const kvt_test::RunResult second = Run(abort + "\n" + execute);
    EXPECT_EQ((std::vector<std::string>{kFailed, kSucceeded}), Outcomes(second)) << second.err;
    EXPECT_EQ(6u, Lines(dir + "events.txt").size());
    const std::vector<std::string> paths = Requested();
    for (std::size_t i = asked; i < paths.size(); ++i)
        EXPECT_EQ(std::string::npos, paths[i].find("/api/agents/packages/library/")) << paths[i];
}

TEST_F(KadrillDispatch, TamperedPackagesAreRefusedAndTheInstalledVersionKeepsWorking)
{
    Publish("tool", ToolPackage("1.0"), true);
    // Signed for the true installer, stored with a changed one.
    Publish("tool", ToolPackage("2.0", "#!/bin/sh\ntouch tool.sh\nchmod +x tool.sh\n"), false);
    const std::string run10 = R"({"directive":{"pkgname":"tool","version":"1.0"},"package":{}})";
    const kvt_test::RunResult r =
        Run(run10 + "\n" + R"({"directive":{"pkgname":"tool","version":"2.0"},"package":{}})" + "\n" + run10);
    EXPECT_EQ((std::vector<std::string>{kSucceeded, kFailed, kSucceeded}), Outcomes(r)) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("deployment package has an invalid signature"));
    EXPECT_THAT(r.err, testing::HasSubstr("EXCEPTION: Exception: unable to deploy package as requested"));
    EXPECT_FALSE(Poco::File(VersionDir("tool", "2.0")).exists());
    EXPECT_EQ(2u, Lines(VersionDir("tool", "1.0") + "lines.txt").size());

    // An installed command changed on disk is not launched.
    const std::string dir = VersionDir("tool", "1.0");
    box.write("pkgs/tool/1.0/tool.sh", std::string(kToolScript) + "echo extra\n");
    Poco::File(dir + "tool.sh").setExecutable(true);
    const kvt_test::RunResult changed = Run(run10);
    EXPECT_EQ((std::vector<std::string>{kFailed}), Outcomes(changed)) << changed.err;
    EXPECT_THAT(changed.err, testing::HasSubstr("EXCEPTION: Exception: executable package has an invalid signature"));
    EXPECT_EQ((std::vector<std::string>{"started", "ended"}), Lines(dir + "events.txt"));
}

// Notes that it ran, then answers its one request.
std::string MarkingScript(const std::string& mark)
{
    return "#!/bin/sh\necho " + mark + " >> \"$1ran.txt\"\nIFS= read -r line\n"
           "printf '{\"workorder\":\"%s\",\"type\":\"complete\"}\\n' \"${line%% *}\"\n";
}

TEST_F(KadrillDispatch, CommandSwappedBetweenCheckAndLaunchNeverRunsUnchecked)
{
    const std::string signedScript = MarkingScript("signed");
    Publish("swap", ScriptPackage("swap", "1.0", "logger", "run.sh", signedScript, Sign(signedScript)), true);
    const std::string execute = R"({"directive":{"pkgname":"swap","version":"1.0"},"package":{}})";
    ASSERT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(Run(execute)));

    // A writer of the version folder swaps the command for another, over and over. Under load the writer can win
    // every race, so rounds go on, each leaving the file still a little longer after a swap, until both a launch and
    // a refusal were seen.
    const std::string dir = VersionDir("swap", "1.0");
    const int triesPerRound = 200;
    int tries = 0;
    long succeeded = 0;
    long refused = 0;
    long mismatches = 0;
    int swaps = 0;
    for (int round = 0; round < 6 && (succeeded == 0 || refused == 0); ++round)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> roundSwaps{0};
        std::thread swapper([&] {
            const std::string scripts[] = {MarkingScript("unsigned"), signedScript};
            for (int i = 0; !stop; ++i)
            {
                const std::string next = dir + "next.sh";
                box.write("pkgs/swap/1.0/next.sh", scripts[i % 2]);
                Poco::File(next).setExecutable(true);
                if (std::rename(next.c_str(), (dir + "run.sh").c_str()) == 0)
                    ++roundSwaps;
                if (round > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
            }
        });
        std::string lines;
        for (int i = 0; i < triesPerRound; ++i)
            lines += execute + "\n";
        const kvt_test::RunResult r = Run(lines);
        stop = true;
        swapper.join();

        const std::vector<std::string> outcomes = Outcomes(r);
        const long roundSucceeded = std::count(outcomes.begin(), outcomes.end(), kSucceeded);
        const long roundRefused = std::count(outcomes.begin(), outcomes.end(), kFailed);
        EXPECT_EQ(triesPerRound, roundSucceeded + roundRefused) << r.err;
        for (std::string::size_type at = 0;
             (at = r.err.find("EXCEPTION: Exception: executable package has an invalid signature", at)) !=
             std::string::npos;
             ++at)
            ++mismatches;
        tries += triesPerRound;
        succeeded += roundSucceeded;
        refused += roundRefused;
        swaps += roundSwaps;
    }

    const std::vector<std::string> ran = Lines(dir + "ran.txt");
    EXPECT_EQ(refused, mismatches);
    EXPECT_EQ(0, std::count(ran.begin(), ran.end(), "unsigned"));
    EXPECT_EQ(succeeded + 1, std::count(ran.begin(), ran.end(), "signed"));
    // The swaps really raced the checks: some tries met the other file.
    EXPECT_GT(refused, 0);
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(swaps, 10);
    std::printf("swap loop: %d tries, %ld launched, %ld refused, %d swaps\n", tries, succeeded, refused, swaps);
}

TEST_F(KadrillDispatch, ACommandNamingARunningMonitorsSigIsStillChecked)
{
    Publish("tool", ToolPackage("1.0"), true);
    // Another package names the running tool's "sig" for a script of its own.
    const std::string other = MarkingScript("other");
    Publish("other", ScriptPackage("other", "1.0", "logger", "other.sh", other, Sign(kToolScript)), false);
    Publish("another", ScriptPackage("another", "1.0", "monitor", "other.sh", other, Sign(kToolScript)), false);
    const std::string tool = R"({"directive":{"pkgname":"tool","version":"1.0","payload":"p"},"package":{}})";
    const kvt_test::RunResult r = Run(tool + "\n" +
                                      R"({"directive":{"pkgname":"other","version":"1.0"},"package":{}})" "\n" +
                                      R"({"directive":{"pkgname":"another","version":"1.0"},"package":{}})" "\n" + tool);
    EXPECT_EQ((std::vector<std::string>{kSucceeded, kFailed, kFailed, kSucceeded}), Outcomes(r)) << r.err;
    EXPECT_FALSE(Poco::File(VersionDir("other", "1.0") + "ran.txt").exists());
    EXPECT_FALSE(Poco::File(VersionDir("another", "1.0") + "ran.txt").exists());
    // The running tool served its own directives only.
    EXPECT_EQ(2u, Lines(VersionDir("tool", "1.0") + "lines.txt").size());
    EXPECT_EQ((std::vector<std::string>{"started", "ended"}), Lines(VersionDir("tool", "1.0") + "events.txt"));
}

TEST_F(KadrillDispatch, EveryBadLineIsReportedInOrderAndSkipped)
{
    const char* const kBrace = "warning: each line in a directive file must begin with '{'.";
    const char* const kJson = "warning: invalid JSON (a packet must not span a single line)";
    const char* const kArray = "warning: invalid directive (command array missing)";
    const char* const kPackage = "warning: directive does not have a package -- skipping";
    const char* const kAccepted = "processing: dispatching directive for package processing";
    const struct
    {
        const char* line;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {kBrace}},
        {R"( {"directive":[1],"package":{}})", {kBrace}},
        {"directive", {kBrace}},
        {R"({"directive":[1],"package":{}} tail)", {kJson}},
        {R"({"directive":[1],)", {kJson}},
        {R"({"directive":[1],)" "\n" R"("package":{}})", {kJson, kBrace}},
        {R"({"directive":{},"package":{}})", {kArray}},
        {R"({"directive":[],"package":{}})", {kArray}},
        {R"({"directive":"text","package":{}})", {kArray}},
        {R"({"package":{}})", {kArray}},
        {R"({"directive":[1]})", {kPackage}},
        {R"({"directive":[1],"package":null})", {kAccepted, kFailed}},
    };
    std::string input;
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        input += std::string(c.line) + "\n";
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    // The empty read after the last line feed.
    expected.push_back(kBrace);
    expected.push_back("complete: dispatched directives");

    const kvt_test::RunResult r = Run(input, "stdin");
    EXPECT_EQ(64, r.exitCode);
    EXPECT_EQ(expected, Only(StatusLines(r.err), {"warning: ", kAccepted, kFailed, kSucceeded, "complete: "}))
        << r.err;
}

TEST_F(KadrillDispatch, UnreadableInputFileEndsTheRunBeforeAnyLine)
{
    // A directory opens but reads nothing: it must not pass for an empty directive file.
    Poco::File(box.file("folder.txt")).createDirectories();
    for (const char* name : {"none.txt", "folder.txt"})
    {
        SCOPED_TRACE(name);
        kvt_test::RunOptions options;
        options.workingDir = box.path();
        options.env["TMPDIR"] = box.file("tmp");
        const kvt_test::RunResult run = kvt_test::RunProcess(
            box.file("Kadrill"), {"--Dispatch", "--SigPubKey=" + box.file("sig.pem"), box.file(name)}, options);
        const std::vector<std::string> statuses = StatusLines(run.err);
        EXPECT_THAT(run.err, testing::HasSubstr("failed: exception dispatching directives\n\n    EXCEPTION: Cannot open "
                                                "file: unable to open directive target file for reading: " +
                                                box.file(name)));
        EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), "incomplete: failed to dispatch directives"));
        EXPECT_EQ(0, std::count(statuses.begin(), statuses.end(), "complete: dispatched directives"));
    }
}

// One run that is killed (-9) as soon as the condition holds (polled every
// millisecond, for 30 s at most).
void KillRun(const std::string& dir, const std::string& line, const std::function<bool()>& when)
{
    std::ofstream(dir + "/killed.txt") << line << "\n";
    Poco::Process::Env env{{"TMPDIR", dir + "/tmp"}};
    Poco::ProcessHandle handle = Poco::Process::launch(
        "/bin/sh", {"-c", "exec ./Kadrill --Dispatch --SigPubKey=sig.pem killed.txt > killed.log 2>&1"}, dir, nullptr,
        nullptr, nullptr, env);
    for (int i = 0; i < 30000 && !when(); ++i)
        Poco::Thread::sleep(1);
    Poco::Process::kill(handle);
    handle.wait();
}

// Kills the process whose id the script wrote.
void KillScript(const std::string& pidFile)
{
    std::string text = Poco::File(pidFile).exists() ? kvt_test::ReadFile(pidFile) : "";
    const int pid = std::atoi(text.c_str());
    if (pid > 0)
        ::kill(pid, SIGKILL);
}

TEST_F(KadrillDispatch, KilledDeploysAndUndeploysAreRepairedByTheNextRun)
{
    // A dotted package name, as the library keys allow. Each script stops
    // (and is killed there) the first time only, after half its work.
    const std::string name = "com.acme.tool";
    const std::string installer = "#!/bin/sh\ncat > tool.sh <<'PKG_EOF'\n" + std::string(kToolScript) +
                                  "PKG_EOF\nchmod +x tool.sh\n"
                                  "if [ ! -e ../../../installing ]; then touch ../../../installing; echo $$ > ../../../pid;"
                                  " exec sleep 60; fi\necho data > data.txt\n";
    const std::string uninstaller = "#!/bin/sh\nrm -f \"$1/data.txt\"\n"
                                    "if [ ! -e ../../../uninstalling ]; then touch ../../../uninstalling;"
                                    " echo $$ > ../../../pid; exec sleep 60; fi\n";
    Object::Ptr package = ToolPackage("1.0");
    package->set("pkgname", name);
    package->set("pkgsig", Sign(installer));
    package->getObject("deploy")->set("netsrcpath", Publish("acme-1.0/install.sh", installer));
    Object::Ptr undeploy = Json(R"({"type":"uninstaller","targetname":"uninstall.sh","args":"{inspath}"})");
    undeploy->set("netsrcpath", Publish("acme-1.0/uninstall.sh", uninstaller));
    undeploy->set("sig", Sign(uninstaller));
    package->set("undeploy", undeploy);
    Publish(name, package, true);

    const std::string dir = VersionDir(name, "1.0");
    const std::string execute = R"({"directive":{"pkgname":")" + name + R"(","version":"1.0"},"package":{}})";
    const std::string undo = R"({"directive":{"action":"undeploy","pkgname":")" + name + R"(","version":"1.0"},"package":{}})";
    for (const char* step : {"installing", "uninstalling"})
    {
        SCOPED_TRACE(step);
        const std::string marker = box.file(step);
        KillRun(box.path(), std::string(step) == "installing" ? execute : undo,
                [&] { return Poco::File(marker).exists(); });
        KillScript(box.file("pid"));
        ASSERT_TRUE(Poco::File(box.file(step)).exists());

        // Half-done work never passes for an installed version.
        const kvt_test::RunResult next = Run(execute);
        EXPECT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(next)) << next.err;
        EXPECT_THAT(next.err, testing::Not(testing::HasSubstr("package already deployed")));
        // A package the library does not hold is fetched: no failure.
        EXPECT_THAT(next.err, testing::Not(testing::HasSubstr("failed to retrieve package information")));
        EXPECT_EQ("data\n", kvt_test::ReadFile(dir + "data.txt"));
        EXPECT_TRUE(Poco::File(dir + "package-directive.json").exists());
        std::vector<std::string> left;
        Poco::File(Root() + name).list(left);
        EXPECT_EQ(std::vector<std::string>{"1.0"}, left);
    }
}

TEST_F(KadrillDispatch, LargePackageKilledMidwayIsRepairedByTheNextRun)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 3000; ++i)
        entries.emplace_back("f" + std::to_string(i) + ".txt", std::string(512, static_cast<char>('a' + i % 26)));
    const std::string zip = kvt_test::MakeZip(entries);
    Object::Ptr package = Json(R"({"pkgname":"big","version":"1.0","deploy":{"type":"compressed","targetname":"big.zip"},
        "delete":{}})");
    package->set("pkgsig", Sign(zip));
    package->getObject("deploy")->set("netsrcpath", Publish("big-1.0.zip", zip));
    Publish("big", package, true);
    const std::string deploy = R"({"directive":{"action":"deploy","pkgname":"big","version":"1.0"},"package":{}})";
    const std::string undo = R"({"directive":{"action":"undeploy","pkgname":"big","version":"1.0"},"package":{}})";
    const std::string dir = VersionDir("big", "1.0");
    auto count = [&]() {
        std::vector<std::string> files;
        try
        {
            Poco::File(dir).list(files);
        }
        catch (const Poco::Exception&)
        {
        }
        return files.size();
    };
    // The files and the record side by side, so that a removal cut short
    // may leave the record with a part of the files.
    const std::size_t all = entries.size() + 1;

    // Killed half-way through the unpacking, and as soon as the removal has begun.
    const struct
    {
        const char* what;
        std::string line;
        std::function<bool()> when;
    } cases[] = {
        {"deploy", deploy, [&] { return count() > all / 2; }},
        {"undeploy", undo, [&] { return count() < all; }},
    };
    for (int round = 0; round < 3; ++round)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(round));
            if (c.line == undo)
            {
                ASSERT_EQ(all, count());
            }
            KillRun(box.path(), c.line, c.when);
            const kvt_test::RunResult next = Run(deploy);
            EXPECT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(next)) << next.err;
            EXPECT_EQ(all, count());
            EXPECT_TRUE(Poco::File(dir + "package-directive.json").exists());
            std::vector<std::string> left;
            Poco::File(Root()).list(left);
            std::sort(left.begin(), left.end());
            EXPECT_EQ((std::vector<std::string>{"#library.lock", "big"}), left);
        }
        EXPECT_EQ((std::vector<std::string>{kSucceeded}), Outcomes(Run(undo)));
    }
}

TEST_F(KadrillDispatch, ArchivedCommandRunsOnlyWithItsExecuteBit)
{
    const struct
    {
        std::uint32_t mode;
        std::string outcome;
    } cases[] = {{0100755, kSucceeded}, {0100644, kFailed}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        const std::string zip = kvt_test::MakeZip({{"bin/tool.sh", kToolScript}}, {{"bin/tool.sh", c.mode}});
        Object::Ptr package = Json(R"({"pkgname":"zipped","version":"1.0",
            "deploy":{"type":"compressed","targetname":"tool.zip"},
            "execute":{"type":"monitor","path":"bin/tool.sh","stdin":"Text","stdout":"Packet","stderr":"Text",
                       "input":"{workorder} {jsondirective}","args":"{inspath}"}})");
        package->set("pkgsig", Sign(zip));
        package->getObject("deploy")->set("netsrcpath", Publish("zipped-" + std::to_string(c.mode) + ".zip", zip));
        package->getObject("execute")->set("sig", Sign(kToolScript));
        Publish("zipped", package, true);
        if (Poco::File(Root()).exists())
            Poco::File(Root()).remove(true);

        const kvt_test::RunResult r = Run(R"({"directive":{"pkgname":"zipped","version":"1.0"},"package":{}})");
        EXPECT_EQ((std::vector<std::string>{c.outcome}), Outcomes(r)) << r.err;
        if (c.outcome == kFailed)
        {
            EXPECT_THAT(r.err, testing::HasSubstr("directive executable cannot be started"));
        }
    }
}

} // namespace
