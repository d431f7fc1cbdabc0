// The patch section resumed after a restart: waits for the work the server
// was doing when the earlier run was cut short and finishes what that run had
// started, from what it saved in the sync session.
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"
#include "sync/engine/UpdaterProgress.h"
#include "sync/engine/VelmarSync.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/Format.h>
#include <Poco/Zip/ZipArchive.h>

namespace {

const char* const kOperation = "ApplyPatchlog";
const char* const kListPath = "patchlog/patches";

} // namespace

bool CVelmarSync::ResumePatchlog(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                 Poco::SharedPtr<kvt_common::OstrelSession> /*session*/, std::istream& /*package*/,
                                 const std::string& itemPath, Poco::JSON::Object::Ptr settings, Lookups& /*lookups*/,
                                 Poco::JSON::Object::Ptr /*profileLookup*/, Poco::JSON::Object::Ptr /*mediaIdMap*/,
                                 Poco::Zip::ZipArchive& /*archive*/, ReckoningMap* reckoning)
{
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, rk, path, kOperation, status, message);
    };
    using VelmarSync::SaveSyncState;

    bool ok = false;
    try {
        [&] {
            if (!iface) {
                return;
            }
            if (!settings) {
                report(kListPath, "failed", "malformed manifest");
                return;
            }
            if (m_object.size() == 0) {
                report(kListPath, "failed", "missing saved sync state");
                return;
            }
            auto savedSession = [&] {
                return m_saveSyncState ? m_saveSyncState->Session() : Poco::JSON::Object::Ptr(new Poco::JSON::Object(m_object));
            };
            Poco::JSON::Object::Ptr saved = savedSession();
            if (Poco::JSON::Object::Ptr before = saved->getObject("reckoning")) {
                SaveSyncState::ObjectToSyncMap(before, rk);
            }
            const std::string tempdir = saved->optValue<std::string>("tempdir", "");
            const std::string patchop = saved->optValue<std::string>("patchop", "");
            if (tempdir.empty()) {
                report(kListPath, "failed", "sync state missing 'tempdir.'");
                return;
            }
            if (patchop.empty()) {
                report(kListPath, "failed", "sync state missing 'patchop.'");
                return;
            }

            QORPrinterPluginLib::VUWrapper wrapper(m_config, m_server, tempdir);
            if (PrepareUpdater) {
                PrepareUpdater(wrapper);
            }
            StatusMsgUpdater progress(iface, rk, directiveId);
            std::vector<std::string> requests;
            TextMap xref;

            if (patchop == "applyingzelto" || patchop == "preparingpatches") {
                // Nothing of the patches was started: wait for the support
                // installation when it was under way, then do the patches.
                if (patchop == "applyingzelto" &&
                    !wrapper.MonitorUpdate({}, &StatusMsgUpdater::StatusCallbackFn, &progress, nullptr)) {
                    report(kListPath, "failed", "could not install zelto");
                    SettlePatchingLock(wrapper, "");
                    return;
                }
                Poco::JSON::Object::Ptr patches = Extract<Poco::JSON::Object::Ptr>(settings->get("patches"));
                if (!patches) {
                    report(itemPath, "failed", "missing patch list");
                    return;
                }
                // Installs, waits and gives the lock back itself; every patch it
                // had nothing to do for is already settled. A failed step ends
                // the section there: nothing was installed to verify.
                if (!ApplyVelmarPatches(iface, wrapper, directiveId, itemPath, patches, requests, xref, rk)) {
                    return;
                }
                ok = VerifyVelmarPatches(iface, wrapper, directiveId, itemPath, requests, xref, rk);
                return;
            }
            if (patchop != "applyingpatches") {
                report(kListPath, "failed", "unknown 'patchop' in sync state");
                return;
            }

            std::string lockId = saved->optValue<std::string>("keytolock", "");
            if (lockId.empty()) {
                report(kListPath, "failed", "sync state missing key to lock.'");
                return;
            }
            TextMap bad;
            if (Poco::JSON::Array::Ptr list = saved->getArray("updatelist")) {
                SaveSyncState::ArrayToSyncVector(list, &requests);
            }
            if (Poco::JSON::Object::Ptr map = saved->getObject("updatexref")) {
                SaveSyncState::ObjectToSyncMap(map, &xref);
            }
            if (Poco::JSON::Object::Ptr map = saved->getObject("badpatches")) {
                SaveSyncState::ObjectToSyncMap(map, &bad);
            }
            // Its result is not the answer: the verification is.
            wrapper.MonitorUpdate(requests, &StatusMsgUpdater::StatusCallbackFn, &progress, &lockId);
            if (!VerifyVelmarPatches(iface, wrapper, directiveId, itemPath, requests, xref, rk)) {
                report(kListPath, "failed", "failed to apply patches");
                SettlePatchingLock(wrapper, lockId);
                return;
            }
            if (!GiveBackPatchingLock(wrapper, lockId)) {
                report(kListPath, "failed", "failed to release the patching lock");
                return;
            }
            if (!bad.empty()) {
                report(kListPath, "failed", "some patches not valid to install");
                return;
            }
            ok = true;
        }();
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("ResumePatchlog: %s", e.displayText()));
        ok = false;
    }
    if (ok) {
        report(itemPath, "success", "patches applied");
    } else {
        report(itemPath, "failed", "some patches not applied");
    }
    return ok;
}
