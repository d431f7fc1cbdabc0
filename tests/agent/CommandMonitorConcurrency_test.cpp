// Directives sent from many threads at once through command monitors: every
// answer must reach the request it belongs to.
#include "agent/monitor/CommandMonitorManager.h"
#include "tests/support/RecordingCloud.h"
#include "tests/support/StatusRecorder.h"

#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvt_test::RecordingCloud;
typedef CommandMonitorManager::CloudInterfacePtr CloudPtr;
typedef CommandMonitorManager::MonitorPtr MonitorPtr;

// Answers every request with a "complete" packet carrying the request's
// workorder and content.
const char* const kEchoScript = R"(while IFS= read -r line; do
  wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
  c=${line#*\"content\":\"}; c=${c%%\"*}
  printf '{"workorder":"%s","type":"complete","content":"%s"}\n' "$wo" "$c"
done
)";

// Answers one request like the above, then ends with the content as its exit code.
const char* const kOnceScript = R"(IFS= read -r line
wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
c=${line#*\"content\":\"}; c=${c%%\"*}
printf '{"workorder":"%s","type":"complete","content":"%s"}\n' "$wo" "$c"
exit "$c"
)";

class CommandMonitorConcurrencyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = Poco::Path::forDirectory(Poco::TemporaryFile::tempName()).toString();
        Poco::File(dir).createDirectories();
        event += Poco::delegate(&statuses, &kvt_test::StatusRecorder::On);
    }

    // Requests and answers in packets.
    TxtSubstitution Table()
    {
        TxtSubstitution table(event);
        for (const auto& entry : {std::make_pair("{cmdstdin}", "Packet"), std::make_pair("{cmdstdout}", "Packet"),
                                  std::make_pair("{cmdstderr}", "Text"), std::make_pair("{heartbeat}", "30"),
                                  std::make_pair("{logpath}", "")})
            table.UpdateSubstitutionTable(entry.first, entry.second, "pub");
        return table;
    }

    void TearDown() override
    {
        manager.RemoveAll();
        event -= Poco::delegate(&statuses, &kvt_test::StatusRecorder::On);
        Poco::File(dir).remove(true);
    }

    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = dir + name;
        std::ofstream(path) << body;
        return path;
    }

    // Sends content for the workorder and takes its answer; an empty text
    // when all went well, else what went wrong.
    std::string RoundTrip(MonitorPtr monitor, const std::string& workorder, const std::string& content)
    {
        if (monitor.isNull())
            return workorder + ": no monitor";
        if (!monitor->SendCmdMessage(manager, workorder, "request", content, "", CloudPtr(), false))
            return workorder + ": not sent";
        CommandMonitor::Msg answer;
        if (!monitor->GetCmdResponse(workorder, &answer) || answer.packet.isNull())
            return workorder + ": no answer";
        const std::string got = answer.packet->optValue<std::string>("workorder", "") + "/" +
                                answer.packet->optValue<std::string>("content", "");
        if (got != workorder + "/" + content)
            return workorder + ": answered " + got;
        monitor->EndCmdMessage(workorder);
        manager.CloseWorkorder(workorder);
        return std::string();
    }

    // Runs body(thread) on threads at once; the failures they report.
    template <typename Body>
    std::vector<std::string> OnThreads(int threads, Body body)
    {
        std::mutex mutex;
        std::vector<std::string> failures;
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                const std::string failure = body(t);
                if (!failure.empty())
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(failure);
                }
            });
        for (std::thread& thread : running)
            thread.join();
        return failures;
    }

    std::string dir;
    CommandMonitor::StatusEventType event;
    kvt_test::StatusRecorder statuses;
    RecordingCloud cloud;  // outlives the manager's records
    CommandMonitorManager manager;
};

TEST_F(CommandMonitorConcurrencyTest, RequestsFromManyThreadsOnSharedMonitorsGetTheirOwnAnswers)
{
    const TxtSubstitution table = Table();
    const std::string script = Script("echo.sh", kEchoScript);
    const int monitors = 3;
    for (int m = 0; m < monitors; ++m)
        ASSERT_FALSE(manager.LookupCmdMonitor(CloudPtr(&cloud), "k" + std::to_string(m), table, "/bin/sh",
                                              {script}, dir, "start" + std::to_string(m), "d")
                         .isNull());

    const std::vector<std::string> failures = OnThreads(12, [&](int t) {
        const std::string key = "k" + std::to_string(t % monitors);
        for (int n = 0; n < 25; ++n)
        {
            const std::string workorder = "wo-" + std::to_string(t) + "-" + std::to_string(n);
            // A later directive for a running monitor registers only its workorder.
            MonitorPtr monitor = manager.LookupCmdMonitor(CloudPtr(&cloud), key, table, "", {}, dir, workorder, "d");
            const std::string failure = RoundTrip(monitor, workorder, "c" + std::to_string(t * 100 + n));
            if (!failure.empty())
                return failure;
        }
        return std::string();
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    // The device id was asked once for all of them.
    int asked = 0;
    for (const std::string& call : cloud.Operations())
        asked += call.find("GetDeviceID") != std::string::npos;
    EXPECT_EQ(1, asked);
}

TEST_F(CommandMonitorConcurrencyTest, ProcessesLaunchedFromManyThreadsAnswerAndEndOnTheirOwn)
{
    const TxtSubstitution table = Table();
    const std::string script = Script("once.sh", kOnceScript);
    const std::vector<std::string> failures = OnThreads(8, [&](int t) {
        for (int n = 0; n < 8; ++n)
        {
            // One process per directive, as loggers run; the key is the workorder.
            const std::string workorder = "wo-" + std::to_string(t) + "-" + std::to_string(n);
            const int code = t * 8 + n + 1;
            MonitorPtr monitor =
                manager.LookupCmdMonitor(CloudPtr(), workorder, table, "/bin/sh", {script}, dir, workorder, "d");
            std::string failure = RoundTrip(monitor, workorder, std::to_string(code));
            monitor = nullptr;
            int exitCode = -1;
            if (failure.empty() && (!manager.RemoveCmdMonitor(workorder, &exitCode) || exitCode != code))
                failure = workorder + ": exit code " + std::to_string(exitCode);
            if (!failure.empty())
                return failure;
        }
        return std::string();
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

}  // namespace
