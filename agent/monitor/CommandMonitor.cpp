#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/DirectiveProcessor.h"
#include "agent/monitor/MonitorLog.h"
#include "common/JSONSugar.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Util/Timer.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <sstream>

#include <sys/types.h>
#include <sys/wait.h>

namespace {

using CmdPackages::StatusUpdate;
using kvt_common::JSONSugar::GetValue;
using kvt_common::JSONSugar::ParseJSON;

// A pool never grows past this many reader threads; beyond it a launch is refused.
const int kReaderThreadCeiling = 512;
// After the process has gone, its output is read this long before the readers are cut off.
const long kReaderDrainMilliseconds = 1000;
// A waiter looks at its record at least this often.
const long kLongestWaitMilliseconds = 1000;

// Never destroyed: monitors may close down during static destruction.
Poco::Util::Timer& WatchdogTimer()
{
    static Poco::Util::Timer* timer = new Poco::Util::Timer;
    return *timer;
}

namespace namespaceReadCmdResponse {
Poco::Mutex logmutex;
}

std::string Expand(const TxtSubstitution& txt, const std::string& token)
{
    std::string text;
    txt.ExpandString(token, "def", &text);
    return text;
}

bool IsPacketMode(const std::string& mode)
{
    return mode == "Directive" || mode == "Update" || mode == "Packet";
}

// One trace line of a JSON line: labelled by its reply identifier, else by its
// workorder, else by "!!!".
std::string MarkedLine(const Poco::JSON::Object::Ptr& packet, const std::string& line, const char* replyMarker,
                       const char* workorderMarker, const char* bareMarker)
{
    std::string label;
    if (GetValue(packet, "replyid", label) && !label.empty())
        return Poco::format(std::string("%10s ") + replyMarker + " %s", label, line);
    label.clear();
    if (GetValue(packet, "workorder", label) && !label.empty())
        return Poco::format(std::string("%10s ") + workorderMarker + " %s", label, line);
    return Poco::format(std::string("%10s ") + bareMarker + " %s", std::string("!!!"), line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Monitor directive thread

CommandMonitor::DirectiveProcessor::DirectiveProcessor(CommandMonitor& monitor_):
    queueLock(),
    thread("MonitorDirectives"),
    monitor(monitor_),
    queueEvent(Poco::Event::EVENT_AUTORESET),
    stopEvent(Poco::Event::EVENT_MANUALRESET),
    queue()
{
}

CommandMonitor::DirectiveProcessor::~DirectiveProcessor()
{
    try
    {
        Stop();
    }
    catch (...)
    {
        // a join failure must not leave a destructor
    }
}

void CommandMonitor::DirectiveProcessor::Stop()
{
    bool join = false;
    {
        Poco::Mutex::ScopedLock lock(queueLock);
        stopEvent.set();
        join = started;
        started = false;
    }
    queueEvent.set();
    if (join)
        thread.join();
    Poco::Mutex::ScopedLock lock(queueLock);
    queue.clear();
}

void CommandMonitor::DirectiveProcessor::Queue(const DirectiveInfo& info)
{
    Poco::Mutex::ScopedLock lock(queueLock);
    if (stopEvent.tryWait(0))
        return;
    queue.push_back(info);
    if (!started)
    {
        thread.start(*this);
        started = true;
    }
    queueEvent.set();
}

bool CommandMonitor::DirectiveProcessor::GetDirective(DirectiveInfo* out)
{
    Poco::Mutex::ScopedLock lock(queueLock);
    if (queue.empty())
        return false;
    if (out)
        *out = queue.front();
    queue.pop_front();
    return true;
}

void CommandMonitor::DirectiveProcessor::run()
{
    ::DirectiveProcessor processor(monitor.StatusEvent());
    while (!stopEvent.tryWait(0))
    {
        queueEvent.tryWait(30000);
        DirectiveInfo info;
        if (!GetDirective(&info))
            continue;
        try
        {
            std::ostringstream reply;
            processor.ProcessPackagePacket(info.cloud, info.message, &reply);
            const std::string text = reply.str();
            if (!text.empty())
                monitor.SendCmdResponse(std::string(), text);
        }
        catch (const Poco::Exception& exc)
        {
            processor.Exception(exc, "exception when processing monitor directive");
        }
        catch (...)
        {
            processor.Exception("exception when processing monitor directive");
        }
        queueEvent.set();
    }
}

// ---------------------------------------------------------------------------
// Response tracking

CommandMonitor::Impl::Impl(CommandMonitor& monitor_, eStatCat category_, const std::string& logPath_):
    CmdPackages::StatusUpdater(monitor_.StatusEvent()),
    category(category_),
    logPath(logPath_),
    monitor(monitor_),
    directiveThread(monitor_),
    trackingLock(),
    tracking(),
    lastResponse(),
    logStream(),
    writeLock()
{
}

CommandMonitor::Impl::~Impl()
{
    try
    {
        SignalAllCommands();
        StopDirectiveThread();
    }
    catch (...)
    {
        // nothing may leave a destructor
    }
}

void CommandMonitor::Impl::StopDirectiveThread()
{
    directiveThread.Stop();
}

void CommandMonitor::Impl::TraceOutgoing(const std::string& line) const
{
    Poco::Logger& logger = monitor.Log();
    if (line.empty() || !logger.debug())
        return;
    Poco::JSON::Object::Ptr packet;
    if (!ParseJSON(line, packet))
    {
        logger.error(monitor.MaskSecrets(Poco::format("malformed message: %s", line)));
        return;
    }
    if (logger.trace())
        logger.trace(monitor.MaskSecrets(MarkedLine(packet, line, "->>", "-->", ">>>")));
}

bool CommandMonitor::Impl::SendCmdMessage(const std::string& workorder, const std::string& line,
                                          std::ostream& target, CloudInterfacePtr cloud)
{
    try
    {
        CmdInfo info;
        if (!cloud.isNull())
        {
            info.cloud = cloud;
            info.lastResponse = Poco::Timestamp(Poco::Timestamp::TIMEVAL_MAX);
        }
        Poco::UInt64 registered = 0;

        // The record is in place before the line goes out, so that an answer
        // written at once finds it.
        {
            Poco::Mutex::ScopedLock lock(trackingLock);
            info.ticket = registered = ++nextTicket;
            // A waiter for a replaced record stops waiting.
            if (tracking.erase(workorder) > 0)
                answered.notify_all();
            if (!workorder.empty())
            {
                if (!tracking.emplace(workorder, info).second)
                    throw Poco::RuntimeException("failed to track command response");
            }
        }

        TraceOutgoing(line);

        if (!line.empty())
        {
            bool written = false;
            {
                Poco::Mutex::ScopedLock lock(writeLock);
                try
                {
                    target << line << '\n';
                    target.flush();
                    written = target.good();
                }
                catch (...)
                {
                    written = false;
                }
            }
            if (!written)
            {
                // A line that never reached the process leaves no record behind.
                Poco::Mutex::ScopedLock lock(trackingLock);
                std::map<std::string, CmdInfo>::iterator it = tracking.find(workorder);
                if (it != tracking.end() && it->second.ticket == registered)
                    tracking.erase(it);
                throw Poco::WriteFileException("failed write to port");
            }
        }
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "sending command message");
    }
    catch (...)
    {
        Exception("sending command message");
    }
    return false;
}

bool CommandMonitor::Impl::AddCmdResponse(const std::string& mode, const std::string& monitorWorkorder,
                                          const std::string& monitorDirectiveId, eStatCat readerCategory,
                                          const std::string& line)
{
    if (mode == "Off")
        return false;

    Msg msg;
    msg.streamMode = mode;
    std::string match = monitorWorkorder;
    if (IsPacketMode(mode))
    {
        Poco::JSON::Object::Ptr packet;
        bool readable = ParseJSON(line, packet);
        if (readable && packet->has("workorder"))
            readable = GetValue(packet, "workorder", match);
        if (readable)
        {
            msg.category = StatusUpdate::other;
            msg.packet = packet;
        }
        else
        {
            match = monitorWorkorder;
            msg.category = StatusUpdate::failed;
            msg.directiveId = monitorDirectiveId;
        }
    }
    else
    {
        msg.category = readerCategory;
        msg.message = line;
        msg.directiveId = monitorDirectiveId;
    }
    msg.timestamp.update();

    if (match.empty())
        return false;

    bool found = false;
    bool queued = false;
    {
        Poco::Mutex::ScopedLock lock(trackingLock);
        std::map<std::string, CmdInfo>::iterator it = tracking.find(match);
        if (it != tracking.end())
        {
            found = true;
            CmdInfo& record = it->second;
            record.lastResponse.update();
            if (!line.empty())
            {
                if (!record.cloud.isNull())
                {
                    directiveThread.Queue(DirectiveProcessor::DirectiveInfo{record.cloud, msg});
                }
                else
                {
                    record.queue.push_back(std::move(msg));
                    queued = true;
                }
            }
            lastResponse.update();
        }
    }
    // After the lock, so the woken waiter does not run into it.
    if (queued)
        answered.notify_all();
    if (found)
        return true;
    // A late or doubled answer must never end another workorder's request.
    Warning("unable to locate packet tracking record: (%s) / %s", match, line);
    return false;
}

bool CommandMonitor::Impl::EnableEventResponse(const std::string& workorder, CloudInterfacePtr cloud)
{
    std::ostringstream scratch;
    return SendCmdMessage(workorder, std::string(), scratch, cloud);
}

bool CommandMonitor::Impl::ReadCmdResponse(Poco::Logger& logger, std::istream& stream, std::string* out)
{
    std::string scratch;
    std::string& text = out ? *out : scratch;
    if (!stream.good())
    {
        // The end of the output is how every command finishes; only a read error is one.
        if (stream.bad())
            logger.error("failed reading from monitor port");
        return false;
    }
    text.clear();
    std::getline(stream, text);
    if (stream.fail())
        return false;
    if (logger.debug())
        logger.debug(Poco::format("received message: %s", text));
    return true;
}

void CommandMonitor::Impl::ReadLogFile()
{
    Poco::Mutex::ScopedLock logLock(namespaceReadCmdResponse::logmutex);
    if (logStream.isNull())
    {
        if (logPath.empty())
            return;
        Poco::SharedPtr<std::ifstream> opened(new std::ifstream(logPath, std::ios::in | std::ios::binary));
        if (!opened->is_open() || !opened->good())
            return;
        logStream = opened;
    }
    logStream->clear();
    std::string line;
    while (ReadCmdResponse(monitor.Log(), *logStream, &line))
        monitor.AddCmdResponse("Text", category, line);
}

bool CommandMonitor::Impl::GetCmdResponse(const std::string& workorder, Msg* out)
{
    if (!logPath.empty())
        ReadLogFile();
    Poco::Mutex::ScopedLock lock(trackingLock);
    std::map<std::string, CmdInfo>::iterator it = tracking.find(workorder);
    if (it == tracking.end() || it->second.queue.empty())
        return false;
    if (out)
        *out = it->second.queue.front();
    it->second.queue.pop_front();
    return true;
}

Poco::Int64 CommandMonitor::Impl::MillisecondsLeft(const Poco::Timestamp& last, const Poco::Timespan& heartbeat)
{
    if (last == Poco::Timestamp(Poco::Timestamp::TIMEVAL_MAX))
        return std::numeric_limits<Poco::Int64>::max();
    const Poco::Timestamp now;
    return ((last - now) + heartbeat.totalMicroseconds()) / 1000;
}

Poco::Int64 CommandMonitor::Impl::GetNextBeat(const std::string& workorder, const Poco::Timespan& heartbeat)
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    std::map<std::string, CmdInfo>::const_iterator it = tracking.find(workorder);
    if (it == tracking.end())
        return 0;
    return MillisecondsLeft(it->second.lastResponse, heartbeat);
}

Poco::Int64 CommandMonitor::Impl::GetNextBeat(const Poco::Timespan& heartbeat)
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    return MillisecondsLeft(lastResponse, heartbeat);
}

void CommandMonitor::Impl::SignalAllCommands()
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    ++signals;
    answered.notify_all();
}

Poco::UInt64 CommandMonitor::Impl::Signals() const
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    return signals;
}

void CommandMonitor::Impl::WaitForAnswer(const std::string& workorder, Poco::UInt64 ticket, Poco::UInt64 seen,
                                         long milliseconds)
{
    std::unique_lock<Poco::Mutex> lock(trackingLock);
    answered.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        if (signals != seen)
            return true;
        std::map<std::string, CmdInfo>::const_iterator it = tracking.find(workorder);
        return it == tracking.end() || it->second.ticket != ticket || !it->second.queue.empty();
    });
}

template <typename T, typename Take>
bool CommandMonitor::Impl::CopyTracked(const std::string& workorder, T* out, Take take) const
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    std::map<std::string, CmdInfo>::const_iterator it = tracking.find(workorder);
    if (it == tracking.end())
        return false;
    if (out)
        *out = take(it->second);
    return true;
}

bool CommandMonitor::Impl::GetCmdTicket(const std::string& workorder, Poco::UInt64* out)
{
    return CopyTracked(workorder, out, [](const CmdInfo& info) { return info.ticket; });
}

bool CommandMonitor::Impl::DeleteCmdInformation(const std::string& workorder)
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    return tracking.erase(workorder) > 0;
}

bool CommandMonitor::Impl::LookupCmdInformation(const std::string& workorder, CmdInfo* out) const
{
    return CopyTracked(workorder, out, [](const CmdInfo& info) { return info; });
}

bool CommandMonitor::Impl::GetLastResponseTime(const std::string& workorder, Poco::Timestamp* out) const
{
    return CopyTracked(workorder, out, [](const CmdInfo& info) { return info.lastResponse; });
}

// ---------------------------------------------------------------------------
// Stream readers

CommandMonitor::StreamReader::StreamReader(CommandMonitor& monitor_, eStatCat category_, std::istream& stream_,
                                           const std::string& mode_):
    stopEvent(Poco::Event::EVENT_MANUALRESET),
    monitor(monitor_),
    category(category_),
    stream(stream_),
    mode(mode_)
{
}

CommandMonitor::StreamReader::~StreamReader()
{
    Stop();
}

void CommandMonitor::StreamReader::Stop()
{
    stopping = true;
    stopEvent.set();
}

void CommandMonitor::StreamReader::TraceIncoming(const std::string& line) const
{
    Poco::Logger& logger = monitor.Log();
    if (!logger.trace())
        return;
    if (mode == "Directive")
    {
        Poco::JSON::Object::Ptr packet;
        if (!ParseJSON(line, packet))
            logger.error(Poco::format("malformed response: %s", line));
        else
            logger.trace(MarkedLine(packet, line, "<<-", "<--", "<<<"));
        return;
    }
    logger.trace(Poco::format("%10s <-- %s", mode, line));
}

void CommandMonitor::StreamReader::run()
{
    try
    {
        while (!stopping)
        {
            std::string line;
            if (!Impl::ReadCmdResponse(monitor.Log(), stream, &line))
            {
                if (stream.bad())
                    monitor.Log().error(Poco::format("StreamReader error (%s)", mode));
                else
                    monitor.Log().debug(Poco::format("StreamReader end of output (%s)", mode));
                break;
            }
            if (!line.empty())
                TraceIncoming(line);
            monitor.AddCmdResponse(mode, category, line);
        }
    }
    catch (const Poco::Exception& exc)
    {
        monitor.Log().error(Poco::format("StreamReader failure (%s): %s", mode, exc.displayText()));
    }
    catch (...)
    {
        monitor.Log().error(Poco::format("StreamReader failure (%s)", mode));
    }
    // The end steps run on every way out: the monitor's shutdown waits for them.
    try
    {
        monitor.Processing("finished reading application data");
    }
    catch (...)
    {
    }
    Stop();
    // Out of the monitor's set first (its shutdown stops every reader still in
    // it); the reader touches nothing of the monitor after this.
    monitor.StreamReaderClosingNotification(this);
    delete this;
}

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
    stdoutStream(stdoutPipe),
    stderrStream(stderrPipe),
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
            impl = new Impl(*this, StatusUpdate::information, logPath);
        }

        Poco::Logger& logger = MonitorLog::Logger();
        auto addReader = [&](const char* name, eStatCat category, std::istream& stream, const std::string& mode) {
            StreamReader* reader = new StreamReader(*this, category, stream, mode);
            {
                Poco::Mutex::ScopedLock lock(monitorLock);
                readers.insert(reader);
            }
            unstarted.push_back(reader);
            logger.debug(Poco::format("Created '%s' reader: %s", std::string(name), mode));
        };
        addReader("stdout", stdoutMode == "Off" ? StatusUpdate::information : StatusUpdate::msg, stdoutStream,
                  stdoutMode);
        addReader("stderr", stderrMode == "Off" ? StatusUpdate::failed : StatusUpdate::errmessage, stderrStream,
                  stderrMode);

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
        stdoutStream.Abort();
        stderrStream.Abort();
    }
}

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
    return IsPacketMode(stdoutMode);
}

long CommandMonitor::ProcessId() const
{
    return process.isNull() ? 0 : static_cast<long>(process->id());
}

bool CommandMonitor::ProcessRunning() const
{
    return !process.isNull() && process->running();
}

bool CommandMonitor::StartStreamReader(Poco::Runnable& reader)
{
    for (;;)
    {
        if (shuttingDown)
            return false;
        try
        {
            Poco::Mutex::ScopedLock lock(monitorLock);
            pool.start(reader);
            return true;
        }
        catch (const Poco::NoThreadAvailableException&)
        {
            // Every command gets its two readers: the pool grows instead of
            // making the launch wait for another process to end.
            if (pool.capacity() >= kReaderThreadCeiling)
                return false;
            pool.addCapacity(2);
        }
    }
}

bool CommandMonitor::StreamReaderClosingNotification(StreamReader* reader)
{
    bool empty = false;
    bool last = false;
    {
        Poco::Mutex::ScopedLock lock(monitorLock);
        if (reader)
            last = readers.erase(reader) > 0 && readers.empty();
        empty = readers.empty();
        if (empty)
        {
            ImplPtr current = GetImpl();
            if (!current.isNull())
                current->SignalAllCommands();
            Processing("All streams have been closed: terminating");
            SignalShutdown();
        }
    }
    // Last: once this is set the monitor may be gone. Only the reader that
    // empties the set sets it, so the shutdown never runs ahead of a reader
    // still on its way out.
    if (last)
        readersClosed.set();
    return empty;
}

bool CommandMonitor::SendCmdMessage(CommandMonitorManager& manager, const std::string& workorder_,
                                    const std::string& type, const std::string& content,
                                    const std::string& packetId, CloudInterfacePtr cloud, bool closeStdin)
{
    std::string line = content;
    if (stdinMode == "Packet")
    {
        Poco::JSON::Object::Ptr packet = new Poco::JSON::Object;
        manager.AddPacketHeader(workorder_, packet.get());
        packet->set("type", type);
        packet->set("content", content);
        if (!packetId.empty())
            packet->set("packetid", packetId);
        line = kvt_common::JSONSugar::condense(packet);
    }

    bool result = true;
    ImplPtr current = GetImpl();
    if (!current.isNull() && !shuttingDown)
    {
        Poco::Mutex::ScopedLock lock(stdinLock);
        result = current->SendCmdMessage(workorder_, line, stdinStream, cloud);
    }
    if (closeStdin)
    {
        Poco::Mutex::ScopedLock lock(stdinLock);
        try
        {
            stdinStream.close();
        }
        catch (const Poco::Exception& exc)
        {
            MonitorLog::Logger().debug(Poco::format("closing command input: %s", exc.displayText()));
        }
    }
    return result;
}

bool CommandMonitor::SendCmdResponse(const std::string& workorder_, const std::string& line)
{
    ImplPtr current = GetImpl();
    if (current.isNull() || shuttingDown)
        return false;
    Poco::Mutex::ScopedLock lock(stdinLock);
    return current->SendCmdMessage(workorder_, line, stdinStream, CloudInterfacePtr());
}

bool CommandMonitor::EnableEventResponse(const std::string& workorder_, CloudInterfacePtr cloud)
{
    ImplPtr current = GetImpl();
    if (current.isNull() || shuttingDown)
        return false;
    try
    {
        Poco::Mutex::ScopedLock lock(monitorLock);
        return current->EnableEventResponse(workorder_, cloud);
    }
    catch (const Poco::Exception& exc)
    {
        MonitorLog::Logger().error(
            Poco::format("failed to enable event response for %s: %s", workorder_, exc.displayText()));
    }
    catch (...)
    {
        MonitorLog::Logger().error(Poco::format("failed to enable event response for %s", workorder_));
    }
    return false;
}

void CommandMonitor::AddCmdResponse(const std::string& mode, eStatCat category, const std::string& line)
{
    ImplPtr current = GetImpl();
    if (current.isNull() || shuttingDown)
        return;
    // No monitor lock: the line is parsed and queued under the tracking's own lock only.
    current->AddCmdResponse(mode, workorder, directiveId, category, line);
}

bool CommandMonitor::GetCmdResponse(const std::string& workorder_, Msg* out, WaitEnd* why)
{
    WaitEnd end = WaitEnd::Untracked;
    ImplPtr current = GetImpl();
    Poco::UInt64 ticket = 0;
    bool tracked = false;
    if (!current.isNull())
        tracked = current->GetCmdTicket(workorder_, &ticket);
    if (tracked)
    {
        for (;;)
        {
            // Taken before the checks, so a signal between them and the wait is not missed.
            const Poco::UInt64 seen = current->Signals();
            bool taken = false;
            bool gone = false;
            {
                Poco::Mutex::ScopedLock lock(monitorLock);
                taken = current->GetCmdResponse(workorder_, out);
                gone = logPath.empty() && readers.empty();
            }
            if (taken)
            {
                if (why)
                    *why = WaitEnd::Answered;
                return true;
            }
            if (gone || shuttingDown || GetImpl().isNull())
            {
                end = WaitEnd::Finished;
                break;
            }
            // A record ended or replaced meanwhile is no longer waited for.
            Poco::UInt64 now = 0;
            if (!current->GetCmdTicket(workorder_, &now) || now != ticket)
            {
                end = WaitEnd::Untracked;
                break;
            }
            Poco::Int64 left = 0;
            {
                Poco::Mutex::ScopedLock lock(monitorLock);
                left = current->GetNextBeat(workorder_, heartbeat);
            }
            if (left < 0)
            {
                end = WaitEnd::TimedOut;
                break;
            }
            current->WaitForAnswer(workorder_, ticket, seen,
                                   static_cast<long>(std::min<Poco::Int64>(left, kLongestWaitMilliseconds)));
        }
    }

    current = GetImpl();
    if (current.isNull())
        throw Poco::NullPointerException("command monitor has been terminated");
    Poco::Int64 left = 0;
    {
        Poco::Mutex::ScopedLock lock(monitorLock);
        left = current->GetNextBeat(heartbeat);
    }
    if (left < 0)
    {
        Information("closing monitor, no response to any request. (%s)", stdinMode);
        SignalShutdown();
    }
    else
    {
        Information("warning, did not recevive a timely response for: %s", workorder_);
    }
    if (why)
        *why = end;
    return false;
}

bool CommandMonitor::EndCmdMessage(const std::string& workorder_)
{
    ImplPtr current = GetImpl();
    if (current.isNull() || shuttingDown)
        return false;
    Poco::Mutex::ScopedLock lock(stdinLock);
    if (workorder_.empty())
        return true;
    return current->DeleteCmdInformation(workorder_);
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
    stdoutStream.Abort();
    stderrStream.Abort();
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
        if (process.isNull())
        {
            stdoutStream.Abort();
            stderrStream.Abort();
            return;
        }
        watchdog = new MonitorShutdownTask(*this);
        WatchdogTimer().schedule(watchdog, Poco::Timestamp() + Poco::Timespan(1, 0));
        logger.debug("initiated package application shutdown watchdog");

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
