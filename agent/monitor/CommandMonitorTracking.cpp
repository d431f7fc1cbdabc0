#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/MonitorLines.h"
#include "common/FlatObjectReader.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

namespace {

using CmdPackages::StatusUpdate;
using kvt_common::JSONSugar::GetValue;
using kvt_common::JSONSugar::ParseJSON;
using MonitorLines::IsPacketMode;
using MonitorLines::MarkedLine;

namespace namespaceReadCmdResponse {
Poco::Mutex logmutex;
}

// The output's own reader stays away this long after the last waiter left:
// exchanges follow each other closely, and each hand-over costs a wake-up.
const std::chrono::milliseconds kReaderGrace(20);

}  // namespace

// ---------------------------------------------------------------------------
// Response tracking

CommandMonitor::Impl::Impl(CommandMonitor& monitor_, eStatCat category_, const std::string& logPath_,
                           PackagePipes::LineSource* lines_):
    CmdPackages::StatusUpdater(monitor_.StatusEvent()),
    category(category_),
    logPath(logPath_),
    monitor(monitor_),
    directiveThread(monitor_),
    trackingLock(),
    tracking(),
    lastResponse(),
    logStream(),
    writeLock(),
    lines(lines_)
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
        bool interrupt = false;
        {
            Poco::Mutex::ScopedLock lock(trackingLock);
            info.ticket = registered = ++nextTicket;
            // A waiter for a replaced record stops waiting.
            if (tracking.erase(workorder) > 0)
                interrupt = NotifyWaiters();
            if (!workorder.empty())
            {
                if (!tracking.emplace(workorder, info).second)
                    throw Poco::RuntimeException("failed to track command response");
            }
        }
        if (interrupt)
            lines->Interrupt();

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
        // Most answers are flat objects of texts, read without the full parser.
        bool readable = kvt_common::ReadFlatObject(line, packet) || ParseJSON(line, packet);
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
    bool interrupt = false;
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
                    interrupt = NotifyWaiters();
                }
            }
            lastResponse.update();
        }
    }
    if (interrupt)
        lines->Interrupt();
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

kvt_common::BoundedLine CommandMonitor::Impl::ReadCmdResponse(Poco::Logger& logger, std::istream& stream,
                                                              std::string* out, std::size_t limit)
{
    std::string scratch;
    std::string& text = out ? *out : scratch;
    if (!stream.good())
    {
        // The end of the output is how every command finishes; only a read error is one.
        if (stream.bad())
            logger.error("failed reading from monitor port");
        return kvt_common::BoundedLine::None;
    }
    const kvt_common::BoundedLine read = kvt_common::ReadBoundedLine(stream, text, limit);
    if (read == kvt_common::BoundedLine::Line && logger.debug())
        logger.debug(Poco::format("received message: %s", text));
    return read;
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
    const std::size_t limit = monitor.stdoutLines.Limit();
    std::string line;
    for (;;)
    {
        const kvt_common::BoundedLine read = ReadCmdResponse(monitor.Log(), *logStream, &line, limit);
        if (read == kvt_common::BoundedLine::None)
            break;
        if (read == kvt_common::BoundedLine::TooLong)
            monitor.RefuseLine("Text", limit);
        else
            monitor.AddCmdResponse("Text", category, line);
    }
}

bool CommandMonitor::Impl::GetCmdResponse(const std::string& workorder, Msg* out, bool* refused)
{
    if (!logPath.empty())
        ReadLogFile();
    Poco::Mutex::ScopedLock lock(trackingLock);
    std::map<std::string, CmdInfo>::iterator it = tracking.find(workorder);
    if (it == tracking.end())
        return false;
    if (it->second.queue.empty())
    {
        if (refused)
            *refused = it->second.refused;
        return false;
    }
    if (out)
        *out = std::move(it->second.queue.front());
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
    bool interrupt = false;
    {
        Poco::Mutex::ScopedLock lock(trackingLock);
        ++signals;
        interrupt = NotifyWaiters();
    }
    if (interrupt)
        lines->Interrupt();
}

bool CommandMonitor::Impl::NotifyWaiters()
{
    answered.notify_all();
    return turn == Turn::Waiter && turnHolder != std::this_thread::get_id();
}

void CommandMonitor::Impl::RefuseAnswers()
{
    bool interrupt = false;
    {
        Poco::Mutex::ScopedLock lock(trackingLock);
        // Records of the directive thread are waited for by nobody.
        for (auto& record : tracking)
            record.second.refused = record.second.refused || record.second.cloud.isNull();
        interrupt = NotifyWaiters();
    }
    if (interrupt)
        lines->Interrupt();
}

Poco::UInt64 CommandMonitor::Impl::Signals() const
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    return signals;
}

void CommandMonitor::Impl::WaitForAnswer(const std::string& workorder, Poco::UInt64 ticket, Poco::UInt64 seen,
                                         long milliseconds)
{
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<Poco::Mutex> lock(trackingLock);
    const auto done = [&] {
        if (signals != seen)
            return true;
        std::map<std::string, CmdInfo>::const_iterator it = tracking.find(workorder);
        return it == tracking.end() || it->second.ticket != ticket || !it->second.queue.empty() ||
               it->second.refused;
    };
    if (!lines)
    {
        answered.wait_until(lock, deadline, done);
        return;
    }
    ++waiting;
    try
    {
        while (!done())
        {
            if (turn == Turn::None && !linesEnded)
            {
                if (!ReadAsWaiter(lock, deadline))
                    break;
                continue;
            }
            // The output's own reader hands the turn over when it looks up.
            if (turn == Turn::Reader)
                lines->Interrupt();
            if (answered.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
    }
    catch (...)
    {
        --waiting;
        throw;
    }
    --waiting;
    if (waiting > 0)
        answered.notify_all();  // one of them takes the turn
    else
        lastWaiterLeft = std::chrono::steady_clock::now();
}

bool CommandMonitor::Impl::ReadAsWaiter(std::unique_lock<Poco::Mutex>& lock,
                                        const std::chrono::steady_clock::time_point& deadline)
{
    turn = Turn::Waiter;
    turnHolder = std::this_thread::get_id();
    lock.unlock();
    PackagePipes::LineSource::Result result = PackagePipes::LineSource::Result::End;
    // The turn goes back on every way out.
    struct Back
    {
        Impl& impl;
        std::unique_lock<Poco::Mutex>& lock;
        const PackagePipes::LineSource::Result& result;
        ~Back()
        {
            if (!lock.owns_lock())
                lock.lock();
            impl.turn = Turn::None;
            if (result == PackagePipes::LineSource::Result::End)
            {
                // The reader thread ends the monitor's part of the output.
                impl.linesEnded = true;
                impl.readerPark.notify_all();
            }
        }
    } back{*this, lock, result};

    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    std::string line;
    result = lines->Next(&line, std::max(0L, left));
    if (result == PackagePipes::LineSource::Result::Oversized)
        monitor.RefuseLine(monitor.stdoutMode, lines->Limit());
    if (result == PackagePipes::LineSource::Result::Line)
    {
        try
        {
            monitor.TakeOutputLine(monitor.stdoutMode, monitor.stdoutCategory, line);
            // Lines that came with it are not left for a later reader.
            while (lines->Buffered(&line))
                monitor.TakeOutputLine(monitor.stdoutMode, monitor.stdoutCategory, line);
        }
        catch (const Poco::Exception& exc)
        {
            monitor.Log().error(
                Poco::format("StreamReader failure (%s): %s", monitor.stdoutMode, exc.displayText()));
        }
        catch (...)
        {
            monitor.Log().error(Poco::format("StreamReader failure (%s)", monitor.stdoutMode));
        }
    }
    return result != PackagePipes::LineSource::Result::TimedOut;
}

bool CommandMonitor::Impl::TakeReadingTurn(const std::atomic<bool>& stopping)
{
    std::unique_lock<Poco::Mutex> lock(trackingLock);
    for (;;)
    {
        if (stopping)
            return false;
        if (turn == Turn::None)
        {
            const std::chrono::steady_clock::duration idle = std::chrono::steady_clock::now() - lastWaiterLeft;
            if (linesEnded || lines->Aborted() || (waiting == 0 && idle >= kReaderGrace))
            {
                turn = Turn::Reader;
                return true;
            }
        }
        // Timed: a stop or the end of the waiters needs no one to call.
        readerPark.wait_for(lock, kReaderGrace);
    }
}

void CommandMonitor::Impl::WakeReader()
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    readerPark.notify_all();
}

void CommandMonitor::Impl::ReleaseReadingTurn(bool ended)
{
    Poco::Mutex::ScopedLock lock(trackingLock);
    turn = Turn::None;
    if (ended)
        linesEnded = true;
    if (waiting > 0)
        answered.notify_all();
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

