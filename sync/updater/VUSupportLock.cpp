// Updater support on the server and the server's patching lock.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/Thread.h>

namespace QORPrinterPluginLib {

bool VUWrapper::IsVelmarInstalling(bool* installing)
{
    return vu::guarded("failed VU installation status: %s", "failed VU installation status", [&] {
        int err = 0;
        const bool busy = Portal().IsPatchingInProgress(&err);
        if (err != 0) {
            vu::fail("failed request to installation status");
        }
        if (installing) {
            *installing = busy;
        }
        return true;
    });
}

bool VUWrapper::IsVelmarUpdaterSupported(bool* supported)
{
    return vu::guarded("failed VU supported status: %s", "failed VU supported status",
                       [&] { return IsVelmarUpdaterSupported(Portal(), supported); });
}

bool VUWrapper::IsVelmarUpdaterSupported(IVelmarUpdatePortal& portal, bool* supported)
{
    return vu::guarded("failed VU supported status: %s", "failed VU supported status", [&] {
        if (supported) {
            *supported = portal.IsVelmarAPISupported();
        }
        return true;
    });
}

bool VUWrapper::AddVelmarUpdaterSupport(VUProgressCallback callback, void* context)
{
    return vu::guarded("failed VU supported status: %s", "failed VU supported status", [&] {
        int err = 0;
        const bool accepted = Portal().AddVelmarUpdaterSupport(0, callback, context, &err);
        if (!accepted || err != 0) {
            vu::fail(Poco::format("failed to add Velmar updater support (%?d)", err));
        }
        if (!callback) {
            return true;
        }
        // Without a lock id the monitor takes no lock.
        const bool finished = MonitorUpdate({}, callback, context, nullptr);
        RefreshPortal(m_server, m_simulation);
        if (!finished) {
            // Support that did not arrive before the deadline is not there.
            vu::fail("adding Velmar updater support did not complete");
        }
        return true;
    });
}

bool VUWrapper::AquireLock(std::string* lockId)
{
    return vu::guarded("failed VU aquire lock: %s", "failed VU aquire lock", [&] {
        vu::log().information("aquiring patching lock");
        IVelmarUpdatePortal& portal = Portal();
        RequireServerSideSupport(portal);
        vu::log().information("acquiring patching lock");
        int err = 0;
        // The caller may name the id beforehand (and save it first); the
        // updater takes a free lock under it or re-takes the one it holds.
        std::string id = lockId ? *lockId : std::string();
        if (!portal.AcquireLock(id, &err)) {
            vu::fail("failed to aquire exclusive lock");
        }
        if (lockId) {
            *lockId = id;
        }
        vu::log().information("patching lock has been aquired");
        return true;
    });
}

bool VUWrapper::ReleaseLock(const std::string& lockId)
{
    return vu::guarded("failed VU release lock: %s", "failed VU release lock", [&] {
        vu::log().information("releasing patching lock");
        Portal();
        if (!lockId.empty()) {
            // A lock left held blocks every later patch install: a refused
            // release is tried again on a fresh portal before it counts.
            for (int attempt = 1; !(m_portal && GiveLockBack(lockId)); ++attempt) {
                if (attempt >= kReleaseAttempts) {
                    vu::fail("the patching lock is still held");
                }
                Poco::Thread::sleep(long(m_timing.releasePause.totalMilliseconds()));
                RefreshPortal(m_server, m_simulation);
            }
        }
        vu::log().information("patching lock has been released");
        return true;
    });
}

bool VUWrapper::GiveLockBack(const std::string& lockId)
{
    IVelmarUpdatePortal& portal = Portal();
    int err = 0;
    if (portal.ReleaseLock(lockId, &err) && err == 0) {
        return true;
    }
    // Refused: fine when no lock is held at all (this id never got it, or
    // its release went through before).
    err = 0;
    const bool available = portal.IsPatchingLockAvailable(&err);
    return err == 0 && available;
}

void VUWrapper::RequireServerSideSupport(IVelmarUpdatePortal& portal)
{
    vu::log().information("checking Velmar-side support");
    int err = 0;
    if (portal.CheckVelmarSideSupport(&err)) {
        portal.EnableVelmarSideSupport(0, &err);
    }
    if (!portal.IsVelmarAPISupported()) {
        vu::fail("patching not supported on Velmar");
    }
}

void VUWrapper::ReturnLock(const std::string& lockId)
{
    if (lockId.empty()) {
        return;
    }
    // A portal lost to a restart is re-opened once to give the lock back.
    if (m_interface && (!m_portal || m_portal->GetPortalStatus() != IVelmarUpdatePortal::PortalOK)) {
        RefreshPortal(m_server, m_simulation);
    }
    ReleaseLock(lockId);
}

} // namespace QORPrinterPluginLib
