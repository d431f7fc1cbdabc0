// The server's patching lock as the patch steps hold it: its id is chosen
// and saved in the sync session before the lock is asked for, so that no run
// cut short can hold a lock nobody knows the id of; it is given back on every
// way out, or the session is kept so that the next run gives it back.
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"
#include "sync/WorkFolder.h"
#include "sync/engine/VelmarSync.h"
#include "sync/updater/VUWrapper.h"

#include <Poco/Format.h>
#include <Poco/UUIDGenerator.h>

std::string CVelmarSync::SavedPatchingLock() const
{
    return m_saveSyncState ? m_saveSyncState->Session()->optValue<std::string>("keytolock", "") : std::string();
}

std::string CVelmarSync::NewPatchingLockId()
{
    return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

bool CVelmarSync::RecordPatchingLock(const std::string& lockId)
{
    Poco::JSON::Object::Ptr update = new Poco::JSON::Object;
    update->set("keytolock", lockId);
    return WritePatchSession(update);
}

bool CVelmarSync::GiveBackPatchingLock(QORPrinterPluginLib::VUWrapper& wrapper, const std::string& lockId)
{
    if (wrapper.ReleaseLock(lockId)) {
        return true;
    }
    if (m_saveSyncState) {
        Ombrix::AppLogger().error(
            "the patching lock could not be released; the saved sync session is kept so that the next run releases it");
        m_saveSyncState->KeepSession();
    } else {
        Ombrix::AppLogger().error(Poco::format("the patching lock %s could not be released", lockId));
    }
    return false;
}

bool CVelmarSync::SettlePatchingLock(QORPrinterPluginLib::VUWrapper& wrapper, const std::string& lockId)
{
    bool installing = false;
    const bool asked = wrapper.IsVelmarInstalling(&installing);
    if (asked && installing) {
        // The next run resumes from the saved session, waits for the work
        // and gives the lock back.
        Ombrix::AppLogger().warning("the server is still installing; its work is left for the next run");
        if (m_saveSyncState) {
            m_saveSyncState->KeepSession();
        }
        return false;
    }
    if (lockId.empty()) {
        return true;
    }
    if (!asked && m_saveSyncState) {
        // A server that does not answer may still be installing.
        m_saveSyncState->KeepSession();
    }
    return GiveBackPatchingLock(wrapper, lockId);
}

bool CVelmarSync::ReleaseSavedPatchingLock(Poco::JSON::Object::Ptr saved)
{
    const std::string lockId = saved ? saved->optValue<std::string>("keytolock", "") : std::string();
    if (lockId.empty()) {
        return true;
    }
    // A work folder of its own: the cancelled session's goes with it.
    const std::string workDir = Ombrix::NewWorkPath("patches");
    bool released = false;
    {
        QORPrinterPluginLib::VUWrapper wrapper(m_config, m_server, workDir);
        if (PrepareUpdater) {
            PrepareUpdater(wrapper);
        }
        bool installing = false;
        if (wrapper.IsVelmarInstalling(&installing) && installing) {
            // The installation may be the cancelled session's own, under its
            // lock: the lock is given back once the server is done.
            Ombrix::AppLogger().information(
                "the server is still installing; the cancelled sync operation's patching lock is released once it is done");
            std::string held = lockId;
            const bool done = wrapper.MonitorUpdate({}, nullptr, nullptr, &held);
            installing = false;
            if (!done && wrapper.IsVelmarInstalling(&installing) && installing) {
                Ombrix::AppLogger().error("the server is still installing after the wait");
            }
        }
        released = !installing && wrapper.ReleaseLock(lockId);
    }
    Ombrix::RemoveWorkPath(workDir);
    if (!released) {
        Ombrix::AppLogger().error("the cancelled sync operation's patching lock could not be released");
    }
    return released;
}
