// Subscriptions to a print server's event families. The frameworks call back
// on their own threads with only the user pointer; a registry of live
// monitors lets each callback make sure the monitor still exists before the
// event reaches its handler.
#pragma once

#include "platform/glimmet/GlimmetColor.h"
#include "platform/ostrel/OstrelTypes.h"
#include "platform/quorl/QuorlResman.h"
#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/Tavik.h"
#include "sync/session/OstrelSession.h"

#include <Poco/RWLock.h>
#include <Poco/SharedPtr.h>

#include <map>
#include <string>

class VelmarMonitor
{
public:
    // What the monitor hands every event to. Records belong to the framework
    // and live for the call only.
    class VelmarEventHandler
    {
    public:
        virtual ~VelmarEventHandler() = default;
        virtual void LP_Event(OstrelLpEvent* event) = 0;
        virtual void ATTR_Event(OstrelScopeEvent* event) = 0;
        virtual void ACCT_Event(OstrelAccountingEvent* event) = 0;
        virtual void RESMAN_Event(OstrelResourceEvent* event) = 0;
        virtual void PCAT_Event(OstrelPCATEvent* event) = 0;
        virtual void SRVR_Event(OstrelServerEvent* event) = 0;
        virtual void DEV_Event(OstrelDeviceEvent* event) = 0;
        virtual void STATUS_Event(OstrelServerStatusInfoEvent* event) = 0;
        virtual void COLR_Event(ostrel_OstrelExtendedColorEvent* event) = 0;
        virtual void SERVERDOWN_Event() = 0;
        virtual void JOB_Event(OstrelJobEvent* event) = 0;
    };

    // Event families by number; slots 0 and 12 stay unused.
    enum Family {
        FAMILY_LP = 1,
        FAMILY_ATTR = 2,
        FAMILY_JOBM = 3,
        FAMILY_ACCT = 4,
        FAMILY_RESMAN = 5,
        FAMILY_PCAT = 6,
        FAMILY_SERVER = 7,
        FAMILY_DEV = 8,
        FAMILY_STATUS = 9,
        FAMILY_COLR = 10,
        FAMILY_SERVERDOWN = 11,
        FAMILY_SLOTS = 13
    };

    // Asks the connection for a session (30 s); without one the monitor keeps
    // neither connection, session nor handler, and every enable gives false.
    VelmarMonitor(Poco::SharedPtr<kvt_common::OstrelConnect> connection,
                  Poco::SharedPtr<VelmarEventHandler> handler);
    // An empty server text leaves the monitor without connection, session and handler.
    VelmarMonitor(Poco::SharedPtr<VelmarEventHandler> handler, const std::string& server, const std::string& user,
                  const std::string& thirdText);
    virtual ~VelmarMonitor();
    VelmarMonitor(const VelmarMonitor&) = delete;
    VelmarMonitor& operator=(const VelmarMonitor&) = delete;

    // Cancels every registration and closes the sub-sessions; the end of the monitor's use.
    void Term();

    // Each registers its family once (a second call is true and registers nothing).
    bool EnableLPEvent();
    bool EnableATTREvent();
    bool EnableJobEvent();
    bool EnableAcctEvent();
    bool EnableResmanEvent();
    bool EnablePcatEvent();
    bool EnableSrvrEvent();
    bool EnableDeviceEvent();
    bool EnableStatusEvent();
    bool EnableColrEvent();
    bool EnableServerDown();

    // Callbacks in the frameworks' shapes.
    static void LPEventCB(OstrelLpEvent* event, void* user);
    static void ATTREventCB(OstrelScopeEvent* event, void* user);
    static void AcctEventCB(OstrelAccountingEvent* event, void* user);
    static void ResmanEventCB(OstrelResourceEvent* event, void* user);
    static void PcatEventCB(OstrelPCATEvent* event, void* user);
    static void SrvrEventCB(OstrelServerEvent* event, void* user);
    static void DeviceEventCB(OstrelDeviceEvent* event, void* user);
    static void StatusEventCB(OstrelServerStatusInfoEvent* event);
    static void ColrEventCB(ostrel_OstrelExtendedColorEvent* event, void* user);
    static void ServerDownCB(char* user);
    static void JobEventCB(OstrelJobEvent* event, void* user);

    static void UpdateMonitorPtr(VelmarMonitor* monitor, bool add);
    // The live monitor registered under the pointer, or null.
    static VelmarMonitor* CheckCallbackPtr(void* user);

    static Poco::SharedPtr<kvt_common::OstrelSession> Connect(const std::string& server, const std::string& user,
                                                             const std::string& thirdText);
    Poco::SharedPtr<kvt_common::OstrelSession> GetSessionPtr();
    bool TestConnection();
    static bool TestConnection(Poco::SharedPtr<kvt_common::OstrelSession> session);

private:
    struct SessionSlot {
        bool open = false;
        OstrelSessionHandle handle{};
    };
    struct RegistrationSlot {
        bool registered = false;
        OstrelNotificationBlock registration{};
    };

    void setUp(Poco::SharedPtr<kvt_common::OstrelConnect> connection, Poco::SharedPtr<VelmarEventHandler> handler);
    bool openFamilySession(int family);
    template <typename Register>
    bool enable(int family, Register registerCall);
    // Registry lookup without locking, for callbacks that hold the read lock.
    static VelmarMonitor* lookUp(void* user);
    // Hands the event to the live monitor's handler, under the read lock.
    template <typename Event>
    static void dispatch(const char* family, void* user, Event* event, void (VelmarEventHandler::*method)(Event*));

    Poco::SharedPtr<kvt_common::OstrelConnect> m_connection;
    SessionSlot m_sessions[FAMILY_SLOTS];
    RegistrationSlot m_registrations[FAMILY_SLOTS];
    Poco::SharedPtr<kvt_common::OstrelSession> m_session;
    Poco::SharedPtr<VelmarEventHandler> m_handler;

    static std::map<void*, VelmarMonitor*> m_MonitorPtrs;
    static Poco::RWLock m_CallbackLock;
};
