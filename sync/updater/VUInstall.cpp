// Downloading patches and installing them under the patching lock.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"

namespace QORPrinterPluginLib {

bool VUWrapper::DownloadPatches(const std::vector<std::string>& ids, VUProgressCallback callback, void* context)
{
    return vu::guarded("failed VU download patches: %s", "failed VU download patches", [&] {
        int err = 0;
        // The module checks every download against the catalogue's digest.
        if (!Portal().DownloadPatches(ids, callback, context, &err)) {
            vu::fail("failed to download patches");
        }
        return true;
    });
}

bool VUWrapper::GetUpdateInfoList(const std::vector<std::string>& ids, std::vector<_UpdateInfo>* list)
{
    return vu::guarded("failed GetUpdateInfoList: %s", "failed GetUpdateInfoList", [&] {
        Portal();
        AvailableMap available;
        if (!GetAllPatches(&available)) {
            vu::fail("failed request to retrieve all available patches");
        }
        for (const auto& id : ids) {
            auto found = available.find(id);
            if (found == available.end()) {
                vu::fail("unknown patch id");
            }
            if (list) {
                list->push_back(found->second);
            }
        }
        return true;
    });
}

bool VUWrapper::ApplyPatches(const std::string& lockId, const std::vector<std::string>& ids,
                             VUProgressCallback callback, void* context)
{
    vu::log().information("begin applying patches");
    std::string monitorLock = lockId;
    const bool result = vu::guarded("failed VU apply patches: %s", "failed VU apply patches", [&] {
        IVelmarUpdatePortal& portal = Portal();
        std::vector<_UpdateInfo> records;
        if (!GetUpdateInfoList(ids, &records)) {
            vu::fail("failed request to retrieve patch information");
        }
        RequireServerSideSupport(portal);
        int err = 0;
        // The module installs only downloads that matched their digest.
        if (!portal.ApplyPatches(records, callback, context, &err)) {
            vu::fail("failed to apply patches on a Velmar");
        }
        vu::log().information("monitoring patching progress");
        const bool finished = MonitorUpdate(ids, callback, context, &monitorLock);
        vu::log().information("patching process completed");
        return finished;
    });
    // A lock the monitor took because the caller held none is nobody's: give
    // it back. The caller releases its own.
    if (lockId.empty()) {
        ReturnLock(monitorLock);
    }
    vu::log().information("refreshing updater portal");
    // The caller releases its lock through this portal next; a restart may
    // have left none that answers.
    if (m_interface && (!m_portal || m_portal->GetPortalStatus() != IVelmarUpdatePortal::PortalOK)) {
        RefreshPortal(m_server, m_simulation);
    }
    return result;
}

} // namespace QORPrinterPluginLib
