#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/MonitorLog.h"

#include <Poco/Exception.h>
#include <Poco/Util/Timer.h>

namespace {

// After the process has gone, its output is read this long before the readers are cut off.
const long kReaderDrainMilliseconds = 1000;

// Never destroyed: monitors may close down during static destruction.
Poco::Util::Timer& WatchdogTimer()
{
    static Poco::Util::Timer* timer = new Poco::Util::Timer;
    return *timer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shutdown watchdog

CommandMonitor::MonitorShutdownTask::MonitorShutdownTask(CommandMonitor& monitor_): monitor(&monitor_)
{
}

void CommandMonitor::MonitorShutdownTask::run()
{
    Poco::FastMutex::ScopedLock guard(lock);
    if (monitor)
        monitor->TerminateProcess();
}

void CommandMonitor::MonitorShutdownTask::Disarm()
{
    cancel();
    // Waits out a run in progress.
    Poco::FastMutex::ScopedLock guard(lock);
    monitor = nullptr;
}


// ---------------------------------------------------------------------------
// Shutdown

CommandMonitor::~CommandMonitor()
{
    try
    {
        MonitorLog::Logger().debug("deleting command monitor");
        TerminateMonitor();
    }
    catch (...)
    {
        // a failed wait for the process must not leave the destructor
    }
}
int CommandMonitor::TerminateMonitor()
{
    SignalShutdown();
    CloseCommunicationChannels();
    if (!process.isNull())
        TerminateProcess();
    StreamReaderClosingNotification(nullptr);
    WaitForReaders();

    ImplPtr released;
    {
        Poco::Mutex::ScopedLock lock(implLock);
        released.swap(impl);
    }
    // The directive thread ends before the tracking can go: it must never hold
    // the last reference (the tracking's end joins it).
    if (!released.isNull())
        released->StopDirectiveThread();
    released = nullptr;

    int code = 0;
    if (!process.isNull())
    {
        code = process->wait();
        Terminated(code);
        process = nullptr;
    }
    return code;
}

void CommandMonitor::WaitForReaders()
{
    if (readersClosed.tryWait(kReaderDrainMilliseconds))
        return;
    // A descendant of the process may still hold the pipes: the readers are cut off.
    MonitorLog::Logger().debug("command process output still open: ending the stream readers");
    stdoutLines.Abort();
    stderrLines.Abort();
    readersClosed.wait();
}

void CommandMonitor::CloseCommunicationChannels()
{
    Poco::Logger& logger = MonitorLog::Logger();
    logger.debug("closing monitor communication channels");
    Poco::AutoPtr<MonitorShutdownTask> watchdog;
    // Disarmed on every way out: the task must not outlive the monitor's use.
    struct Disarming
    {
        Poco::AutoPtr<MonitorShutdownTask>& task;
        ~Disarming()
        {
            if (task)
                task->Disarm();
        }
    } disarming{watchdog};
    try
    {
        {
            Poco::Mutex::ScopedLock lock(monitorLock);
            for (StreamReader* reader : readers)
                reader->Stop();
        }
        // A reader standing aside for waiters ends now, not after its pause.
        ImplPtr current = GetImpl();
        if (!current.isNull())
            current->WakeReader();
        if (process.isNull())
        {
            stdoutLines.Abort();
            stderrLines.Abort();
            return;
        }
        // Only a close that still has to flush can block; an input already
        // closed (as after a logger's one request) needs no watchdog.
        bool inputOpen = false;
        {
            Poco::Mutex::ScopedLock lock(stdinLock);
            inputOpen = stdinPipe.writeHandle() != -1;
        }
        if (inputOpen)
        {
            watchdog = new MonitorShutdownTask(*this);
            WatchdogTimer().schedule(watchdog, Poco::Timestamp() + Poco::Timespan(1, 0));
            logger.debug("initiated package application shutdown watchdog");
        }

        logger.debug("closing package application input stream");
        {
            Poco::Mutex::ScopedLock lock(stdinLock);
            stdinStream.close();
        }
        // The output streams stay with their readers until the process's
        // output ends (see WaitForReaders).
        logger.debug("closing package application output streams");
    }
    catch (const Poco::Exception& exc)
    {
        logger.error(Poco::format("failed while closing communication channels: %s", exc.displayText()));
    }
    catch (...)
    {
        logger.debug("failed while closing communication channels");
    }
}

void CommandMonitor::TerminateProcess()
{
    Poco::Timestamp tick;
    if (process.isNull() || !ProcessRunning())
        return;
    const long pid = ProcessId();
    Information("terminating application: %?d", pid);
    int steps = 0;
    while (ProcessRunning())
    {
        if (steps >= 10)
        {
            Information("killing application: %?d", pid);
            Poco::Process::kill(process->id());
            Information("killed application: %?d", pid);
            return;
        }
        Processing("waiting for application to close: %?d", pid);
        // Paced from the first tick; an exit in between ends the wait at once.
        const Poco::Timestamp next = tick + Poco::Timespan(1, 0);
        const Poco::Timestamp::TimeDiff left = next - Poco::Timestamp();
        if (left > 0)
            process->waitForExit(static_cast<long>((left + 999) / 1000));
        tick = next;
        ++steps;
    }
}

