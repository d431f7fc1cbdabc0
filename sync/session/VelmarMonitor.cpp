#include "sync/session/VelmarMonitor.h"

#include "sync/SyncLog.h"

#include "platform/quorl/QuorlConnect.h"

#include <Poco/Exception.h>

std::map<void*, VelmarMonitor*> VelmarMonitor::m_MonitorPtrs;
Poco::RWLock VelmarMonitor::m_CallbackLock;

namespace {

// A callback runs on a framework thread: nothing may escape into the framework.
template <typename Call>
void guarded(const char* family, Call call)
{
    try {
        call();
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("%s event handler failed: %s", std::string(family), e.displayText());
    } catch (const std::exception& e) {
        Ombrix::AppLogger().error("%s event handler failed: %s", std::string(family), std::string(e.what()));
    } catch (...) {
        Ombrix::AppLogger().error("%s event handler failed", std::string(family));
    }
}

} // namespace

VelmarMonitor::VelmarMonitor(Poco::SharedPtr<kvt_common::OstrelConnect> connection,
                             Poco::SharedPtr<VelmarEventHandler> handler)
{
    setUp(connection, handler);
}

VelmarMonitor::VelmarMonitor(Poco::SharedPtr<VelmarEventHandler> handler, const std::string& server,
                             const std::string& user, const std::string& thirdText)
{
    Poco::SharedPtr<kvt_common::OstrelConnect> connection;
    if (!server.empty())
        connection = new kvt_common::OstrelConnect(server, user, thirdText);
    setUp(connection, handler);
}

void VelmarMonitor::setUp(Poco::SharedPtr<kvt_common::OstrelConnect> connection,
                          Poco::SharedPtr<VelmarEventHandler> handler)
{
    if (connection) {
        Poco::SharedPtr<kvt_common::OstrelSession> session = (*connection)(30);
        // All three or none: a handler without a session could not register anything.
        if (session) {
            m_connection = connection;
            m_session = session;
            m_handler = handler;
        }
    }
    UpdateMonitorPtr(this, true);
}

VelmarMonitor::~VelmarMonitor()
{
    // Out of the registry first: this waits for callbacks in flight, and none can reach us afterwards.
    UpdateMonitorPtr(this, false);
    Term();
}

void VelmarMonitor::Term()
{
    for (auto& slot : m_registrations) {
        if (slot.registered)
            NB_cancel_block_destroy(&slot.registration);
    }
    struct Closer {
        int family;
        OstrelStatus (*close)(OstrelSessionHandle*, void*);
    };
    static const Closer closers[] = {{FAMILY_LP, LP_closeSession},
                                     {FAMILY_ACCT, ACCT_closeSession},
                                     {FAMILY_RESMAN, RESMAN_closeSession},
                                     {FAMILY_ATTR, ATTR_closeSession},
                                     {FAMILY_JOBM, JOBM_closeSession}};
    for (const auto& closer : closers) {
        if (m_sessions[closer.family].open)
            closer.close(&m_sessions[closer.family].handle, nullptr);
    }
    for (auto& slot : m_sessions)
        slot = SessionSlot();
    for (auto& slot : m_registrations)
        slot = RegistrationSlot();
}

// ---- Registry ----

void VelmarMonitor::UpdateMonitorPtr(VelmarMonitor* monitor, bool add)
{
    Poco::ScopedWriteRWLock lock(m_CallbackLock);
    if (!monitor) {
        Ombrix::AppLogger().error("UpdateMonitorPtr: NULL Monitor pointer!");
        return;
    }
    auto it = m_MonitorPtrs.find(monitor);
    if (add) {
        if (it != m_MonitorPtrs.end())
            Ombrix::AppLogger().error("UpdateMonitorPtr: Monitor pointer already added");
        else
            m_MonitorPtrs[monitor] = monitor;
    } else {
        if (it == m_MonitorPtrs.end())
            Ombrix::AppLogger().error("UpdateMonitorPtr: Monitor pointer already removed");
        else
            m_MonitorPtrs.erase(it);
    }
}

VelmarMonitor* VelmarMonitor::lookUp(void* user)
{
    if (!user)
        return nullptr;
    auto it = m_MonitorPtrs.find(user);
    return it == m_MonitorPtrs.end() ? nullptr : it->second;
}

VelmarMonitor* VelmarMonitor::CheckCallbackPtr(void* user)
{
    Poco::ScopedReadRWLock lock(m_CallbackLock);
    return lookUp(user);
}

// ---- Enabling ----

bool VelmarMonitor::openFamilySession(int family)
{
    SessionSlot& slot = m_sessions[family];
    if (slot.open)
        return true;
    OstrelServerHandle* server = m_session->ServerHandle();
    OstrelStatus status = OSTREL_E_ARGUMENT;
    switch (family) {
    case FAMILY_LP:
        status = LP_openSession(server, &slot.handle, nullptr);
        break;
    case FAMILY_ATTR:
        status = ATTR_openSession(server, &slot.handle, nullptr);
        break;
    case FAMILY_JOBM:
        status = JOBM_openSession(server, &slot.handle, nullptr);
        break;
    case FAMILY_ACCT:
        status = ACCT_openSession(server, &slot.handle, nullptr);
        break;
    case FAMILY_RESMAN:
        status = RESMAN_openSession(server, &slot.handle, nullptr);
        break;
    default:
        return true; // the family registers on the server handle
    }
    if (status != 0)
        return false;
    slot.open = true;
    return true;
}

template <typename Register>
bool VelmarMonitor::enable(int family, Register registerCall)
{
    if (!m_handler)
        return false;
    if (!m_session)
        throw Poco::NullPointerException("VelmarMonitor: no session");
    if (!openFamilySession(family))
        return false;
    RegistrationSlot& slot = m_registrations[family];
    if (slot.registered)
        return true;
    if (registerCall(m_session->ServerHandle(), &m_sessions[family].handle, &slot.registration) != 0)
        return false;
    slot.registered = true;
    return true;
}

bool VelmarMonitor::EnableLPEvent()
{
    return enable(FAMILY_LP, [this](OstrelServerHandle*, OstrelSessionHandle* sub, OstrelNotificationBlock* reg) {
        return LP_getEventsEx(sub, LPEventCB, this, reg);
    });
}

bool VelmarMonitor::EnableATTREvent()
{
    return enable(FAMILY_ATTR, [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
        return ATTR_getScopeEvents(server, ATTREventCB, this, reg);
    });
}

bool VelmarMonitor::EnableJobEvent()
{
    return enable(FAMILY_JOBM, [this](OstrelServerHandle*, OstrelSessionHandle* sub, OstrelNotificationBlock* reg) {
        return JOBM_getEventsEx(sub, 0, JobEventCB, this, reg);
    });
}

bool VelmarMonitor::EnableAcctEvent()
{
    return enable(FAMILY_ACCT, [this](OstrelServerHandle*, OstrelSessionHandle* sub, OstrelNotificationBlock* reg) {
        return ACCT_getEventsEx(sub, AcctEventCB, this, reg);
    });
}

bool VelmarMonitor::EnableResmanEvent()
{
    return enable(FAMILY_RESMAN,
                  [this](OstrelServerHandle*, OstrelSessionHandle* sub, OstrelNotificationBlock* reg) {
                      return RESMAN_getEventsEx(sub, ResmanEventCB, this, reg);
                  });
}

bool VelmarMonitor::EnablePcatEvent()
{
    return enable(FAMILY_PCAT, [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
        return PCAT_getEvents(server, m_session->Locale().c_str(), PcatEventCB, this, reg);
    });
}

bool VelmarMonitor::EnableSrvrEvent()
{
    return enable(FAMILY_SERVER,
                  [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
                      return SERVER_getEventsEx(server, SrvrEventCB, this, reg);
                  });
}

bool VelmarMonitor::EnableDeviceEvent()
{
    return enable(FAMILY_DEV, [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
        return DEV_getEvents2(server, DeviceEventCB, this, nullptr, reg);
    });
}

bool VelmarMonitor::EnableStatusEvent()
{
    return enable(FAMILY_STATUS, [](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
        return SERVER_getStatusEvents(server, StatusEventCB, reg);
    });
}

bool VelmarMonitor::EnableColrEvent()
{
    return enable(FAMILY_COLR, [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
        return static_cast<OstrelStatus>(ostrel_COLR_getEvents2(server, ColrEventCB, this, reg));
    });
}

bool VelmarMonitor::EnableServerDown()
{
    // The callback and the monitor are handed over, so a server going down reaches the handler.
    return enable(FAMILY_SERVERDOWN,
                  [this](OstrelServerHandle* server, OstrelSessionHandle*, OstrelNotificationBlock* reg) {
                      return INIT_monitorServer(server, ServerDownCB, this, reg);
                  });
}

// ---- Callbacks ----

template <typename Event>
void VelmarMonitor::dispatch(const char* family, void* user, Event* event,
                             void (VelmarEventHandler::*method)(Event*))
{
    Poco::ScopedReadRWLock lock(m_CallbackLock);
    VelmarMonitor* monitor = lookUp(user);
    if (monitor && monitor->m_handler)
        guarded(family, [&] { ((*monitor->m_handler).*method)(event); });
}

void VelmarMonitor::LPEventCB(OstrelLpEvent* event, void* user)
{
    dispatch("LP", user, event, &VelmarEventHandler::LP_Event);
}

void VelmarMonitor::ATTREventCB(OstrelScopeEvent* event, void* user)
{
    dispatch("ATTR", user, event, &VelmarEventHandler::ATTR_Event);
}

void VelmarMonitor::AcctEventCB(OstrelAccountingEvent* event, void* user)
{
    dispatch("ACCT", user, event, &VelmarEventHandler::ACCT_Event);
}

void VelmarMonitor::ResmanEventCB(OstrelResourceEvent* event, void* user)
{
    dispatch("RESMAN", user, event, &VelmarEventHandler::RESMAN_Event);
}

void VelmarMonitor::PcatEventCB(OstrelPCATEvent* event, void* user)
{
    dispatch("PCAT", user, event, &VelmarEventHandler::PCAT_Event);
}

void VelmarMonitor::SrvrEventCB(OstrelServerEvent* event, void* user)
{
    dispatch("SERVER", user, event, &VelmarEventHandler::SRVR_Event);
}

void VelmarMonitor::DeviceEventCB(OstrelDeviceEvent* event, void* user)
{
    dispatch("DEV", user, event, &VelmarEventHandler::DEV_Event);
}

void VelmarMonitor::ColrEventCB(ostrel_OstrelExtendedColorEvent* event, void* user)
{
    dispatch("COLR", user, event, &VelmarEventHandler::COLR_Event);
}

void VelmarMonitor::JobEventCB(OstrelJobEvent* event, void* user)
{
    dispatch("JOBM", user, event, &VelmarEventHandler::JOB_Event);
}

void VelmarMonitor::StatusEventCB(OstrelServerStatusInfoEvent*)
{
    // No user pointer: no monitor can be told.
    Poco::ScopedReadRWLock lock(m_CallbackLock);
}

void VelmarMonitor::ServerDownCB(char* user)
{
    Poco::ScopedReadRWLock lock(m_CallbackLock);
    VelmarMonitor* monitor = lookUp(user);
    if (monitor && monitor->m_handler)
        guarded("SERVERDOWN", [&] { monitor->m_handler->SERVERDOWN_Event(); });
}

// ---- Connection ----

Poco::SharedPtr<kvt_common::OstrelSession> VelmarMonitor::Connect(const std::string& server, const std::string& user,
                                                                 const std::string& thirdText)
{
    OstrelServerHandle* handle = nullptr;
    if (QORM_connectUTF8(server.c_str(), user.c_str(), thirdText.c_str(), "", -1, -1, &handle, nullptr) != 0)
        return nullptr;
    if (INIT_setTimeout(handle, 300, nullptr) != 0) {
        // Nobody would own the handle otherwise.
        INIT_disconnect(handle, nullptr);
        return nullptr;
    }
    return new kvt_common::OstrelSession(handle, true);
}

Poco::SharedPtr<kvt_common::OstrelSession> VelmarMonitor::GetSessionPtr()
{
    return m_session;
}

bool VelmarMonitor::TestConnection()
{
    return TestConnection(m_session);
}

bool VelmarMonitor::TestConnection(Poco::SharedPtr<kvt_common::OstrelSession> session)
{
    return session && INIT_handleIsValid(session->ServerHandle(), nullptr) == 0;
}
