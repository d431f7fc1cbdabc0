// Request/answer exchanges per second with one command process: through a
// command monitor (line protocol, tracking, stream readers) and over a bare
// pipe pair to the same child. The two modes alternate, round by round; the
// agent's logging set-up is in place (an application whose logger writes to
// a file at level "information") and every answer must name its own workorder.
// Besides the rates it reports the CPU time per exchange of both processes
// (bench and child), which a loaded machine disturbs less than the rates.
// Usage: monitor_bench [exchanges per round (default 20000)] [rounds (default 7)]
#include "agent/monitor/CommandMonitorManager.h"
#include "bench/BenchFigures.h"
#include "common/ApplicationLogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Stopwatch.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/Application.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Stands for the agent: never run, its logger set up as the agent's main does.
class BenchApplication : public Poco::Util::Application
{
protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

std::string Workorder(int i)
{
    return Poco::format("wo%08d", i);
}

std::string Content(const std::string& workorder)
{
    return "{\"workorder\":\"" + workorder + "\",\"content\":\"ping\"}";
}

// The answer of the bench child names the workorder of the request it answers.
void CheckAnswer(const std::string& workorder, const std::string& answer)
{
    if (answer.find("\"workorder\":\"" + workorder + "\"") == std::string::npos)
        throw Poco::RuntimeException("answer for another workorder", workorder + ": " + answer);
}

struct Figures
{
    double perSecond = 0;
    double cpuMicroseconds = 0;  // per exchange, this process and the child
};

// Rate and CPU time of count exchanges timed from start.
Figures Measured(int count, const Poco::Stopwatch& watch, double cpuStart, double childCPU)
{
    Figures figures;
    figures.perSecond = count / (watch.elapsed() / 1e6);
    figures.cpuMicroseconds = (bench::ProcessCPUSeconds() - cpuStart + childCPU) * 1e6 / count;
    return figures;
}

Figures ThroughMonitor(int count)
{
    CommandMonitor::StatusEventType event;
    TxtSubstitution table(event);
    table.UpdateSubstitutionTable("{cmdstdin}", "Text", "pub");
    table.UpdateSubstitutionTable("{cmdstdout}", "Packet", "pub");
    table.UpdateSubstitutionTable("{cmdstderr}", "Off", "pub");
    table.UpdateSubstitutionTable("{logpath}", "", "pub");

    CommandMonitorManager manager;
    CommandMonitorManager::MonitorPtr monitor = manager.LookupCmdMonitor(
        CommandMonitorManager::CloudInterfacePtr(), "bench", table, MONITOR_BENCH_CHILD, {}, "", "", "");
    if (monitor.isNull())
        throw Poco::RuntimeException("no monitor");

    const pid_t child = static_cast<pid_t>(monitor->ProcessId());
    const double childStart = bench::ProcessCPUSeconds(child);
    const double cpuStart = bench::ProcessCPUSeconds();
    Poco::Stopwatch watch;
    watch.start();
    for (int i = 0; i < count; ++i)
    {
        const std::string workorder = Workorder(i);
        CommandMonitor::Msg answer;
        if (!monitor->SendCmdMessage(manager, workorder, "request", Content(workorder), std::string(),
                                     CommandMonitorManager::CloudInterfacePtr(), false) ||
            !monitor->GetCmdResponse(workorder, &answer) || answer.packet.isNull())
            throw Poco::RuntimeException("exchange failed", workorder);
        if (!answer.packet->has("workorder") || answer.packet->getValue<std::string>("workorder") != workorder)
            throw Poco::RuntimeException("answer for another workorder", workorder);
        monitor->EndCmdMessage(workorder);
    }
    watch.stop();
    const Figures figures = Measured(count, watch, cpuStart, bench::ProcessCPUSeconds(child) - childStart);
    manager.RemoveAll();
    return figures;
}

Figures OverBarePipes(int count)
{
    Poco::Pipe in, out;
    Poco::ProcessHandle child = Poco::Process::launch(MONITOR_BENCH_CHILD, {}, &in, &out, nullptr);
    Poco::PipeOutputStream toChild(in);
    Poco::PipeInputStream fromChild(out);

    const double childStart = bench::ProcessCPUSeconds(child.id());
    const double cpuStart = bench::ProcessCPUSeconds();
    Poco::Stopwatch watch;
    watch.start();
    std::string line;
    for (int i = 0; i < count; ++i)
    {
        const std::string workorder = Workorder(i);
        toChild << Content(workorder) << '\n';
        toChild.flush();
        if (!std::getline(fromChild, line))
            throw Poco::RuntimeException("exchange failed", workorder);
        CheckAnswer(workorder, line);
    }
    watch.stop();
    const Figures figures = Measured(count, watch, cpuStart, bench::ProcessCPUSeconds(child.id()) - childStart);
    toChild.close();
    child.wait();
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    int count = 20000;
    int rounds = 7;
    if ((argc > 1 && !Poco::NumberParser::tryParse(argv[1], count)) ||
        (argc > 2 && !Poco::NumberParser::tryParse(argv[2], rounds)) || count <= 0 || rounds <= 0)
    {
        std::cerr << "usage: monitor_bench [exchanges per round] [rounds]\n";
        return 2;
    }
    try
    {
        Poco::AutoPtr<BenchApplication> app(new BenchApplication);
        Poco::TemporaryFile logFile;
        std::unique_ptr<kvt_common::ApplicationLogger> log(
            new kvt_common::ApplicationLogger(app->logger(), "information", logFile.path(), false));

        // One unmeasured round first: thread pools and the allocator settle.
        ThroughMonitor(std::min(count, 2000));
        const long startKiB = bench::ResidentKiB();

        std::vector<double> monitored, bare, ratios, cpuRatios;
        for (int round = 0; round < rounds; ++round)
        {
            // Alternating order, so neither mode always runs first.
            Figures m, b;
            if (round % 2 == 0)
            {
                m = ThroughMonitor(count);
                b = OverBarePipes(count);
            }
            else
            {
                b = OverBarePipes(count);
                m = ThroughMonitor(count);
            }
            monitored.push_back(m.perSecond);
            bare.push_back(b.perSecond);
            ratios.push_back(m.perSecond / b.perSecond);
            cpuRatios.push_back(m.cpuMicroseconds / b.cpuMicroseconds);
            std::cout << Poco::format("round %d: monitor %.0f/s  bare %.0f/s  ratio %.3f  cpu per exchange: monitor "
                                      "%.1f us  bare %.1f us\n",
                                      round + 1, m.perSecond, b.perSecond, m.perSecond / b.perSecond,
                                      m.cpuMicroseconds, b.cpuMicroseconds);
        }
        const long endKiB = bench::ResidentKiB();
        std::cout << Poco::format("exchanges per round: %d, rounds: %d\n", count, rounds)
                  << Poco::format("command monitor:     %.0f packets/s (median)\n", bench::Median(monitored))
                  << Poco::format("bare pipe pair:      %.0f packets/s (median)\n", bench::Median(bare))
                  << Poco::format("monitor/bare ratio:  %.3f (median of the rounds' ratios)\n", bench::Median(ratios))
                  << Poco::format("cpu monitor/bare:    %.3f (CPU time per exchange, median of the rounds' ratios)\n",
                                  bench::Median(cpuRatios))
                  << Poco::format("resident set:        %ld KiB after warm-up, %ld KiB after %d packets\n",
                                  startKiB, endKiB, count * rounds);
        log.reset();
        return 0;
    }
    catch (const Poco::Exception& exc)
    {
        std::cerr << exc.displayText() << "\n";
        return 1;
    }
}
