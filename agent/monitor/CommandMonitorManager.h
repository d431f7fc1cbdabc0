// Registry of the command monitors of the process (one instance, owned by
// the package processor's statics): monitors by key, one record per open
// workorder with its packet header, and the thread pool of the stream readers.
#ifndef KVT_AGENT_MONITOR_COMMANDMONITORMANAGER_H
#define KVT_AGENT_MONITOR_COMMANDMONITORMANAGER_H

#include "agent/monitor/CloudFacts.h"
#include "agent/monitor/ICloudInterface.h"
#include "common/TxtSubstitution.h"

#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include <map>
#include <string>
#include <vector>

class CommandImage;
class CommandMonitor;

class CommandMonitorManager
{
public:
    // Release policy of the shared cloud interface: the last holder gives the
    // instance back to the library instead of deleting it.
    struct ReleaseCloudInterface
    {
        static void release(QORQuellisExt::ICloudInterface* cloud) noexcept;
    };

    typedef Poco::SharedPtr<QORQuellisExt::ICloudInterface, Poco::ReferenceCounter, ReleaseCloudInterface>
        CloudInterfacePtr;
    typedef Poco::SharedPtr<CommandMonitor> MonitorPtr;

    // One registered monitor, or one open workorder.
    struct MonitorData
    {
        MonitorPtr monitor;
        CloudInterfacePtr cloud;
        Poco::JSON::Object::Ptr header;
    };

    struct DeviceData
    {
        std::string name;
        std::string extra;
        CloudInterfacePtr cloud;
    };

    CommandMonitorManager();
    virtual ~CommandMonitorManager();

    CommandMonitorManager(const CommandMonitorManager&) = delete;
    CommandMonitorManager& operator=(const CommandMonitorManager&) = delete;

    // The running monitor of the key; null when there is none.
    MonitorPtr LookupCmdMonitor(const std::string& key);
    // The running monitor of the key, else a newly launched one; registers the
    // workorder's record. Null when no monitor could be had.
    MonitorPtr LookupCmdMonitor(CloudInterfacePtr cloud, const std::string& key, const TxtSubstitution& txt,
                                const std::string& command, const std::vector<std::string>& args,
                                const std::string& directory, const std::string& workorder,
                                const std::string& directiveId, CommandImage* image = nullptr);
    // image: the opened command to launch (see CommandMonitor); null: command is opened here.
    MonitorPtr CreateCmdMonitor(const TxtSubstitution& txt, const std::string& command,
                                const std::vector<std::string>& args, const std::string& directory,
                                const std::string& workorder, const std::string& directiveId,
                                CommandImage* image = nullptr);
    bool CreateThreadPool(const TxtSubstitution& txt, const std::string& token, int stackSize, int minimum,
                          int idleSeconds, Poco::SharedPtr<Poco::ThreadPool>* pool);

    // Ends the key's monitor and unregisters it; false for an empty or unknown key.
    bool RemoveCmdMonitor(const std::string& key, int* exitCode);
    // Drops every monitor, workorder record, device record and the kept cloud
    // answers; always true.
    bool RemoveAll();

    // The cloud answers kept for the run.
    CloudFacts& Facts() { return m_facts; }

    CloudInterfacePtr LookupExtWebServer(const std::string& workorder);
    DeviceData LookupDeviceSession(const std::string& key, CloudInterfacePtr cloud, const std::string& text);

    // Copies the workorder's packet header members into target.
    bool AddPacketHeader(const std::string& workorder, Poco::JSON::Object* target);
    // Drops the workorder's record; true when it existed.
    bool CloseWorkorder(const std::string& workorder);

private:
    typedef std::map<std::string, MonitorData> MonitorMap;
    typedef std::map<std::string, DeviceData> DeviceMap;

    mutable Poco::Mutex m_mutex;
    MonitorMap m_monitors;
    MonitorMap m_workorders;
    Poco::SharedPtr<Poco::ThreadPool> m_pool;
    DeviceMap m_devices;
    CloudFacts m_facts;
};

// The monitor's declaration needs the manager's types; either include order works.
#include "agent/monitor/CommandMonitor.h"

#endif
