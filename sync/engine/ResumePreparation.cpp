// Waiting for a restarting server before a resume, and the directive
// heartbeat that tells the directive's owner we are still there meanwhile.
#include "sync/engine/DirectiveUpdater.h"
#include "sync/engine/VelmarSync.h"
#include "sync/SyncLog.h"

#include "platform/quorl/QuorlConnect.h"
#include "platform/tavik/TavikInit.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

namespace VelmarSync {

DirectiveUpdater::DirectiveUpdater(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                   const std::string& status)
    : m_directiveId(directiveId), m_status(status)
{
    if (iface)
        m_iface = iface->CloneInterfaceWithCaching(static_cast<QORQuellisExt::ICloudInterface::eCaching>(0), 0, 0);
    m_thread.start(*this);
}

DirectiveUpdater::~DirectiveUpdater()
{
    m_stop.set();
    try {
        m_thread.join();
    } catch (...) {
        // The thread ends by itself once the stop event is set.
    }
}

void DirectiveUpdater::run()
{
    if (m_stop.tryWait(0))
        return;
    for (;;) {
        if (m_iface)
            m_iface->UpdateDirectiveStatus(m_directiveId, m_status, "");
        if (m_stop.tryWait(kIntervalMs))
            return;
    }
}

} // namespace VelmarSync

bool CVelmarSync::PrepareToResumeSync(QORQuellisExt::ICloudInterface* iface, std::string server,
                                      std::string directiveId)
{
    try {
        const Poco::Timestamp deadline = Poco::Timestamp() + Poco::Timespan(600, 0);
        VelmarSync::DirectiveUpdater heartbeat(iface, directiveId, "waiting for Velmar...");
        for (;;) {
            if (Poco::Timestamp() >= deadline)
                return false;
            OstrelServerHandle* handle = nullptr;
            if (QORM_connectUTF8(server.c_str(), "admin", "VelmarSync", "", -1, -1, &handle, nullptr) == 0) {
                INIT_disconnect(handle, nullptr);
                return true;
            }
            Poco::Thread::sleep(10000);
        }
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("failed preparations for sync resumption: %s", e.displayText()));
    } catch (...) {
        Ombrix::AppLogger().error("failed preparations for sync resumption");
    }
    return false;
}
