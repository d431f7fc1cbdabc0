#include "sync/session/OstrelServerIdle.h"

#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include "platform/tavik/TavikInit.h"

#include <Poco/Exception.h>
#include <Poco/NObserver.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <memory>

namespace kvt_common {

namespace {

typedef Poco::NObserver<OstrelServerIdle::JobMonitor, ::VelmarEventHandler::EventNotification> EventObserver;

} // namespace

OstrelServerIdle::JobMonitor::JobMonitor(Poco::SharedPtr<OstrelConnect> connection)
    : m_connection(connection), m_lastNotification(Poco::Timestamp().epochMicroseconds())
{
    try {
        m_center = new Poco::NotificationCenter;
        m_handler = new ::VelmarEventHandler(m_center);
        m_center->addObserver(EventObserver(*this, &JobMonitor::HandleEventNotification));
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("failed to start jobmonitor: %s", e.displayText());
        return;
    } catch (...) {
        Ombrix::AppLogger().error("failed to start jobmonitor");
        return;
    }
    Watch();
}

void OstrelServerIdle::JobMonitor::Watch()
{
    try {
        m_monitor = new VelmarMonitor(m_connection, m_handler);
        // A family that cannot be registered only means fewer events to wait on.
        m_monitor->EnableServerDown();
        m_monitor->EnableAcctEvent();
        m_monitor->EnableJobEvent();
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("failed to start jobmonitor: %s", e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("failed to start jobmonitor");
    }
}

void OstrelServerIdle::JobMonitor::Rewatch()
{
    // The registrations of the gone session end first.
    m_monitor = nullptr;
    if (!m_connection->Reconnect()) {
        m_away = true;
        return;
    }
    m_away = false;
    Ombrix::AppLogger().information("Velmar came back: its events are watched again");
    m_lastNotification.store(Poco::Timestamp().epochMicroseconds());
    if (m_handler)
        Watch();
}

OstrelServerIdle::JobMonitor::~JobMonitor()
{
    // The monitor goes first: it leaves the registry (waiting for a callback in
    // flight) and cancels its registrations before the observer goes.
    m_monitor = nullptr;
    if (m_center)
        m_center->removeObserver(EventObserver(*this, &JobMonitor::HandleEventNotification));
}

Poco::Timespan OstrelServerIdle::JobMonitor::Inactive()
{
    if (!m_connection)
        return Poco::Timespan();
    Poco::SharedPtr<OstrelSession> session = m_connection->CurrentSession();
    if (!session || INIT_handleIsValid(session->ServerHandle(), nullptr) != 0) {
        Rewatch();
        return Poco::Timespan();
    }
    return Poco::Timespan(Poco::Timestamp().epochMicroseconds() - m_lastNotification.load());
}

void OstrelServerIdle::JobMonitor::HandleEventNotification(
    const Poco::AutoPtr<::VelmarEventHandler::EventNotification>&)
{
    m_lastNotification.store(Poco::Timestamp().epochMicroseconds());
}

bool OstrelServerIdle::WaitVelmarIdle(Poco::SharedPtr<OstrelConnect> connection, const Poco::Timespan& idleSpan,
                                      const Poco::Timespan& maxWait, bool* idle)
{
    Poco::Logger& log = Ombrix::AppLogger();
    bool result = false;
    auto notIdle = [&] {
        log.information("Velmar did not become idle within %?d seconds", static_cast<int64_t>(maxWait.totalSeconds()));
    };
    try {
        // The set-up's connection attempt counts against the maximum wait.
        const Poco::Timestamp start;
        const Poco::Timestamp deadline = start + maxWait;
        std::unique_ptr<JobMonitor> monitor(new JobMonitor(connection));
        for (;;) {
            Poco::Timespan remaining = idleSpan - monitor->Inactive();
            if (remaining < Poco::Timespan()) {
                result = true;
                break;
            }
            const Poco::Timestamp now;
            if (now > deadline)
                break;
            // A server that is away is looked for again every second.
            if (monitor->Away() && remaining > Poco::Timespan(1, 0))
                remaining = Poco::Timespan(1, 0);
            if (now + remaining > deadline)
                remaining = Poco::Timespan(deadline - now);
            Ombrix::Progress().Pause(static_cast<long>(remaining.totalMilliseconds()),
                                     Poco::format("waiting until Velmar has been idle for %?d s (at most %?d s)",
                                                  static_cast<int64_t>(idleSpan.totalSeconds()),
                                                  static_cast<int64_t>(maxWait.totalSeconds())));
        }
        if (idle)
            *idle = result;
        if (result && log.information())
            log.information("Velmar become idle after %?d seconds", static_cast<int64_t>(start.elapsed() / 1000000));
        // Its registrations end before we return.
        monitor.reset();
        if (!result)
            notIdle();
    } catch (const Poco::Exception& e) {
        log.error(": %s", e.displayText());
        if (!result)
            notIdle();
    } catch (...) {
        log.error("");
        if (!result)
            notIdle();
    }
    return result;
}

} // namespace kvt_common
