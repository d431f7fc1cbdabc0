// Request/answer exchanges per second with one command process: through a
// command monitor (line protocol, tracking, stream readers) and over a bare
// pipe pair to the same child. Usage: monitor_bench [exchanges]
#include "agent/monitor/CommandMonitorManager.h"

#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Stopwatch.h>

#include <csignal>
#include <iostream>
#include <string>

namespace {

std::string Request(int i)
{
    const std::string workorder = Poco::format("wo%08d", i);
    return workorder + "|{\"workorder\":\"" + workorder + "\",\"content\":\"ping\"}";
}

double ThroughMonitor(int count)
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

    Poco::Stopwatch watch;
    watch.start();
    for (int i = 0; i < count; ++i)
    {
        const std::string request = Request(i);
        const std::string workorder = request.substr(0, request.find('|'));
        CommandMonitor::Msg answer;
        if (!monitor->SendCmdMessage(manager, workorder, "request", request.substr(request.find('|') + 1),
                                     std::string(), CommandMonitorManager::CloudInterfacePtr(), false) ||
            !monitor->GetCmdResponse(workorder, &answer))
            throw Poco::RuntimeException("exchange failed");
        monitor->EndCmdMessage(workorder);
    }
    watch.stop();
    manager.RemoveAll();
    return count / (watch.elapsed() / 1e6);
}

double OverBarePipes(int count)
{
    Poco::Pipe in, out;
    Poco::ProcessHandle child = Poco::Process::launch(MONITOR_BENCH_CHILD, {}, &in, &out, nullptr);
    Poco::PipeOutputStream toChild(in);
    Poco::PipeInputStream fromChild(out);

    Poco::Stopwatch watch;
    watch.start();
    std::string line;
    for (int i = 0; i < count; ++i)
    {
        const std::string request = Request(i);
        toChild << request.substr(request.find('|') + 1) << '\n';
        toChild.flush();
        if (!std::getline(fromChild, line))
            throw Poco::RuntimeException("exchange failed");
    }
    watch.stop();
    toChild.close();
    child.wait();
    return count / (watch.elapsed() / 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    int count = 20000;
    if (argc > 1 && !Poco::NumberParser::tryParse(argv[1], count))
    {
        std::cerr << "usage: monitor_bench [exchanges]\n";
        return 2;
    }
    try
    {
        const double monitored = ThroughMonitor(count);
        const double bare = OverBarePipes(count);
        std::cout << Poco::format("exchanges:          %d\n", count)
                  << Poco::format("command monitor:    %.0f packets/s\n", monitored)
                  << Poco::format("bare pipe pair:     %.0f packets/s\n", bare)
                  << Poco::format("monitor/bare ratio: %.3f\n", monitored / bare);
        return 0;
    }
    catch (const Poco::Exception& exc)
    {
        std::cerr << exc.displayText() << "\n";
        return 1;
    }
}
