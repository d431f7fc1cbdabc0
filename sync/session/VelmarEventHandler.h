// Device, server-down and job events as JSON notifications on a shared
// notification centre. Observers run on the framework's callback thread.
#pragma once

#include "sync/session/VelmarMonitor.h"

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>
#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <map>
#include <string>

struct DEVICEEVENT_ROW {
    int32_t id;
    const char* name;
};
// 89 rows: ids -1 to 86 in order, then 95 for the last.
extern const DEVICEEVENT_ROW DEVICEEVENT_LUT[];
extern const std::size_t DEVICEEVENT_LUT_SIZE;

class VelmarEventHandler : public VelmarMonitor::VelmarEventHandler
{
public:
    class EventNotification : public Poco::Notification
    {
    public:
        explicit EventNotification(Poco::SharedPtr<Poco::JSON::Object>& object);
        // The very object the handler built.
        Poco::SharedPtr<Poco::JSON::Object> SeePackage() const;

    private:
        Poco::SharedPtr<Poco::JSON::Object> m_object;
    };

    explicit VelmarEventHandler(Poco::SharedPtr<Poco::NotificationCenter> center);

    void LP_Event(OstrelLpEvent* event) override;
    void ATTR_Event(OstrelScopeEvent* event) override;
    void ACCT_Event(OstrelAccountingEvent* event) override;
    void RESMAN_Event(OstrelResourceEvent* event) override;
    void PCAT_Event(OstrelPCATEvent* event) override;
    void SRVR_Event(OstrelServerEvent* event) override;
    void DEV_Event(OstrelDeviceEvent* event) override;
    void STATUS_Event(OstrelServerStatusInfoEvent* event) override;
    void COLR_Event(ostrel_OstrelExtendedColorEvent* event) override;
    void SERVERDOWN_Event() override;
    void JOB_Event(OstrelJobEvent* event) override;

    // The id's name, or an empty text.
    std::string LookupDeviceEventID(int id) const;

private:
    void post(const Poco::AutoPtr<EventNotification>& notification);

    Poco::SharedPtr<Poco::NotificationCenter> m_center;
    std::map<int32_t, std::string> m_deviceEvents;
};
