#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include "platform/quorl/QuorlConnect.h"
#include "platform/tavik/TavikInit.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <algorithm>

namespace kvt_common {

namespace {

Poco::SharedPtr<OstrelSession> attempt(const std::string& server, const std::string& user, const std::string& third)
{
    OstrelServerHandle* handle = nullptr;
    if (QORM_connectUTF8(server.c_str(), user.c_str(), third.c_str(), "", -1, -1, &handle, nullptr) == 0)
        return new OstrelSession(handle, true);
    return nullptr;
}

} // namespace

OstrelConnect::OstrelConnect(const std::string& server, const std::string& user, const std::string& third)
    : m_server(server), m_user(user), m_third(third)
{
}

Poco::Timespan OstrelConnect::RetryPause()
{
    return Poco::Timespan(0, 200 * 1000);
}

Poco::SharedPtr<OstrelSession> OstrelConnect::operator()(unsigned seconds)
{
    const unsigned timeout = seconds ? seconds : m_timeout;
    if (m_session && INIT_handleIsValid(m_session->ServerHandle(), nullptr) == 0)
        return m_session;
    // Drop the old session first: it must not outlive the reconnect.
    m_session = nullptr;
    m_session = ConnectToVelmar(m_server, m_user, m_third, Poco::Timespan(static_cast<long>(timeout), 0));
    return m_session;
}

Poco::SharedPtr<OstrelSession> OstrelConnect::Reconnect()
{
    if (m_session && INIT_handleIsValid(m_session->ServerHandle(), nullptr) == 0)
        return m_session;
    m_session = nullptr;
    try {
        m_session = attempt(m_server, m_user, m_third);
    } catch (...) {
        // Still away: the caller asks again.
    }
    return m_session;
}

Poco::SharedPtr<OstrelSession> OstrelConnect::ConnectToVelmar(const std::string& server, const std::string& user,
                                                              const std::string& third, Poco::Timespan timeout)
{
    if (timeout <= 0)
        timeout = Poco::Timespan(60, 0);
    const Poco::Timestamp deadline = Poco::Timestamp() + timeout;
    Poco::SharedPtr<OstrelSession> result;
    try {
        for (;;) {
            result = attempt(server, user, third);
            if (result)
                break;
            const Poco::Timestamp now;
            if (now >= deadline)
                break;
            // A short pause between attempts rather than a tight loop, within the same budget.
            const Poco::Timestamp::TimeDiff left = deadline - now;
            const Poco::Timestamp::TimeDiff pause =
                std::min<Poco::Timestamp::TimeDiff>(left, RetryPause().totalMicroseconds());
            Poco::Thread::sleep(static_cast<long>((pause + 999) / 1000));
        }
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("ConnectToVelmar: %s", e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("ConnectToVelmar");
    }
    return result;
}

Poco::SharedPtr<OstrelSession> OstrelConnect::ConnectToVelmar(const std::string& server, const std::string& user,
                                                              const std::string& third)
{
    try {
        Poco::SharedPtr<OstrelSession> result = attempt(server, user, third);
        if (!result)
            throw Poco::Exception("failed to connect to Velmar: " + server);
        return result;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("ConnectToVelmar: %s", e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("ConnectToVelmar");
    }
    return nullptr;
}

} // namespace kvt_common
