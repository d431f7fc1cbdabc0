// Command monitors with real child processes: small shell scripts written
// into a temporary directory by each test.
#include "agent/monitor/CommandMonitorManager.h"
#include "tests/support/RecordingCloud.h"
#include "tests/support/StatusRecorder.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using CmdPackages::StatusUpdate;
using kvt_test::RecordingCloud;
typedef CommandMonitorManager::CloudInterfacePtr CloudPtr;
typedef CommandMonitorManager::MonitorPtr MonitorPtr;

// Answers every request line at once with a "complete" packet for its workorder.
const char* const kAnswerScript = R"(while IFS= read -r line; do
  wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
done
)";

// Copies every request line to standard error and answers it.
const char* const kEchoScript = R"(while IFS= read -r line; do
  printf '%s\n' "$line" >&2
  wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
done
)";

typedef kvt_test::StatusRecorder Statuses;

class CaptureChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(message.getText());
    }
    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Trace logging into a capture while it lives.
struct TraceCapture
{
    Poco::Logger& root = Poco::Logger::root();
    Poco::AutoPtr<Poco::Channel> previous{root.getChannel(), true};
    const int previousLevel = root.getLevel();
    Poco::AutoPtr<CaptureChannel> channel{new CaptureChannel};
    TraceCapture()
    {
        root.setChannel(channel);
        root.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~TraceCapture()
    {
        root.setLevel(previousLevel);
        root.setChannel(previous);
    }
};

class CommandMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = Poco::Path::forDirectory(Poco::TemporaryFile::tempName()).toString();
        Poco::File(dir).createDirectories();
        event += Poco::delegate(&statuses, &Statuses::On);
    }

    void TearDown() override
    {
        manager.RemoveAll();
        for (long pid : strays)
        {
            try
            {
                Poco::Process::kill(static_cast<Poco::Process::PID>(pid));
            }
            catch (...)
            {
            }
        }
        event -= Poco::delegate(&statuses, &Statuses::On);
        Poco::File(dir).remove(true);
    }

    TxtSubstitution Table(const std::string& in, const std::string& out, const std::string& err,
                          const std::string& heartbeat = "30")
    {
        TxtSubstitution table(event);
        table.UpdateSubstitutionTable("{cmdstdin}", in, "pub");
        table.UpdateSubstitutionTable("{cmdstdout}", out, "pub");
        table.UpdateSubstitutionTable("{cmdstderr}", err, "pub");
        table.UpdateSubstitutionTable("{heartbeat}", heartbeat, "pub");
        table.UpdateSubstitutionTable("{logpath}", "", "pub");
        return table;
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = dir + name;
        std::ofstream(path) << body;
        return path;
    }

    MonitorPtr Launch(const std::string& key, const TxtSubstitution& table, const std::string& script,
                      const std::string& workorder, CloudPtr cloud = CloudPtr())
    {
        return manager.LookupCmdMonitor(cloud, key, table, "/bin/sh", {script, dir}, dir, workorder, "d1");
    }

    bool Send(MonitorPtr monitor, const std::string& workorder, const std::string& content,
              CloudPtr cloud = CloudPtr(), const std::string& type = "request", const std::string& packetId = "")
    {
        return monitor->SendCmdMessage(manager, workorder, type, content, packetId, cloud, false);
    }

    // Launches the script under "k" for "wo1" and tells it to go.
    MonitorPtr StartWithGo(const std::string& name, const std::string& body, const TxtSubstitution& table)
    {
        MonitorPtr monitor = Launch("k", table, Script(name, body), "wo1");
        if (!monitor.isNull())
        {
            EXPECT_TRUE(Send(monitor, "wo1", "go"));
        }
        return monitor;
    }

    std::vector<CommandMonitor::Msg> Collect(MonitorPtr monitor, const std::string& workorder, size_t count)
    {
        std::vector<CommandMonitor::Msg> got;
        CommandMonitor::Msg msg;
        while (got.size() < count && monitor->GetCmdResponse(workorder, &msg))
            got.push_back(msg);
        return got;
    }

    std::string dir;
    CommandMonitor::StatusEventType event;
    Statuses statuses;
    RecordingCloud cloud;  // outlives the manager's records
    CommandMonitorManager manager;
    std::vector<long> strays;
};

TEST_F(CommandMonitorTest, PacketModeFramesRequestsWithTheWorkorderHeader)
{
    MonitorPtr monitor = Launch("k", Table("Packet", "Packet", "Text"), Script("echo.sh", kEchoScript), "wo1",
                                CloudPtr(&cloud));
    ASSERT_FALSE(monitor.isNull());

    ASSERT_TRUE(Send(monitor, "wo1", "say \"hi\"\nthere", CloudPtr(), "request", "p7"));
    std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 2);
    ASSERT_EQ(2u, got.size());
    std::sort(got.begin(), got.end(), [](const CommandMonitor::Msg& a, const CommandMonitor::Msg& b) {
        return a.packet.isNull() < b.packet.isNull();
    });
    EXPECT_EQ(StatusUpdate::other, got[0].category);
    EXPECT_EQ("complete", got[0].packet->getValue<std::string>("type"));
    EXPECT_EQ("Packet", got[0].streamMode);
    EXPECT_EQ(StatusUpdate::errmessage, got[1].category);
    EXPECT_EQ("d1", got[1].directiveId);
    EXPECT_EQ(
        R"({"content":"say \"hi\"\nthere","deviceid":"dev-1","maxpayload":4096,"packetid":"p7","type":"request","workorder":"wo1"})",
        got[1].message);

    // The relay's response: no workorder, no packet identifier, no header.
    // The script's answer to it names no open workorder and is dropped.
    ASSERT_TRUE(Send(monitor, "", "R", CloudPtr(), "response"));
    got = Collect(monitor, "wo1", 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(R"({"content":"R","type":"response"})", got[0].message);

    int code = -1;
    EXPECT_TRUE(manager.RemoveCmdMonitor("k", &code));
    EXPECT_EQ(0, code);
    EXPECT_FALSE(manager.RemoveCmdMonitor("k", &code));
    EXPECT_EQ(1, statuses.Count("application pid: "));
}

TEST_F(CommandMonitorTest, TextModeWritesContentAsItIsAndOffIgnoresAStream)
{
    MonitorPtr monitor = Launch("k", Table("Text", "Off", "Text"),
                                Script("echo.sh", "echo ignored; while IFS= read -r l; do echo \"$l\" >&2; done\n"),
                                "wo1");
    ASSERT_FALSE(monitor.isNull());
    ASSERT_TRUE(Send(monitor, "wo1", "plain words"));
    ASSERT_TRUE(Send(monitor, "wo1", ""));
    ASSERT_TRUE(Send(monitor, "wo1", "a\nb"));
    const std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("plain words", got[0].message);
    EXPECT_EQ("a", got[1].message);
    EXPECT_EQ("b", got[2].message);
    EXPECT_EQ(StatusUpdate::errmessage, got[0].category);

    EXPECT_TRUE(monitor->EndCmdMessage(""));
    EXPECT_TRUE(monitor->EndCmdMessage("wo1"));
    EXPECT_FALSE(monitor->EndCmdMessage("wo1"));
}

TEST_F(CommandMonitorTest, LinesAreClassifiedAndRoutedByTheirWorkorder)
{
    const std::string body = R"(read -r l
printf '%s\n' '{"workorder":"wo1","type":"x"}' 'plain words' '{"type":"nowo"}' '{"workorder":""}' '{"workorder":null}'
echo 'err text' >&2
printf '%s\n' '{"workorder":"wo9","n":1}'
read -r l
)";
    MonitorPtr monitor = StartWithGo("lines.sh", body, Table("Text", "Update", "Text"));
    ASSERT_FALSE(monitor.isNull());
    // The packet for the unknown workorder is logged and dropped, never handed
    // to a waiter of another one.
    const std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 5);
    ASSERT_EQ(5u, got.size());

    int packets = 0, failed = 0, errors = 0, strangers = 0;
    for (const CommandMonitor::Msg& msg : got)
    {
        if (msg.category == StatusUpdate::other)
        {
            ++packets;
            if (msg.packet->has("n"))
                ++strangers;
        }
        else if (msg.category == StatusUpdate::failed)
        {
            ++failed;
            EXPECT_EQ("", msg.message);
            EXPECT_TRUE(msg.packet.isNull());
            EXPECT_EQ("d1", msg.directiveId);
        }
        else if (msg.category == StatusUpdate::errmessage)
        {
            ++errors;
            EXPECT_EQ("err text", msg.message);
        }
    }
    EXPECT_EQ(2, packets);
    EXPECT_EQ(0, strangers);
    EXPECT_EQ(2, failed);  // the plain words and the unreadable workorder
    EXPECT_EQ(1, errors);
    for (int i = 0; i < 500 && !statuses.Has("unable to locate packet tracking record"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, statuses.Count(R"(unable to locate packet tracking record: (wo9) / {"workorder":"wo9","n":1})"));
}

TEST_F(CommandMonitorTest, LateOrDoubledAnswerNeverEndsAnotherRequest)
{
    // Each request's answer is preceded by a second "complete" for the request before.
    const std::string body = R"(prev=
while IFS= read -r line; do
  wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
  [ -n "$prev" ] && printf '{"workorder":"%s","type":"complete","late":1}\n' "$prev"
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
  prev=$wo
done
)";
    MonitorPtr monitor = Launch("k", Table("Text", "Packet", "Off"), Script("late.sh", body), "");
    ASSERT_FALSE(monitor.isNull());
    for (int i = 1; i <= 5; ++i)
    {
        const std::string workorder = "wo" + std::to_string(i);
        ASSERT_TRUE(Send(monitor, workorder, "{\"workorder\":\"" + workorder + "\"}"));
        CommandMonitor::Msg msg;
        ASSERT_TRUE(monitor->GetCmdResponse(workorder, &msg)) << workorder;
        EXPECT_EQ(workorder, msg.packet->getValue<std::string>("workorder"));
        EXPECT_FALSE(msg.packet->has("late")) << workorder;
        EXPECT_TRUE(monitor->EndCmdMessage(workorder));
    }
    for (int i = 0; i < 500 && statuses.Count("unable to locate packet tracking record") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(4, statuses.Count("unable to locate packet tracking record"));
}

TEST_F(CommandMonitorTest, LaunchWithoutWorkorderLeavesNoRecordBehind)
{
    const TxtSubstitution table = Table("Packet", "Packet", "Off");
    const std::string body = "while IFS= read -r l; do printf '%s\\n' \"$l\" >> \"$1/lines.txt\"; done\n";
    MonitorPtr monitor = Launch("k", table, Script("keep.sh", body), "", CloudPtr(&cloud));
    ASSERT_FALSE(monitor.isNull());
    EXPECT_FALSE(manager.AddPacketHeader("", nullptr));

    // A request's workorder gets its record; the bare response carries no header.
    EXPECT_EQ(monitor.get(), Launch("k", table, "", "wo1", CloudPtr(&cloud)).get());
    ASSERT_TRUE(Send(monitor, "wo1", "Q"));
    ASSERT_TRUE(Send(monitor, "", "R", CloudPtr(), "response"));
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.size() < 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines.clear();
        std::ifstream in(dir + "lines.txt");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(R"({"content":"Q","deviceid":"dev-1","maxpayload":4096,"type":"request","workorder":"wo1"})", lines[0]);
    EXPECT_EQ(R"({"content":"R","type":"response"})", lines[1]);

    // Once the request and the monitor are gone, no clone is left alive.
    EXPECT_TRUE(manager.CloseWorkorder("wo1"));
    EXPECT_EQ(1, cloud.book()->liveClones);
    monitor = nullptr;
    EXPECT_TRUE(manager.RemoveCmdMonitor("k", nullptr));
    EXPECT_EQ(0, cloud.book()->liveClones);
}

TEST_F(CommandMonitorTest, AnswerWrittenAtOnceFindsItsRecord)
{
    MonitorPtr monitor = Launch("k", Table("Text", "Packet", "Off"), Script("answer.sh", kAnswerScript), "");
    ASSERT_FALSE(monitor.isNull());
    for (int i = 0; i < 200; ++i)
    {
        const std::string workorder = Poco::format("wo%08d", i);
        ASSERT_TRUE(Send(monitor, workorder, "{\"workorder\":\"" + workorder + "\"}"));
        CommandMonitor::Msg msg;
        ASSERT_TRUE(monitor->GetCmdResponse(workorder, &msg));
        EXPECT_EQ(workorder, msg.packet->getValue<std::string>("workorder"));
        EXPECT_TRUE(monitor->EndCmdMessage(workorder));
    }
    EXPECT_EQ(0, statuses.Count("unable to locate packet tracking record"));
}

// Requests of several threads at once on one monitor: every waiter gets the
// answer of its own workorder, whoever else is answered meanwhile.
TEST_F(CommandMonitorTest, ConcurrentRequestsEachGetTheirOwnAnswer)
{
    MonitorPtr monitor = Launch("k", Table("Text", "Packet", "Off"), Script("answer.sh", kAnswerScript), "");
    ASSERT_FALSE(monitor.isNull());
    const int threads = 8;
    const int each = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
    {
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
            {
                const std::string workorder = Poco::format("wo%d-%d", t, i);
                CommandMonitor::Msg msg;
                if (!Send(monitor, workorder, "{\"workorder\":\"" + workorder + "\"}") ||
                    !monitor->GetCmdResponse(workorder, &msg) || msg.packet.isNull() ||
                    msg.packet->getValue<std::string>("workorder") != workorder || !monitor->EndCmdMessage(workorder))
                    ++wrong;
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, statuses.Count("unable to locate packet tracking record"));
}

TEST_F(CommandMonitorTest, SilentProcessTimesOutAndItsMonitorIsReplaced)
{
    const TxtSubstitution table = Table("Packet", "Packet", "Text", "1");
    MonitorPtr monitor = Launch("k", table, Script("silent.sh", "while read -r l; do :; done\n"), "wo1");
    ASSERT_FALSE(monitor.isNull());
    const long firstPid = monitor->ProcessId();
    ASSERT_TRUE(Send(monitor, "wo1", "anyone?"));

    CommandMonitor::Msg msg;
    CommandMonitor::WaitEnd why = CommandMonitor::WaitEnd::Answered;
    EXPECT_FALSE(monitor->GetCmdResponse("wo1", &msg, &why));
    EXPECT_EQ(CommandMonitor::WaitEnd::TimedOut, why);
    EXPECT_EQ(1, statuses.Count("closing monitor, no response to any request. (Packet)"));
    EXPECT_FALSE(monitor->IsRunning());
    EXPECT_TRUE(manager.LookupCmdMonitor("k").isNull());

    MonitorPtr next = Launch("k", table, Script("answer.sh", kAnswerScript), "wo2");
    ASSERT_FALSE(next.isNull());
    EXPECT_NE(firstPid, next->ProcessId());
    EXPECT_EQ(next.get(), manager.LookupCmdMonitor("k").get());
    ASSERT_TRUE(Send(next, "wo2", "x"));
    ASSERT_TRUE(next->GetCmdResponse("wo2", &msg));

    // A workorder that was never sent to, on a monitor that answers in time.
    EXPECT_FALSE(next->GetCmdResponse("never", &msg, &why));
    EXPECT_EQ(CommandMonitor::WaitEnd::Untracked, why);
    EXPECT_EQ(1, statuses.Count("warning, did not recevive a timely response for: never"));
}

TEST_F(CommandMonitorTest, ProcessThatIgnoresItsInputIsKilledAfterTheGracePeriod)
{
    MonitorPtr monitor = Launch("k", Table("Text", "Text", "Text"), Script("stubborn.sh", "exec sleep 100000\n"), "wo1");
    ASSERT_FALSE(monitor.isNull());
    monitor = nullptr;

    std::atomic<bool> removed{false};
    int code = 0;
    std::thread remover([&] {
        manager.RemoveCmdMonitor("k", &code);
        removed = true;
    });
    // The registry stays usable while the process is given its time.
    while (statuses.Count("waiting for application to close") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MonitorPtr other = Launch("other", Table("Packet", "Packet", "Off"), Script("answer.sh", kAnswerScript), "wo2");
    EXPECT_FALSE(other.isNull());
    EXPECT_TRUE(manager.CloseWorkorder("wo2"));
    EXPECT_FALSE(removed);
    remover.join();

    EXPECT_EQ(1, statuses.Count("terminating application: "));
    EXPECT_EQ(10, statuses.Count("waiting for application to close: "));
    EXPECT_EQ(1, statuses.Count("killing application: "));
    EXPECT_EQ(1, statuses.Count("killed application: "));
    EXPECT_NE(0, code);
}

TEST_F(CommandMonitorTest, DescendantHoldingThePipesDoesNotHoldUpTheShutdown)
{
    const std::string body = "sleep 100000 &\necho $! > \"$1/child.pid\"\nread -r l\nexit 3\n";
    MonitorPtr monitor = Launch("k", Table("Text", "Text", "Text"), Script("parent.sh", body), "wo1");
    ASSERT_FALSE(monitor.isNull());
    ASSERT_TRUE(Send(monitor, "wo1", "bye"));
    monitor = nullptr;

    int code = 0;
    EXPECT_TRUE(manager.RemoveCmdMonitor("k", &code));
    EXPECT_EQ(3, code);
    long child = 0;
    std::ifstream(dir + "child.pid") >> child;
    ASSERT_NE(0, child);
    strays.push_back(child);
    EXPECT_TRUE(Poco::Process::isRunning(static_cast<Poco::Process::PID>(child)));
}

TEST_F(CommandMonitorTest, FloodOnBothStreamsArrivesWhole)
{
    const std::string body = "read -r l\nseq 1 30000 >&2 &\nseq 1 30000\nwait\n";
    MonitorPtr monitor = StartWithGo("flood.sh", body, Table("Text", "Text", "Text"));
    ASSERT_FALSE(monitor.isNull());

    int out = 0, err = 0;
    bool ordered = true;
    CommandMonitor::Msg msg;
    while (monitor->GetCmdResponse("wo1", &msg))
    {
        if (msg.category == StatusUpdate::msg)
            ordered = ordered && msg.message == std::to_string(++out);
        else if (msg.category == StatusUpdate::errmessage)
            ++err;
    }
    EXPECT_EQ(30000, out);
    EXPECT_EQ(30000, err);
    EXPECT_TRUE(ordered);
}

TEST_F(CommandMonitorTest, PacketsOfSeveralMegabytesPassBothWays)
{
    const std::string body = R"(head -n 1 | wc -c >&2
printf '{"workorder":"wo1","type":"x","content":"'
head -c 4000000 /dev/zero | tr '\0' 'a'
printf '"}\n'
)";
    MonitorPtr monitor = Launch("k", Table("Text", "Packet", "Text"), Script("big.sh", body), "wo1");
    ASSERT_FALSE(monitor.isNull());
    ASSERT_TRUE(Send(monitor, "wo1", std::string(3000000, 'b')));

    const std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 2);
    ASSERT_EQ(2u, got.size());
    for (const CommandMonitor::Msg& msg : got)
    {
        if (msg.packet.isNull())
            EXPECT_EQ("3000001", msg.message);
        else
            EXPECT_EQ(4000000u, msg.packet->getValue<std::string>("content").size());
    }
}

TEST_F(CommandMonitorTest, EveryCommandGetsItsReadersBeyondThePoolsFirstSize)
{
    const std::string script = Script("answer.sh", kAnswerScript);
    std::vector<MonitorPtr> monitors;
    for (int i = 0; i < 7; ++i)
    {
        monitors.push_back(Launch("k" + std::to_string(i), Table("Packet", "Packet", "Off"), script,
                                  "wo" + std::to_string(i)));
        ASSERT_FALSE(monitors.back().isNull());
    }
    for (int i = 0; i < 7; ++i)
    {
        const std::string workorder = "wo" + std::to_string(i);
        ASSERT_TRUE(Send(monitors[i], workorder, "x"));
        CommandMonitor::Msg msg;
        EXPECT_TRUE(monitors[i]->GetCmdResponse(workorder, &msg));
    }
}

TEST_F(CommandMonitorTest, PacketsOfACloudCarryingWorkorderAreAnsweredBareOnTheMonitorsThread)
{
    const std::string body = R"(read -r l
printf '%s\n' '{"workorder":"wo-open","type":"connectionstatus","replyid":"r1"}' '{"workorder":"wo-open","type":"maximumpayloadsize","replyid":"r2","content":"{\"a\":1}"}' '{"workorder":"wo-open","dt":"ping","ts":3}' '{"workorder":"wo-open","type":"complete","replyid":"r3"}'
while IFS= read -r l; do echo "$l" >&2; done
)";
    MonitorPtr monitor = Launch("k", Table("Packet", "Packet", "Text"), Script("open.sh", body), "wo1");
    ASSERT_FALSE(monitor.isNull());
    ASSERT_TRUE(monitor->EnableEventResponse("wo-open", CloudPtr(&cloud)));
    ASSERT_TRUE(Send(monitor, "wo1", "go"));

    const std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(R"({"payload":"{\"connectionstatus\":7}","replyid":"r1","result":0})", got[0].message);
    EXPECT_EQ(R"({"payload":"{\"a\":1,\"maximumpayloadsize\":4096}","replyid":"r2","result":0})", got[1].message);
    EXPECT_EQ(R"({"payload":"","replyid":"r3","result":2})", got[2].message);
    EXPECT_EQ((std::vector<std::string>{"root|GetConnectionStatus", "root|GetMaximumPayloadSize",
                                        "root|UpdateInformation|0|3|ping||"}),
              cloud.Operations());
}

TEST_F(CommandMonitorTest, ChildTrafficIsTracedWithItsMarkers)
{
    std::unique_ptr<TraceCapture> trace(new TraceCapture);
    CaptureChannel* capture = trace->channel.get();

    const std::string body = R"(read -r l
printf '%s\n' '{"replyid":"r1","workorder":"wo1"}' '{"workorder":"wo1","type":"x"}' '{"type":"y"}'
echo 'warn line' >&2
read -r l
read -r l
)";
    MonitorPtr monitor = StartWithGo("trace.sh", body, Table("Packet", "Directive", "Text"));
    ASSERT_FALSE(monitor.isNull());
    const std::vector<CommandMonitor::Msg> got = Collect(monitor, "wo1", 4);
    ASSERT_TRUE(Send(monitor, "", "R", CloudPtr(), "response"));
    ASSERT_TRUE(monitor->SendCmdResponse("", R"({"payload":"","replyid":"r5","result":0})"));
    // The command ends after its last read; its output ends before the monitor is removed.
    for (int i = 0; i < 500 && !capture->Has("StreamReader end of output (Directive)"); ++i)
        Poco::Thread::sleep(10);
    manager.RemoveAll();
    monitor = nullptr;
    Poco::AutoPtr<CaptureChannel> keep(capture, true);
    trace.reset();

    EXPECT_EQ(4u, got.size());
    EXPECT_TRUE(capture->Has(Poco::format("%10s --> %s", std::string("wo1"),
                                          std::string(R"({"content":"go","deviceid":"","maxpayload":0,"type":"request","workorder":"wo1"})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s >>> %s", std::string("!!!"), std::string(R"({"content":"R","type":"response"})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s ->> %s", std::string("r5"),
                                          std::string(R"({"payload":"","replyid":"r5","result":0})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s <<- %s", std::string("r1"), std::string(R"({"replyid":"r1","workorder":"wo1"})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s <-- %s", std::string("wo1"), std::string(R"({"workorder":"wo1","type":"x"})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s <<< %s", std::string("!!!"), std::string(R"({"type":"y"})"))));
    EXPECT_TRUE(capture->Has(Poco::format("%10s <-- %s", std::string("Text"), std::string("warn line"))));
    // The end of the command's output is how it finishes, not a read error.
    for (const char* error : {"StreamReader error (Directive)", "StreamReader error (Text)", "failed reading from monitor port"})
        EXPECT_FALSE(capture->Has(error)) << error;
    EXPECT_TRUE(capture->Has("StreamReader end of output (Directive)"));
}

TEST_F(CommandMonitorTest, LaunchLineNeverShowsSecretValues)
{
    TxtSubstitution table = Table("Text", "Text", "Text");
    const struct
    {
        const char* token;
        const char* value;
    } secrets[] = {{"{client-id}", "id-7f3a0c"},
                   {"{client-secret}", "sec-9c1e55"},
                   {"{gateway-passphrase}", "pass phrase 42"},
                   {"{localws-plain-privatekey}", "-----BEGIN KEY-----x"}};
    const std::string script = Script("args.sh", "printf '%s\\n' \"$@\" > \"$1/args.txt\"\nread -r l\n");
    std::vector<std::string> args = {script, dir, "{not-secret}"};
    for (const auto& secret : secrets)
    {
        table.UpdateSubstitutionTable(secret.token, secret.value, "pub");
        args.push_back(secret.value);
    }

    std::unique_ptr<TraceCapture> trace(new TraceCapture);
    Poco::AutoPtr<CaptureChannel> capture(trace->channel.get(), true);
    MonitorPtr monitor = manager.LookupCmdMonitor(CloudPtr(), "k", table, "/bin/sh", args, dir, "wo1", "d1");
    ASSERT_FALSE(monitor.isNull());
    ASSERT_TRUE(Send(monitor, "wo1", std::string("token ") + secrets[1].value));
    EXPECT_TRUE(manager.RemoveCmdMonitor("k", nullptr));
    trace.reset();

    // The process got the values; the log shows asterisks in their place.
    std::vector<std::string> received;
    std::ifstream in(dir + "args.txt");
    for (std::string line; std::getline(in, line);)
        received.push_back(line);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), received);
    EXPECT_TRUE(capture->Has("launching: /bin/sh  " + script + " " + dir +
                             " {not-secret} ******** ******** ******** ********"));
    EXPECT_TRUE(capture->Has("malformed message: token ********"));
    for (const std::string& line : capture->Lines())
        for (const auto& secret : secrets)
            EXPECT_EQ(std::string::npos, line.find(secret.value)) << line;
}

TEST_F(CommandMonitorTest, HeaderRecordsFollowTheLatestWorkorderOfAKey)
{
    const TxtSubstitution table = Table("Packet", "Packet", "Off");
    const std::string script = Script("answer.sh", kAnswerScript);
    MonitorPtr first = Launch("k", table, script, "wo1", CloudPtr(&cloud));
    // The device id and payload size are asked once per run and kept.
    cloud.book()->deviceId = "dev-2";
    MonitorPtr second = Launch("k", table, script, "wo2", CloudPtr(&cloud));
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.get(), second.get());

    Poco::JSON::Object header;
    EXPECT_TRUE(manager.AddPacketHeader("wo1", &header));
    EXPECT_EQ("wo1", header.getValue<std::string>("workorder"));
    EXPECT_EQ("dev-1", header.getValue<std::string>("deviceid"));
    EXPECT_TRUE(manager.AddPacketHeader("wo2", &header));
    EXPECT_EQ("wo2", header.getValue<std::string>("workorder"));
    EXPECT_EQ("dev-1", header.getValue<std::string>("deviceid"));
    EXPECT_EQ(3u, header.size());
    const std::vector<std::string> calls = cloud.Operations();
    EXPECT_EQ(1, std::count_if(calls.begin(), calls.end(),
                               [](const std::string& c) { return c.find("GetDeviceID") != std::string::npos; }));
    EXPECT_EQ(1, std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
                  return c.find("GetMaximumPayloadSize") != std::string::npos;
              }));
    EXPECT_EQ(2, cloud.book()->liveClones);

    EXPECT_TRUE(manager.CloseWorkorder("wo1"));
    EXPECT_FALSE(manager.CloseWorkorder("wo1"));
    EXPECT_FALSE(manager.AddPacketHeader("wo1", nullptr));
    EXPECT_EQ(1, cloud.book()->liveClones);

    // Without a command nothing is launched or registered.
    EXPECT_TRUE(manager.LookupCmdMonitor(CloudPtr(), "none", table, "", {}, dir, "wo3", "").isNull());
    EXPECT_FALSE(manager.AddPacketHeader("wo3", nullptr));
    EXPECT_TRUE(manager.RemoveAll());
    EXPECT_EQ(0, cloud.book()->liveClones);

    // A new run asks again.
    EXPECT_FALSE(Launch("k", table, script, "wo4", CloudPtr(&cloud)).isNull());
    EXPECT_TRUE(manager.AddPacketHeader("wo4", &header));
    EXPECT_EQ("dev-2", header.getValue<std::string>("deviceid"));
}

TEST_F(CommandMonitorTest, LaunchStartsTheFileItsCheckRead)
{
    // Answers one request with a packet naming the script's own kind.
    auto script = [](const std::string& kind) {
        return "#!/bin/sh\nIFS= read -r line\nprintf '{\"workorder\":\"wo1\",\"kind\":\"" + kind + "\"}\\n'\n";
    };
    const std::string path = dir + "run.sh";
    const std::string fifo = dir + "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0700));
    struct Case
    {
        const char* name;
        std::string file;
        bool accept;      // the check's answer
        bool swapAfter;   // another file replaces the path after the check
        const char* ran;  // nullptr: nothing launched
    } cases[] = {
        {"checked file", path, true, false, "checked"},
        {"replaced after the check", path, true, true, "checked"},
        {"refused by the check", path, false, false, nullptr},
        {"missing file", dir + "none.sh", true, false, nullptr},
        {"not a regular file", fifo, true, false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        manager.RemoveAll();
        Script("run.sh", script("checked"));
        Poco::File(path).setExecutable(true);
        std::string seen;
        CommandImage image(c.file, [&](std::istream& bytes) {
            seen.assign(std::istreambuf_iterator<char>(bytes), std::istreambuf_iterator<char>());
            return c.accept;
        });
        EXPECT_EQ(c.accept && c.file == path, image.Verify());
        if (c.swapAfter)
        {
            Script("other.sh", script("unchecked"));
            Poco::File(dir + "other.sh").setExecutable(true);
            ASSERT_EQ(0, std::rename((dir + "other.sh").c_str(), path.c_str()));
        }
        MonitorPtr monitor =
            manager.LookupCmdMonitor(CloudPtr(), "k", Table("Text", "Packet", "Text"), c.file, {}, dir, "wo1", "d1", &image);
        if (!c.ran)
        {
            EXPECT_TRUE(monitor.isNull());
            continue;
        }
        ASSERT_FALSE(monitor.isNull());
        EXPECT_EQ(script("checked"), seen);
        ASSERT_TRUE(Send(monitor, "wo1", "go"));
        CommandMonitor::Msg msg;
        ASSERT_TRUE(monitor->GetCmdResponse("wo1", &msg));
        EXPECT_EQ(c.ran, msg.packet->getValue<std::string>("kind"));
    }
    EXPECT_EQ(3, statuses.Count("failed to launch command process"));
}

TEST_F(CommandMonitorTest, ThreadPoolSizeComesFromTheMonitorThreadsToken)
{
    struct Case
    {
        const char* value;  // nullptr: token undefined
        int capacity;
    } cases[] = {{nullptr, 10}, {"20", 20}, {"5", 10}, {"1,000", 1000}, {"many", 10}};
    for (const Case& c : cases)
    {
        TxtSubstitution table(event);
        if (c.value)
            table.UpdateSubstitutionTable("{monitorthreads}", c.value, "pub");
        Poco::SharedPtr<Poco::ThreadPool> pool;
        ASSERT_TRUE(manager.CreateThreadPool(table, "{monitorthreads}", 262144, 10, 60, &pool));
        EXPECT_EQ(c.capacity, pool->capacity()) << (c.value ? c.value : "undefined");
    }
}

}  // namespace
