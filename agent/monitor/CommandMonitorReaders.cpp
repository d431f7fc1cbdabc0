#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/MonitorLines.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>

namespace {

using kvt_common::JSONSugar::ParseJSON;
using MonitorLines::MarkedLine;

// A pool never grows past this many reader threads; beyond it a launch is refused.
const int kReaderThreadCeiling = 512;

}  // namespace

// ---------------------------------------------------------------------------
// Stream readers

CommandMonitor::StreamReader::StreamReader(CommandMonitor& monitor_, eStatCat category_,
                                           PackagePipes::LineSource& lines_, const std::string& mode_,
                                           bool shared_):
    stopEvent(Poco::Event::EVENT_MANUALRESET),
    monitor(monitor_),
    category(category_),
    lines(lines_),
    mode(mode_),
    shared(shared_)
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

void CommandMonitor::StreamReader::ReadAll()
{
    typedef PackagePipes::LineSource::Result Result;
    // Held only while reading: the reader must never hold the tracking's last reference.
    ImplPtr tracking = shared ? monitor.GetImpl() : ImplPtr();
    std::string line;
    Result result = Result::Line;
    while (!stopping && result != Result::End)
    {
        if (tracking.isNull())
        {
            result = lines.Next(&line);
            if (result == Result::Line)
                monitor.TakeOutputLine(mode, category, line);
            else if (result == Result::Oversized)
                monitor.RefuseLine(mode, lines.Limit());
            continue;
        }
        if (!tracking->TakeReadingTurn(stopping))
            return;
        // The line is delivered within the turn, so lines keep their order; the
        // turn goes back on every way out, or waiters would wait for it in vain.
        result = Result::End;
        try
        {
            result = lines.Next(&line);
            if (result == Result::Line)
                monitor.TakeOutputLine(mode, category, line);
            else if (result == Result::Oversized)
                monitor.RefuseLine(mode, lines.Limit());
        }
        catch (...)
        {
            tracking->ReleaseReadingTurn(result == Result::End);
            throw;
        }
        // An interruption hands the output over to a waiter.
        tracking->ReleaseReadingTurn(result == Result::End);
    }
    if (result == Result::End)
        monitor.Log().debug(Poco::format("StreamReader end of output (%s)", mode));
}

void CommandMonitor::StreamReader::run()
{
    try
    {
        ReadAll();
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

void CommandMonitor::TakeOutputLine(const std::string& mode, eStatCat category, const std::string& line)
{
    Poco::Logger& logger = Log();
    if (logger.debug())
    {
        logger.debug(Poco::format("received message: %s", line));
        if (!line.empty() && logger.trace())
        {
            if (mode == "Directive")
            {
                Poco::JSON::Object::Ptr packet;
                if (!ParseJSON(line, packet))
                    logger.error(Poco::format("malformed response: %s", line));
                else
                    logger.trace(MarkedLine(packet, line, "<<-", "<--", "<<<"));
            }
            else
            {
                logger.trace(Poco::format("%10s <-- %s", mode, line));
            }
        }
    }
    AddCmdResponse(mode, category, line);
}

void CommandMonitor::RefuseLine(const std::string& mode, std::size_t limit)
{
    // Ignored lines are ignored whatever their length.
    if (mode == "Off")
        return;
    Failed("refused a command output line longer than %?d bytes, the PacketSizeLimit (%s)", limit, mode);
    ImplPtr current = GetImpl();
    if (!current.isNull())
        current->RefuseAnswers();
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
