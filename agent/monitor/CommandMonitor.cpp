#include "agent/monitor/CommandMonitor.h"

#include "agent/monitor/DirectiveProcessor.h"
#include "agent/monitor/MonitorLines.h"
#include "agent/monitor/MonitorLog.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <sstream>

namespace {

// A waiter looks at its record at least this often.
const long kLongestWaitMilliseconds = 1000;

}  // namespace

namespace MonitorLines {

using kvt_common::JSONSugar::GetValue;

bool IsPacketMode(const std::string& mode)
{
    return mode == "Directive" || mode == "Update" || mode == "Packet";
}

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

}  // namespace MonitorLines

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
// Packet exchange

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
            bool refused = false;
            {
                Poco::Mutex::ScopedLock lock(monitorLock);
                taken = current->GetCmdResponse(workorder_, out, &refused);
                gone = logPath.empty() && readers.empty();
            }
            if (taken)
            {
                if (why)
                    *why = WaitEnd::Answered;
                return true;
            }
            if (refused)
            {
                end = WaitEnd::Refused;
                break;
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

