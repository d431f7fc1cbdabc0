#include "agent/monitor/CommandMonitorManager.h"

#include "agent/monitor/MonitorLog.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/Application.h>

#include <algorithm>
#include <csignal>

Poco::Logger& MonitorLog::Logger()
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (...)
    {
        return Poco::Logger::root();
    }
}

namespace {

// The table keeps its reporter to itself; a monitor raises on that reporter's event.
struct TableReporter : public TxtSubstitution
{
    static const CmdPackages::StatusUpdater& Of(const TxtSubstitution& txt)
    {
        const CmdPackages::StatusUpdater& (TxtSubstitution::*reporter)() const = &TableReporter::Reporter;
        return (txt.*reporter)();
    }
};

}  // namespace

void CommandMonitorManager::ReleaseCloudInterface::release(QORQuellisExt::ICloudInterface* cloud) noexcept
{
    if (cloud)
    {
        try
        {
            cloud->Release();
        }
        catch (...)
        {
            // a release runs from destructors: nothing may escape
        }
    }
}

CommandMonitorManager::CommandMonitorManager()
{
}

CommandMonitorManager::~CommandMonitorManager()
{
    try
    {
        RemoveAll();
        Poco::Mutex::ScopedLock lock(m_mutex);
        m_pool = nullptr;
    }
    catch (...)
    {
        // torn down at exit: nothing may escape
    }
}

CommandMonitorManager::MonitorPtr CommandMonitorManager::LookupCmdMonitor(const std::string& key)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (key.empty())
        return MonitorPtr();
    MonitorMap::const_iterator it = m_monitors.find(key);
    if (it == m_monitors.end() || it->second.monitor.isNull() || !it->second.monitor->IsRunning())
        return MonitorPtr();
    return it->second.monitor;
}

CommandMonitorManager::MonitorPtr CommandMonitorManager::LookupCmdMonitor(
    CloudInterfacePtr cloud, const std::string& key, const TxtSubstitution& txt, const std::string& command,
    const std::vector<std::string>& args, const std::string& directory, const std::string& workorder,
    const std::string& directiveId, CommandImage* image)
{
    CloudInterfacePtr clone;
    if (!cloud.isNull())
    {
        QORQuellisExt::ICloudInterface* made = cloud->CloneInterface(0, 0, 0);
        if (made)
            clone = CloudInterfacePtr(made);
    }

    MonitorPtr monitor = LookupCmdMonitor(key);
    if (monitor.isNull() && !command.empty() && !key.empty())
        monitor = CreateCmdMonitor(txt, command, args, directory, workorder, directiveId, image);

    Poco::JSON::Object::Ptr header = new Poco::JSON::Object;
    std::string deviceId;
    Poco::UInt64 maxPayload = 0;
    if (!clone.isNull())
    {
        deviceId = m_facts.DeviceId(*clone);
        maxPayload = m_facts.MaximumPayloadSize(*clone);
    }
    header->set("workorder", workorder);
    header->set("deviceid", deviceId);
    header->set("maxpayload", maxPayload);

    // Replaced records go after the lock: dropping one can end a monitor.
    MonitorData replacedWorkorder;
    MonitorData replacedMonitor;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (monitor.isNull() || key.empty())
            return MonitorPtr();
        MonitorData data{monitor, clone, header};
        // A launch without a workorder has no requests to frame: a record
        // under "" would put its header into every bare response line.
        if (!workorder.empty())
        {
            MonitorData& byWorkorder = m_workorders[workorder];
            replacedWorkorder = byWorkorder;
            byWorkorder = data;
        }
        MonitorData& byKey = m_monitors[key];
        replacedMonitor = byKey;
        byKey = data;
    }
    return monitor;
}

CommandMonitorManager::MonitorPtr CommandMonitorManager::CreateCmdMonitor(
    const TxtSubstitution& txt, const std::string& command, const std::vector<std::string>& args,
    const std::string& directory, const std::string& workorder, const std::string& directiveId,
    CommandImage* image)
{
    // A process that closes its input early must not take the agent with it.
    std::signal(SIGPIPE, SIG_IGN);

    CommandMonitor::StatusEventType& statusEvent = TableReporter::Of(txt).StatusEvent();

    Poco::SharedPtr<Poco::ThreadPool> pool;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (m_pool.isNull())
        {
            Poco::SharedPtr<Poco::ThreadPool> made;
            if (CreateThreadPool(txt, "{monitorthreads}", 262144, 10, 60, &made))
                m_pool = made;
        }
        pool = m_pool;
    }
    if (pool.isNull())
    {
        MonitorLog::Logger().error("failed to create thread pool");
        return MonitorPtr();
    }

    MonitorPtr monitor(
        new CommandMonitor(statusEvent, txt, command, args, directory, workorder, directiveId, *pool, image));
    // A monitor without a process would swallow every request as if it were answered.
    if (monitor->ProcessId() == 0)
    {
        monitor->Failed("failed to launch command process (%s)", command);
        return MonitorPtr();
    }
    return monitor;
}

bool CommandMonitorManager::CreateThreadPool(const TxtSubstitution& txt, const std::string& token, int stackSize,
                                             int minimum, int idleSeconds,
                                             Poco::SharedPtr<Poco::ThreadPool>* pool)
{
    try
    {
        std::string text;
        txt.ExpandString(token, "def", &text);
        int count = 0;
        if (!Poco::NumberParser::tryParse(text, count, ',') || count < minimum)
            count = minimum;
        Poco::SharedPtr<Poco::ThreadPool> made(
            new Poco::ThreadPool(std::min(minimum, count), count, idleSeconds, stackSize));
        if (pool)
            *pool = made;
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        MonitorLog::Logger().error(Poco::format("failed to create thread pool: %s", exc.displayText()));
    }
    catch (...)
    {
        MonitorLog::Logger().error("failed to create thread pool");
    }
    return false;
}

bool CommandMonitorManager::RemoveCmdMonitor(const std::string& key, int* exitCode)
{
    MonitorLog::Logger().debug("Removing command monitor");
    // The monitor leaves the registry first and ends outside the lock, so a
    // slow process never holds up the other users of the registry.
    MonitorData removed;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        if (key.empty())
            return false;
        MonitorMap::iterator it = m_monitors.find(key);
        if (it == m_monitors.end())
            return false;
        removed = it->second;
        m_monitors.erase(it);
    }
    int code = 0;
    if (!removed.monitor.isNull())
        code = removed.monitor->TerminateMonitor();
    if (exitCode)
        *exitCode = code;
    return true;
}

bool CommandMonitorManager::RemoveAll()
{
    MonitorMap workorders;
    MonitorMap monitors;
    DeviceMap devices;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        workorders.swap(m_workorders);
        monitors.swap(m_monitors);
        devices.swap(m_devices);
    }
    m_facts.Forget();
    // The monitors end here, outside the lock, as their last references go.
    workorders.clear();
    monitors.clear();
    devices.clear();
    return true;
}

CommandMonitorManager::CloudInterfacePtr CommandMonitorManager::LookupExtWebServer(const std::string& workorder)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    MonitorMap::const_iterator it = m_workorders.find(workorder);
    if (it == m_workorders.end())
        return CloudInterfacePtr();
    return it->second.cloud;
}

CommandMonitorManager::DeviceData CommandMonitorManager::LookupDeviceSession(const std::string& key,
                                                                             CloudInterfacePtr cloud,
                                                                             const std::string& text)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    DeviceMap::iterator it = m_devices.find(key);
    if (it == m_devices.end())
    {
        DeviceData data{text, std::string(), CloudInterfacePtr()};
        if (!cloud.isNull())
        {
            QORQuellisExt::ICloudInterface* made = cloud->CloneInterface(0, 0, 0);
            if (made)
                data.cloud = CloudInterfacePtr(made);
        }
        it = m_devices.emplace(key, data).first;
    }
    else if (it->second.cloud.isNull() && !cloud.isNull())
    {
        it->second.cloud = cloud;
    }
    return it->second;
}

bool CommandMonitorManager::AddPacketHeader(const std::string& workorder, Poco::JSON::Object* target)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    MonitorMap::const_iterator it = m_workorders.find(workorder);
    if (it == m_workorders.end() || it->second.header.isNull())
        return false;
    Poco::JSON::Object scratch;
    Poco::JSON::Object& into = target ? *target : scratch;
    for (Poco::JSON::Object::ConstIterator member = it->second.header->begin();
         member != it->second.header->end(); ++member)
        into.set(member->first, member->second);
    return true;
}

bool CommandMonitorManager::CloseWorkorder(const std::string& workorder)
{
    MonitorData closed;
    {
        Poco::Mutex::ScopedLock lock(m_mutex);
        MonitorMap::iterator it = m_workorders.find(workorder);
        if (it == m_workorders.end())
            return false;
        closed = it->second;
        m_workorders.erase(it);
    }
    return true;
}
