// Directive execution through real command processes: logger and monitor
// commands, the relay of their packets and the substitution of their texts.
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "common/JSONSugar.h"
#include "tests/agent/cloud/CloudTestSupport.h"
#include "tests/support/RecordingCloud.h"
#include "tests/support/StatusRecorder.h"

#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>


namespace {

using CmdPackages::StatusUpdate;
using kvt_test::RecordingCloud;
typedef PackageProcessor::CloudInterfacePtr CloudPtr;

typedef kvt_test::StatusRecorder Statuses;

Poco::JSON::Object::Ptr Json(const std::string& text)
{
    Poco::JSON::Object::Ptr object;
    EXPECT_TRUE(kvt_common::JSONSugar::ParseJSON(text, object)) << text;
    return object;
}

// The process's peak resident size so far, in KiB; the peak starts again at
// the current size with ResetPeak.
long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class CommandExecutionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = Poco::Path::forDirectory(Poco::TemporaryFile::tempName()).toString();
        Poco::File(dir).createDirectories();
        event += Poco::delegate(&statuses, &Statuses::On);
        processor.reset(new PackageProcessor(CloudPtr(), event));
    }

    void TearDown() override
    {
        PackageProcessor::s_CmdMonMgr.RemoveAll();
        // Device records outlive the test; they must not keep its interface.
        for (const char* sig : {"sig-monitor", "sig-packet", "sig-reuse"})
            for (auto& device : PackageProcessor::s_pkgstate.LookupValue(sig)->devices)
                device.second.cloud = nullptr;
        processor.reset();
        event -= Poco::delegate(&statuses, &Statuses::On);
        Poco::File(dir).remove(true);
    }

    // The incoming table as package processing hands it over: the agent's
    // placeholders, the package directory and the monitor key.
    TxtSubstitution Incoming(const std::string& sig)
    {
        TxtSubstitution table(processor->txt);
        for (const char* token : {"{logpath}", "{workorder}", "{heartbeat}", "{directiveid}", "{jsondirective}"})
            table.UpdateSubstitutionTable(token, "", "pub");
        table.UpdateSubstitutionTable("{inspath}", dir, "pub");
        table.UpdateSubstitutionTable("{cmdsig}", sig);
        table.UpdateSubstitutionTable("{device-hostname}", "host-a", "pub");
        return table;
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        std::ofstream(dir + name) << body;
        return dir + name;
    }

    bool Execute(const std::string& sig, const std::string& section, const std::string& directive,
                 CloudPtr cloud = CloudPtr(), CommandImage* image = nullptr)
    {
        SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        return processor->ExecuteDeploymentPackage(Incoming(sig), tool, cloud, Json(section)->getValue<std::string>("type"),
                                                   *Json(section), *Json(directive), dir, dir, "/bin/sh", image);
    }

    std::string dir;
    RecordingCloud cloud;
    PackageProcessor::StatusEventType event;
    Statuses statuses;
    std::unique_ptr<PackageProcessor> processor;
};

TEST_F(CommandExecutionTest, LoggerCommandRelaysItsPacketsUntilComplete)
{
    Script("logger.sh", R"(IFS= read -r line
printf '%s\n' "$line" > "$1/request.txt"
wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
printf '{"workorder":"%s","type":"updatedirectiveresponse","replyid":"u1","content":"{\\"id\\":\\"d-7\\",\\"status\\":\\"ok\\",\\"msg\\":\\"done\\"}"}\n' "$wo"
echo 'half way'
printf '{"workorder":"%s","type":"complete"}\n' "$wo"
exit 4
)");
    const std::string section =
        R"({"type":"logger","sig":"s","stdin":"Packet","stdout":"Packet","stderr":"Text","args":"\"{inspath}logger.sh\" \"{inspath}\""})";
    ASSERT_TRUE(Execute("sig-logger", section, R"({"directive":{"id":"d-7","payload":"p"}})", CloudPtr(&cloud)));

    const std::vector<std::string> request = ReadLines(dir + "request.txt");
    ASSERT_EQ(1u, request.size());
    Poco::JSON::Object::Ptr packet = Json(request[0]);
    EXPECT_EQ(R"({"id":"d-7","payload":"p"})", packet->getValue<std::string>("content"));
    EXPECT_EQ("request", packet->getValue<std::string>("type"));
    EXPECT_EQ("dev-1", packet->getValue<std::string>("deviceid"));
    const std::string workorder = packet->getValue<std::string>("workorder");
    EXPECT_EQ(10u, workorder.size());
    EXPECT_EQ(0u, workorder.find("wo"));

    const std::vector<std::string> operations = cloud.Operations();
    EXPECT_EQ(1, std::count(operations.begin(), operations.end(), "root|UpdateDirectiveStatus|d-7|ok|done"));
    // A line that is no packet is passed on as a status of its own.
    EXPECT_EQ(1, statuses.Count("Received application message: failed: "));
    std::vector<StatusUpdate> ended = statuses.Category(StatusUpdate::terminated);
    ended.erase(std::remove_if(ended.begin(), ended.end(), [](const StatusUpdate& u) { return u.directiveId != "d-7"; }),
                ended.end());
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("4", ended.front().message);
    EXPECT_EQ(1, statuses.Count("successfully processed directive and all commands"));
    EXPECT_TRUE(PackageProcessor::s_CmdMonMgr.LookupCmdMonitor(workorder).isNull());
    PackageProcessor::s_CmdMonMgr.RemoveAll();
}

TEST_F(CommandExecutionTest, MonitorCommandServesSeveralDirectivesWithOneProcess)
{
    Script("monitor.sh", R"(while IFS= read -r line; do
  printf '%s\n' "$line" >> "$1/lines.txt"
  set -- "$1" $line
  case "$3" in
    startup) printf '{"workorder":"%s","type":"connectionstatus","replyid":"c1"}\n' "$4" ;;
  esac
  case "$2" in
    wo*) printf '{"workorder":"%s","type":"complete"}\n' "$2" ;;
  esac
done
)");
    const std::string section =
        R"({"type":"monitor","sig":"s","stdin":"Text","stdout":"Packet","stderr":"Text","startup":"{workorder} startup {open-workorder}","input":"{workorder} {payload}","args":"\"{inspath}monitor.sh\" \"{inspath}\""})";
    ASSERT_TRUE(Execute("sig-monitor", section, R"({"directive":{"id":"d1","payload":"first"}})", CloudPtr(&cloud)));
    ASSERT_TRUE(Execute("sig-monitor", section, R"({"directive":{"id":"d2","payload":"second"}})", CloudPtr(&cloud)));
    EXPECT_EQ(1, statuses.Count("application pid: "));

    // The open workorder's packet is answered on the monitor's own thread.
    const std::string bare = R"({"payload":"{\"connectionstatus\":7}","replyid":"c1","result":0})";
    for (int i = 0; i < 1000 && ReadLines(dir + "lines.txt").size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PackageProcessor::s_CmdMonMgr.RemoveAll();
    std::vector<std::string> lines = ReadLines(dir + "lines.txt");
    ASSERT_EQ(1, std::count(lines.begin(), lines.end(), bare));
    lines.erase(std::remove(lines.begin(), lines.end(), bare), lines.end());
    ASSERT_EQ(3u, lines.size());

    std::string open, startup, first, second;
    {
        std::istringstream in(lines[0]);
        std::string word;
        in >> startup >> word >> open;
        EXPECT_EQ("startup", word);
    }
    {
        std::istringstream in(lines[1]);
        std::string payload;
        in >> first >> payload;
        EXPECT_EQ("first", payload);
    }
    {
        std::istringstream in(lines[2]);
        std::string payload;
        in >> second >> payload;
        EXPECT_EQ("second", payload);
    }
    EXPECT_LT(open, startup);
    EXPECT_LT(startup, first);
    EXPECT_LT(first, second);
    const std::vector<std::string> operations = cloud.Operations();
    EXPECT_EQ(1, std::count(operations.begin(), operations.end(), "root|GetConnectionStatus"));

    ExclusivePtr<PackageProcessor::PKGDATA, Poco::Mutex> entry = PackageProcessor::s_pkgstate.LookupValue("sig-monitor");
    ASSERT_EQ(1u, entry->devices.size());
    EXPECT_EQ(open, entry->devices["host-a"].openWorkorder);
    EXPECT_EQ("host-a", entry->hostnames["dev-1"]);
}

TEST_F(CommandExecutionTest, MonitorCommandInPacketModeNamesEachRequestsWorkorder)
{
    // Answers name only the workorder the request packet carried: a packet
    // without one cannot be answered.
    Script("packet.sh", R"(while IFS= read -r line; do
  printf '%s\n' "$line" >> "$1/lines.txt"
  case "$line" in
    '{"content":"",'*) continue ;;
    *'"workorder":"'*) wo=${line#*\"workorder\":\"}; wo=${wo%%\"*} ;;
    *) wo= ;;
  esac
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
done
)");
    const std::string section =
        R"({"type":"monitor","sig":"s","heartbeat":2,"stdin":"Packet","stdout":"Packet","stderr":"Text","args":"\"{inspath}packet.sh\" \"{inspath}\""})";
    ASSERT_TRUE(Execute("sig-packet", section, R"({"directive":{"id":"d1","payload":"first"}})", CloudPtr(&cloud)));
    ASSERT_TRUE(Execute("sig-packet", section, R"({"directive":{"id":"d2","payload":"second"}})", CloudPtr(&cloud)));
    EXPECT_EQ(1, statuses.Count("application pid: "));
    EXPECT_EQ(0, statuses.Count("no response to work request"));
    EXPECT_EQ(0, statuses.Count("unable to locate packet tracking record"));

    std::vector<std::string> requests;
    std::string open;
    for (const std::string& line : ReadLines(dir + "lines.txt"))
    {
        Poco::JSON::Object::Ptr packet = Json(line);
        ASSERT_FALSE(packet.isNull());
        EXPECT_EQ("request", packet->getValue<std::string>("type"));
        ASSERT_TRUE(packet->has("workorder")) << line;
        EXPECT_EQ("dev-1", packet->getValue<std::string>("deviceid"));
        if (packet->getValue<std::string>("content").empty())
            open = packet->getValue<std::string>("workorder");
        else
            requests.push_back(line);
    }
    ExclusivePtr<PackageProcessor::PKGDATA, Poco::Mutex> entry = PackageProcessor::s_pkgstate.LookupValue("sig-packet");
    EXPECT_EQ(entry->devices["host-a"].openWorkorder, open);
    ASSERT_EQ(2u, requests.size());
    Poco::JSON::Object::Ptr first = Json(requests[0]);
    Poco::JSON::Object::Ptr second = Json(requests[1]);
    EXPECT_EQ(R"({"id":"d1","payload":"first"})", first->getValue<std::string>("content"));
    EXPECT_EQ(R"({"id":"d2","payload":"second"})", second->getValue<std::string>("content"));
    EXPECT_LT(open, first->getValue<std::string>("workorder"));
    EXPECT_LT(first->getValue<std::string>("workorder"), second->getValue<std::string>("workorder"));
    // Each relay closed its own workorder's header.
    EXPECT_FALSE(PackageProcessor::s_CmdMonMgr.AddPacketHeader(first->getValue<std::string>("workorder"), nullptr));
    EXPECT_FALSE(PackageProcessor::s_CmdMonMgr.AddPacketHeader(second->getValue<std::string>("workorder"), nullptr));
}

TEST_F(CommandExecutionTest, PayloadExpandsInEveryStdinMode)
{
    Script("payload.sh", R"(IFS= read -r line
printf '%s\n' "$line" > "$1/request.txt"
printf '{"workorder":"%s","type":"complete"}\n' "$2"
)");
    struct Case
    {
        const char* mode;
        const char* received;
    } cases[] = {{"TEXT", R"(pay {"a":1})"}, {"JSON", R"(pay {"a":1})"}, {"Text", R"(pay {"a":1})"},
                 {"Packet", R"({"content":"pay {\"a\":1}","deviceid":"dev-1","maxpayload":4096,"type":"request","workorder":"@"})"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        const std::string section = std::string(R"({"type":"logger","sig":"s","stdin":")") + c.mode +
                                    R"(","stdout":"Packet","stderr":"Off","input":"pay {payload}","args":"\"{inspath}payload.sh\" \"{inspath}\" {workorder}"})";
        EXPECT_TRUE(Execute("sig-payload", section, R"({"directive":{"id":"d1","payload":{"a":1}}})", CloudPtr(&cloud)));
        const std::vector<std::string> got = ReadLines(dir + "request.txt");
        ASSERT_EQ(1u, got.size());
        std::string expected = c.received;
        const std::string::size_type at = expected.find('@');
        if (at != std::string::npos)
            expected.replace(at, 1, Json(got[0])->getValue<std::string>("workorder"));
        EXPECT_EQ(expected, got[0]);
    }
}

TEST_F(CommandExecutionTest, AnswersThatNeverComeOrAreIncompleteFailTheDirective)
{
    Script("silent.sh", "while read -r l; do :; done\n");
    Script("incomplete.sh", R"(IFS= read -r line
printf '{"workorder":"%s","type":"incomplete"}\n' "$2"
)");
    const std::string silent =
        R"({"type":"monitor","sig":"s","heartbeat":1,"stdin":"Text","stdout":"Packet","stderr":"Text","input":"x","args":"\"{inspath}silent.sh\""})";
    EXPECT_FALSE(Execute("sig-silent", silent, R"({"directive":{"id":"d1"}})"));
    EXPECT_EQ(1, statuses.Count("no response to work request"));
    EXPECT_EQ(1, statuses.Count("failed to launch executable"));

    const std::string incomplete =
        R"({"type":"logger","sig":"s","stdin":"Text","stdout":"Packet","stderr":"Text","input":"x","args":"\"{inspath}incomplete.sh\" \"{inspath}\" {workorder}"})";
    EXPECT_FALSE(Execute("sig-incomplete", incomplete, R"({"directive":{"id":"d1"}})", CloudPtr(&cloud)));
    EXPECT_EQ(1, statuses.Count("work request reported incomplete"));
    EXPECT_EQ(2, statuses.Count("failed to launch executable"));

    EXPECT_FALSE(Execute("sig-bad", R"({"type":"Logger","sig":"s"})", R"({"directive":{"id":"d1"}})"));
    EXPECT_EQ(1, statuses.Count("unsupported executable type (Logger)"));
    EXPECT_EQ(2, statuses.Count("application pid: "));
}

// A command that answers with one line of 256 MiB and no end in sight (its
// end comes only after all of it): the line is refused as it passes the
// bound, the request fails, and the agent's memory stays near the bound
// while it reads the rest.
TEST_F(CommandExecutionTest, AnAnswerLinePastThePacketSizeLimitFailsTheRequestWithinItsBound)
{
    cloud_test::TestApplication app;
    app.Set("PacketSizeLimit", "4194304");
    Script("endless.sh", R"(IFS= read -r wo
head -c 268435456 /dev/zero | tr '\0' 'a'
printf '\n{"workorder":"%s","type":"complete"}\n' "$wo"
touch "$1/written"
)");
    const std::string section =
        R"({"type":"monitor","sig":"s","stdin":"Text","stdout":"Packet","stderr":"Text","input":"{workorder}","args":"\"{inspath}endless.sh\" \"{inspath}\""})";
    ResetPeak();
    const long before = PeakKiB();
    EXPECT_FALSE(Execute("sig-endless", section, R"({"directive":{"id":"d-9"}})"));
    for (int i = 0; i < 300 && !Poco::File(dir + "written").exists(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Poco::File(dir + "written").exists()) << "the rest of the line was read";
    const long grown = PeakKiB() - before;
    EXPECT_EQ(1, statuses.Count("refused a command output line longer than 4194304 bytes, the PacketSizeLimit (Packet)"));
    EXPECT_EQ(1, statuses.Count("the command wrote a line past the PacketSizeLimit"));
    EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak";
}

TEST_F(CommandExecutionTest, RunningMonitorIsReusedOnlyForItsOwnCommandAndArguments)
{
    Script("reuse.sh", R"(echo "$2" >> "$1/started.txt"
while IFS= read -r line; do
  printf '{"workorder":"%s","type":"complete"}\n' "${line%% *}"
done
)");
    auto section = [](const char* tag) {
        return std::string(R"({"type":"monitor","sig":"s","stdin":"Text","stdout":"Packet","stderr":"Text","input":"{workorder} x","args":"\"{inspath}reuse.sh\" \"{inspath}\" )") +
               tag + "\"}";
    };
    const std::string directive = R"({"directive":{"id":"d1"}})";
    CommandImage refused("/bin/sh", [](std::istream&) { return false; });
    struct Case
    {
        const char* name;
        const char* tag;
        CommandImage* image;
        bool succeeds;
        std::vector<std::string> started;
    } cases[] = {
        {"first launch", "a", nullptr, true, {"a"}},
        {"same command and arguments", "a", nullptr, true, {"a"}},
        {"other arguments", "b", nullptr, true, {"a", "b"}},
        {"other arguments, file fails its check", "c", &refused, false, {"a", "b"}},
        {"the running one again", "b", &refused, true, {"a", "b"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.succeeds, Execute("sig-reuse", section(c.tag), directive, CloudPtr(&cloud), c.image));
        EXPECT_EQ(c.started, ReadLines(dir + "started.txt"));
    }
    EXPECT_EQ(1, statuses.Count("executable package has an invalid signature"));
    EXPECT_EQ(1, statuses.Count("running command (sig-reuse) was launched from another path or arguments"));
    // The replaced process was ended and reaped.
    EXPECT_EQ(1, statuses.Category(StatusUpdate::terminated).size());
}

TEST_F(CommandExecutionTest, LoggerWhoseAnswerNeverComesFailsAndLeavesNoProcessBehind)
{
    struct Case
    {
        const char* name;
        const char* stdoutMode;
        const char* body;  // $1: the workorder
        bool succeeds;
        const char* failure;
        const char* exitCode;  // nullptr: ended by a signal
    } cases[] = {
        {"killed without answering", "Packet", "IFS= read -r l\nkill -9 $$\n", false,
         "command ended without answering work request", nullptr},
        {"ends before its complete packet", "Packet",
         "IFS= read -r l\nprintf '{\"workorder\":\"%s\",\"type\":\"x\"}\\n' \"$1\"\nexit 3\n", false,
         "command ended without answering work request", "3"},
        {"heartbeat time-out, then runs on", "Packet", "IFS= read -r l\nsleep 2\nexit 6\n", false,
         "no response to work request", "6"},
        {"incomplete, then runs on", "Packet",
         "IFS= read -r l\nprintf '{\"workorder\":\"%s\",\"type\":\"incomplete\"}\\n' \"$1\"\nsleep 2\nexit 5\n",
         false, "work request reported incomplete", "5"},
        {"plain output without a line", "Text", "IFS= read -r l\nexit 0\n", false,
         "command ended without answering work request", "0"},
        {"plain output is its answer", "Text", "IFS= read -r l\necho done\nexit 0\n", true, nullptr, "0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        statuses.seen.clear();
        Script("logger.sh", c.body);
        const std::string section = std::string(R"({"type":"logger","sig":"s","heartbeat":1,"stdin":"Text","stdout":")") +
                                    c.stdoutMode +
                                    R"(","stderr":"Text","input":"x","args":"\"{inspath}logger.sh\" {workorder}"})";
        EXPECT_EQ(c.succeeds, Execute("sig-logger", section, R"({"directive":{"id":"d-9"}})", CloudPtr(&cloud)));
        if (c.failure)
        {
            EXPECT_EQ(1, statuses.Count(c.failure));
        }

        // Reaped (a zombie would still take signals), its readers ended, its end reported.
        std::vector<StatusUpdate> launched = statuses.Category(StatusUpdate::information);
        long pid = 0;
        for (const StatusUpdate& u : launched)
            if (u.message.find("application pid: ") == 0)
                pid = std::stol(u.message.substr(17));
        ASSERT_NE(0, pid);
        EXPECT_NE(0, ::kill(static_cast<pid_t>(pid), 0));
        EXPECT_EQ(2, statuses.Count("finished reading application data"));
        std::vector<StatusUpdate> ended = statuses.Category(StatusUpdate::terminated);
        ended.erase(std::remove_if(ended.begin(), ended.end(), [](const StatusUpdate& u) { return u.directiveId != "d-9"; }),
                    ended.end());
        ASSERT_EQ(1u, ended.size());
        if (c.exitCode)
            EXPECT_EQ(c.exitCode, ended.front().message);
        else
            EXPECT_NE("0", ended.front().message);
    }
}

TEST_F(CommandExecutionTest, StatusesNeverShowSecretValuesOfTheRequest)
{
    Script("secret.sh", R"(IFS= read -r line
printf '%s\n' "$line" > "$1/request.txt"
printf '{"workorder":"%s","type":"complete"}\n' "${line%% *}"
)");
    TxtSubstitution table = Incoming("sig-secret");
    table.UpdateSubstitutionTable("{client-id}", "id-5e1f0a", "pub");
    table.UpdateSubstitutionTable("{client-secret}", "sec-77b2c9", "pub");
    const std::string section =
        R"({"type":"logger","sig":"s","stdin":"Text","stdout":"Packet","stderr":"Text","input":"{workorder} {client-id}:{client-secret}","args":"\"{inspath}secret.sh\" \"{inspath}\""})";
    SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    ASSERT_TRUE(processor->ExecuteDeploymentPackage(table, tool, CloudPtr(&cloud), "logger", *Json(section),
                                                    *Json(R"({"directive":{"id":"d1"}})"), dir, dir, "/bin/sh"));

    // The command got the values; no status shows them.
    const std::vector<std::string> request = ReadLines(dir + "request.txt");
    ASSERT_EQ(1u, request.size());
    EXPECT_NE(std::string::npos, request[0].find(" id-5e1f0a:sec-77b2c9"));
    EXPECT_EQ(1, statuses.Count("dispatched directive command (wo"));
    EXPECT_EQ(1, statuses.Count(" ********:********)"));
    EXPECT_EQ(0, statuses.Count("id-5e1f0a"));
    EXPECT_EQ(0, statuses.Count("sec-77b2c9"));
}

TEST_F(CommandExecutionTest, CommandPropertiesAreSubstituted)
{
    TxtSubstitution table(event);
    table.UpdateSubstitutionTable("{inspath}", "/opt/my pkg/", "pub");
    table.UpdateSubstitutionTable("{jsondirective}", "{\"id\":1}", "pub");
    table.UpdateSubstitutionTable("{secret}", "s3", "pri");

    struct ArgsCase
    {
        const char* args;
        std::vector<std::string> expected;
    } argCases[] = {
        {"{inspath}file.txt -v", {"/opt/my", "pkg/file.txt", "-v"}},
        {"\"{inspath}file.txt\" -v", {"/opt/my pkg/file.txt", "-v"}},
        {"a{q}b", {"a\\\"b"}},
        {"", {}},
    };
    for (const ArgsCase& c : argCases)
    {
        SCOPED_TRACE(c.args);
        Poco::JSON::Object section;
        section.set("args", c.args);
        std::vector<std::string> args;
        EXPECT_TRUE(processor->SubstituteCommandArgs(table, section, "args", &args, nullptr));
        EXPECT_EQ(c.expected, args);
    }

    Poco::JSON::Object section;
    std::vector<std::string> args;
    EXPECT_TRUE(processor->SubstituteCommandArgs(table, section, "args", &args, nullptr));
    EXPECT_TRUE(args.empty());
    section.set("args", "{undefined} x");
    EXPECT_FALSE(processor->SubstituteCommandArgs(table, section, "args", &args, nullptr));
    EXPECT_EQ(1, statuses.Count("failed when escaping arguments"));

    std::string text;
    EXPECT_TRUE(processor->SubstituteCommandProperty(table, section, "input", "{jsondirective}", "~pri", &text, nullptr));
    EXPECT_EQ("{\"id\":1}", text);
    section.set("input", "{secret}");
    EXPECT_FALSE(processor->SubstituteCommandProperty(table, section, "input", "", "~pri", &text, nullptr));
    EXPECT_EQ(1, statuses.Count("failed substitution for property (input)"));
    section.set("input", Poco::Dynamic::Var());
    EXPECT_FALSE(processor->SubstituteCommandProperty(table, section, "input", "", "~pri", &text, nullptr));
    EXPECT_EQ(1, statuses.Count("unable to read property in execute packet (input)"));
}

}  // namespace
