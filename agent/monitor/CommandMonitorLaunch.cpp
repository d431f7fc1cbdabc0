#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/MonitorLines.h"
#include "agent/monitor/MonitorLog.h"
#include "common/BoundedLines.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <memory>

namespace {

using CmdPackages::StatusUpdate;

std::string Expand(const TxtSubstitution& txt, const std::string& token)
{
    std::string text;
    txt.ExpandString(token, "def", &text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The monitor

CommandMonitor::CommandMonitor(StatusEventType& statusEvent, const TxtSubstitution& txt, const std::string& command,
                               const std::vector<std::string>& args, const std::string& directory,
                               const std::string& workorder_, const std::string& directiveId_,
                               Poco::ThreadPool& pool_, CommandImage* image):
    CmdPackages::StatusUpdater(statusEvent),
    secrets(txt),
    stdoutPipe(),
    stderrPipe(),
    stdinPipe(),
    workorder(workorder_),
    directiveId(directiveId_),
    heartbeat(30, 0),
    pool(pool_),
    stdinMode(),
    stdoutMode(),
    logPath(),
    impl(),
    monitorLock(),
    readersClosed(Poco::Event::EVENT_MANUALRESET),
    stdoutLines(stdoutPipe, kvt_common::PacketSizeLimit()),
    stderrLines(stderrPipe, kvt_common::PacketSizeLimit()),
    stdoutCategory(StatusUpdate::information),
    readers(),
    stdinLock(),
    stdinStream(stdinPipe),
    implLock(),
    shutdownEvent(Poco::Event::EVENT_MANUALRESET),
    process()
{
    const Poco::Timestamp started;
    std::vector<StreamReader*> unstarted;
    try
    {
        const std::string stdinText = Expand(txt, "{cmdstdin}");
        const std::string stderrMode = Expand(txt, "{cmdstderr}");
        stdoutMode = Expand(txt, "{cmdstdout}");
        const std::string heartbeatText = Expand(txt, "{heartbeat}");
        logPath = Expand(txt, "{logpath}");

        int seconds = 0;
        if (Poco::NumberParser::tryParse(heartbeatText, seconds, ','))
            heartbeat = Poco::Timespan(seconds, 0);

        {
            Poco::Mutex::ScopedLock lock(implLock);
            // Answers from a log file are read by the waiter's own look at it.
            impl = new Impl(*this, StatusUpdate::information, logPath, logPath.empty() ? &stdoutLines : nullptr);
        }

        Poco::Logger& logger = MonitorLog::Logger();
        auto addReader = [&](const char* name, eStatCat category, PackagePipes::LineSource& lines,
                             const std::string& mode, bool shared) {
            StreamReader* reader = new StreamReader(*this, category, lines, mode, shared);
            {
                Poco::Mutex::ScopedLock lock(monitorLock);
                readers.insert(reader);
            }
            unstarted.push_back(reader);
            logger.debug(Poco::format("Created '%s' reader: %s", std::string(name), mode));
        };
        stdoutCategory = stdoutMode == "Off" ? StatusUpdate::information : StatusUpdate::msg;
        addReader("stdout", stdoutCategory, stdoutLines, stdoutMode, logPath.empty());
        addReader("stderr", stderrMode == "Off" ? StatusUpdate::failed : StatusUpdate::errmessage, stderrLines,
                  stderrMode, false);

        bool allStarted = true;
        while (!unstarted.empty())
        {
            StreamReader* reader = unstarted.front();
            if (!StartStreamReader(*reader))
            {
                allStarted = false;
                break;
            }
            unstarted.erase(unstarted.begin());
        }

        const Poco::Timespan elapsed = Poco::Timestamp() - started;
        if (elapsed > Poco::Timespan(1, 0))
            Information("waited to start command process status readers (%s)",
                        Poco::DateTimeFormatter::format(elapsed, "%dd %H:%M:%S.%i"));
        if (!allStarted)
            throw Poco::NoThreadAvailableException("unable to start command process status readers");

        if (logger.debug())
            logger.debug(MaskSecrets(
                Poco::format("launching: %s  %s", command, Poco::cat(std::string(" "), args.begin(), args.end()))));

        stdinMode = stdinText;
        std::unique_ptr<CommandImage> own;
        if (!image)
            own.reset(image = new CommandImage(command));
        const pid_t pid = image->Launch(args, directory, stdinPipe, stdoutPipe, stderrPipe);
        process = new ChildProcess(pid);
        if (!ProcessRunning())
            Warning("application is not running shortly after launch");
        Information("application pid: %?d", static_cast<long>(pid));
    }
    catch (const Poco::Exception& exc)
    {
        Failed("exception when creating command monitor");
        Failed("    EXCEPTION: (%s)", exc.displayText());
    }
    catch (...)
    {
        Failed("exception when creating command monitor");
    }

    // Readers that never ran leave the set; without a process the started
    // ones would wait on the pipes for ever, so their streams are cut off.
    if (!unstarted.empty())
    {
        Poco::Mutex::ScopedLock lock(monitorLock);
        for (StreamReader* reader : unstarted)
        {
            readers.erase(reader);
            delete reader;
        }
    }
    {
        // Without a reader left nobody else would say so.
        Poco::Mutex::ScopedLock lock(monitorLock);
        if (readers.empty())
            readersClosed.set();
    }
    if (process.isNull())
    {
        stdoutLines.Abort();
        stderrLines.Abort();
    }
}


CommandMonitor::ImplPtr CommandMonitor::GetImpl() const
{
    Poco::Mutex::ScopedLock lock(implLock);
    return impl;
}

bool CommandMonitor::IsRunning() const
{
    return !shuttingDown;
}

void CommandMonitor::SignalShutdown()
{
    shuttingDown = true;
    shutdownEvent.set();
}

std::string CommandMonitor::MaskSecrets(const std::string& text) const
{
    return secrets.MaskSecrets(text);
}

bool CommandMonitor::AnswersInPackets() const
{
    return MonitorLines::IsPacketMode(stdoutMode);
}

long CommandMonitor::ProcessId() const
{
    return process.isNull() ? 0 : static_cast<long>(process->id());
}

bool CommandMonitor::ProcessRunning() const
{
    return !process.isNull() && process->running();
}
