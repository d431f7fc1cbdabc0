// Waiting until the print server has had no job event for a while.
#pragma once

#include "sync/session/OstrelSession.h"
#include "sync/session/VelmarEventHandler.h"
#include "sync/session/VelmarMonitor.h"

#include <Poco/AutoPtr.h>
#include <Poco/NotificationCenter.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstdint>

namespace kvt_common {

class OstrelServerIdle
{
public:
    // True once no event notification has arrived for idleSpan; false when
    // maxWait passed first or the wait failed. *idle (when given) receives the
    // same value on a normal end. The apply passes 15 s and 120 s.
    static bool WaitVelmarIdle(Poco::SharedPtr<OstrelConnect> connection, const Poco::Timespan& idleSpan,
                               const Poco::Timespan& maxWait, bool* idle);

    // Watches server-down, accounting and job events while it lives.
    class JobMonitor
    {
    public:
        explicit JobMonitor(Poco::SharedPtr<OstrelConnect> connection);
        ~JobMonitor();
        JobMonitor(const JobMonitor&) = delete;
        JobMonitor& operator=(const JobMonitor&) = delete;

        // Time since the last notification; zero while the connection has no
        // valid session. A server that went away (a reboot) and is back is
        // watched anew, and its quiet counts from its return.
        Poco::Timespan Inactive();
        // The server could not be reached at the last look.
        bool Away() const { return m_away; }
        void HandleEventNotification(const Poco::AutoPtr<::VelmarEventHandler::EventNotification>& notification);

    private:
        // Registers the events on the connection's current session.
        void Watch();
        // After the session went bad: the old watch goes, a new one starts
        // once the server can be reached again.
        void Rewatch();

        bool m_away = false;
        Poco::SharedPtr<OstrelConnect> m_connection;
        std::atomic<int64_t> m_lastNotification; // Poco::Timestamp epoch microseconds
        Poco::SharedPtr<::VelmarEventHandler> m_handler;
        Poco::SharedPtr<Poco::NotificationCenter> m_center;
        Poco::SharedPtr<VelmarMonitor> m_monitor;
    };
};

} // namespace kvt_common
