// The patch section of an apply: updater support when the server lacks it,
// then the package's patches downloaded, installed under the patching lock
// and verified. What a later run needs to resume is saved before the server
// is given any work.
#include "common/JSONSugar.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"
#include "sync/WorkFolder.h"
#include "sync/engine/UpdaterProgress.h"
#include "sync/engine/VelmarSync.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/Format.h>
#include <Poco/Zip/ZipArchive.h>

#include <algorithm>

namespace {

const char* const kOperation = "ApplyPatchlog";
const char* const kListPath = "patchlog/patches";

} // namespace

void CVelmarSync::UsePatchSession(VelmarSync::SaveSyncState* state, bool resuming)
{
    m_saveSyncState = state;
    m_object.clear();
    if (state && resuming) {
        m_object = *state->Session();
    }
}

bool CVelmarSync::WritePatchSession(Poco::JSON::Object::Ptr update)
{
    return !m_saveSyncState || m_saveSyncState->UpdateSyncSession(update);
}

bool CVelmarSync::ApplyPatchlog(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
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
    if (!iface) {
        report(itemPath, "failed", "some patches not applied");
        return false;
    }

    const std::string workDir = Ombrix::NewWorkPath("patches");
    bool ok = false;
    bool workSaved = false;
    {
        QORPrinterPluginLib::VUWrapper wrapper(m_config, m_server, workDir);
        if (PrepareUpdater) {
            PrepareUpdater(wrapper);
        }
        StatusMsgUpdater progress(iface, rk, directiveId);

        // Written before the server is given any work, so that a run cut short
        // from here on resumes at this section.
        Poco::JSON::Object::Ptr resume = new Poco::JSON::Object;
        auto saveResume = [&](const char* patchop) {
            if (!m_saveSyncState) {
                return;
            }
            Poco::JSON::Object::Ptr saved = new Poco::JSON::Object;
            VelmarSync::SaveSyncState::SyncMapToObject(*rk, saved);
            resume->set("reckoning", saved);
            resume->set("tempdir", workDir);
            resume->set("sectionname", std::string("patchlog"));
            resume->set("patchop", std::string(patchop));
            workSaved = WritePatchSession(resume) || workSaved;
        };

        Poco::JSON::Object::Ptr patches = settings ? Extract<Poco::JSON::Object::Ptr>(settings->get("patches")) : nullptr;
        if (!settings) {
            report(itemPath, "failed", "malformed manifest");
        } else if (!patches) {
            report(itemPath, "failed", "missing patch list");
        } else {
            bool supportOk = true;
            bool supported = false;
            if (!wrapper.IsVelmarUpdaterSupported(&supported) || !supported) {
                saveResume("applyingzelto");
                if (!wrapper.AddVelmarUpdaterSupport(&StatusMsgUpdater::StatusCallbackFn, &progress)) {
                    report(kListPath, "failed", "could not install zelto");
                    SettlePatchingLock(wrapper, "");
                    supportOk = false;
                }
            } else {
                saveResume("preparingpatches");
            }
            std::vector<std::string> requests;
            TextMap xref;
            const bool applied = ApplyVelmarPatches(iface, wrapper, directiveId, itemPath, patches, requests, xref, rk);
            const bool verified = VerifyVelmarPatches(iface, wrapper, directiveId, itemPath, requests, xref, rk);
            ok = supportOk && applied && verified;
        }
    }
    if (!workSaved) {
        // Unless the saved session names it (its owner removes it then).
        Ombrix::RemoveWorkPath(workDir);
    }
    if (ok) {
        report(itemPath, "success", "patches applied");
    } else {
        report(itemPath, "failed", "some patches not applied");
    }
    return ok;
}

bool CVelmarSync::ApplyVelmarPatches(QORQuellisExt::ICloudInterface* iface, QORPrinterPluginLib::VUWrapper& wrapper,
                                     const std::string& directiveId, const std::string& itemPath,
                                     Poco::JSON::Object::Ptr patches, std::vector<std::string>& requests,
                                     TextMap& xref, ReckoningMap* reckoning)
{
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, rk, path, kOperation, status, message);
    };
    // A lock an earlier run of the saved session may hold: settled below
    // unless this run takes it again and settles it itself.
    std::string heldLock = SavedPatchingLock();
    bool ok = false;
    [&] {
        if (!iface) {
            return;
        }
        report(kListPath, "information", "beginning to apply Velmar patches");
        if (!patches) {
            report(kListPath, "failed", "missing patch list");
            return;
        }
        bool installing = false;
        if (wrapper.IsVelmarInstalling(&installing) && installing) {
            report(kListPath, "failed", "an update is ongoing");
            return;
        }
        report(kListPath, "information", "getting the list of installed patches");
        QORPrinterPluginLib::VUWrapper::InstalledMap installed;
        if (!wrapper.GetInstalledPatches(&installed)) {
            report(kListPath, "failed", "can't retrieve the installed patch list");
            return;
        }
        report(kListPath, "information", "getting the list of available patches");
        QORPrinterPluginLib::VUWrapper::AvailableMap available;
        if (!wrapper.GetAllPatches(&available)) {
            report(kListPath, "failed", "can't retrieve the list of available patches");
            return;
        }

        // Members in the byte order of their names.
        TextMap bad;
        std::vector<std::string> names;
        patches->getNames(names);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string patchPath = Poco::format("/patchlog/patches/%s", name);
            const Poco::Dynamic::Var value = patches->get(name);
            Poco::JSON::Object::Ptr patch;
            const Poco::Dynamic::Var text = value.isString() ? value : Poco::Dynamic::Var(kvt_common::JSONSugar::condense(value));
            std::string id;
            if (!kvt_common::JSONSugar::ParseJSON(text, patch)) {
                bad[name] = patchPath;
                report(patchPath, "failed", "incorrect patch data type");
            } else if (!kvt_common::JSONSugar::GetValue(patch, "update_id", id) || id.empty()) {
                bad[name] = patchPath;
                report(patchPath, "failed", "property 'update_id' is missing");
            } else if (installed.count(id)) {
                report(patchPath, "success", "already installed");
            } else if (!available.count(id)) {
                bad[name] = patchPath;
                report(patchPath, "failed", "patch not available for download");
            } else {
                requests.push_back(id);
                xref.emplace(id, patchPath);
            }
        }

        if (!requests.empty()) {
            StatusMsgUpdater progress(iface, rk, directiveId);
            report(kListPath, "information", "downloading patches");
            std::vector<std::string> ordered;
            if (!QORPrinterPluginLib::VUWrapper::OrderPatches(requests, available, &ordered)) {
                report(kListPath, "failed", "unable to sort patch list");
                return;
            }
            Poco::Logger& log = Ombrix::AppLogger();
            if (log.getLevel() >= Poco::Message::PRIO_DEBUG) {
                std::string listing = "\n\nrequested patch list:\n";
                for (const auto& id : ordered) {
                    auto found = available.find(id);
                    listing += found != available.end() ? Poco::format("%s (%s)\n", id, found->second.sequence)
                                                        : Poco::format("%s (invalid)\n", id);
                }
                log.debug(Poco::format("%s\n\n", listing));
            }
            if (!wrapper.VerifyPatchlist(ordered)) {
                report(kListPath, "failed", "unacceptable patch list");
                return;
            }
            // The module checks every download against the catalogue's digest
            // and installs nothing that did not match.
            if (!wrapper.DownloadPatches(ordered, &StatusMsgUpdater::StatusCallbackFn, &progress)) {
                report(kListPath, "failed", "failed to download patches");
                return;
            }
            // Saved before it is asked for: a run cut short once the lock is
            // granted leaves the id to release it with. An earlier run's id
            // re-takes the lock that run may hold.
            std::string lockId = heldLock.empty() ? NewPatchingLockId() : heldLock;
            if (!RecordPatchingLock(lockId)) {
                report(kListPath, "failed", "can't update saved sync session");
                return;
            }
            if (!wrapper.AquireLock(&lockId)) {
                report(kListPath, "failed", "failed aquire lock");
                return;
            }
            heldLock = lockId;
            if (m_saveSyncState) {
                Poco::JSON::Object::Ptr update = new Poco::JSON::Object;
                Poco::JSON::Object::Ptr saved = new Poco::JSON::Object;
                VelmarSync::SaveSyncState::SyncMapToObject(*rk, saved);
                update->set("reckoning", saved);
                Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
                VelmarSync::SaveSyncState::SyncVectorToArray(ordered, list);
                update->set("updatelist", list);
                Poco::JSON::Object::Ptr savedXref = new Poco::JSON::Object;
                VelmarSync::SaveSyncState::SyncMapToObject(xref, savedXref);
                update->set("updatexref", savedXref);
                Poco::JSON::Object::Ptr savedBad = new Poco::JSON::Object;
                VelmarSync::SaveSyncState::SyncMapToObject(bad, savedBad);
                update->set("badpatches", savedBad);
                update->set("keytolock", lockId);
                update->set("patchop", std::string("applyingpatches"));
                // Never install what a run cut short could not resume.
                if (!WritePatchSession(update)) {
                    report(kListPath, "failed", "can't update saved sync session");
                    return;
                }
            }
            report(kListPath, "information", "request patches be applied");
            if (!wrapper.ApplyPatches(lockId, ordered, &StatusMsgUpdater::StatusCallbackFn, &progress)) {
                report(kListPath, "failed", "failed to apply patches");
                return;
            }
            heldLock.clear();
            if (!GiveBackPatchingLock(wrapper, lockId)) {
                report(kListPath, "failed", "failed to release the patching lock");
                return;
            }
        }
        if (!bad.empty()) {
            report(kListPath, "failed", "some patches not valid to install");
            return;
        }
        ok = true;
    }();
    // A failed step has said so already; a lock still held fails the rest.
    if (!heldLock.empty() && !SettlePatchingLock(wrapper, heldLock) && ok) {
        report(kListPath, "failed", "the patching lock is still held");
        ok = false;
    }
    report(itemPath, "information", "completed applying Velmar patches");
    return ok;
}

bool CVelmarSync::VerifyVelmarPatches(QORQuellisExt::ICloudInterface* iface, QORPrinterPluginLib::VUWrapper& wrapper,
                                      const std::string& directiveId, const std::string& itemPath,
                                      const std::vector<std::string>& requests, const TextMap& xref,
                                      ReckoningMap* reckoning)
{
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, rk, path, kOperation, status, message);
    };
    if (iface) {
        report(kListPath, "information", "verifying installed patches");
        QORPrinterPluginLib::VUWrapper::InstalledMap installed;
        if (!wrapper.GetInstalledPatches(&installed)) {
            report(kListPath, "failed", "can't retrieve comprehensive patch list");
        } else {
            report(kListPath, "information", "checking for individual patches");
            bool failed = false;
            for (const auto& id : requests) {
                auto path = xref.find(id);
                if (path == xref.end()) {
                    report(kListPath, "warning", "unable to lookup cross-reference");
                } else if (installed.count(id)) {
                    report(path->second, "success", "patch applied");
                } else {
                    failed = true;
                    report(path->second, "failed", "installation failed");
                }
            }
            if (!failed) {
                report(kListPath, "information", "verified all patches were installed");
                report(kListPath, "success", "patches applied");
                report(itemPath, "success", "patches applied");
                return true;
            }
            report(kListPath, "failed", "some patches not applied");
        }
    }
    report(itemPath, "failed", "some patches not applied");
    return false;
}
