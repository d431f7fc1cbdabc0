// The saved sync session of a printer: one JSON object kept in the
// "syncstate" column of its row in the printer database, so that an apply cut
// short can be resumed by the next run.
#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>

#include <functional>
#include <istream>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace VelmarSync {

class SaveSyncState
{
public:
    class LockObject
    {
    public:
        explicit LockObject(Poco::Mutex& mutex) : m_mutex(mutex) {}
        ~LockObject();
        Poco::Mutex& m_mutex;
        bool m_locked = false;
    };
    class SyncLock
    {
    public:
        virtual ~SyncLock();
        bool IsLocked() const { return m_local && m_local->m_locked; }
        // timeout in ms; negative: no limit.
        static bool AquireLockObject(Poco::Mutex& mutex, Poco::SharedPtr<LockObject>* out, long timeout);
        Poco::SharedPtr<LockObject> m_local;
        Poco::SharedPtr<LockObject> m_global;
    };
    class SyncSessionUpdater
    {
    public:
        SyncSessionUpdater(SaveSyncState& state, Poco::JSON::Object::Ptr object) : m_state(state), m_object(object) {}
        bool operator()(Poco::JSON::Object::Ptr changes) { return m_state.UpdateSyncSession(changes); }

    private:
        SaveSyncState& m_state;
        Poco::JSON::Object::Ptr m_object;
    };

    // Loads the stored session; a printer without a row, or a session that
    // cannot be read, starts empty (the failure is logged).
    SaveSyncState(const std::string& serial, const std::string& server, const std::string& databasePath);
    virtual ~SaveSyncState();
    SaveSyncState(const SaveSyncState&) = delete;
    SaveSyncState& operator=(const SaveSyncState&) = delete;

    // Adds or replaces members and stores the whole session. False (logged)
    // when it could not be stored, also when the printer has no row.
    bool UpdateSyncSession(Poco::JSON::Object::Ptr changes);
    bool CreateSyncSession(Poco::JSON::Object::Ptr session);
    bool ClearSyncSession();
    bool InProgress() const;
    bool ReadSyncSession(Poco::JSON::Object::Ptr* out) const;
    // A copy of the in-memory session.
    Poco::JSON::Object::Ptr Session() const;
    // Leaves the stored session and the files it names in place when this
    // object goes (the server is still busy with work the next run must
    // finish and clean up after).
    void KeepSession() { m_keep = true; }
    bool KeepsSession() const { return m_keep; }

    // What an apply removed from the server and has not yet replaced, kept
    // under "restore" (kind -> key -> what puts it back). It survives the
    // clearing of the session, so that whatever ends a run, the next run of
    // any kind puts it back first; it alone does not make a session in
    // progress. False (logged) when it could not be stored.
    bool KeepForRestore(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& data);
    bool DropRestore(const std::string& kind, const std::string& key);
    // The same for several items of a kind in one write (items: key -> data).
    bool KeepForRestore(const std::string& kind, const Poco::JSON::Object::Ptr& items);
    bool DropRestore(const std::string& kind, const std::vector<std::string>& keys);
    // A copy of what is kept of a kind; an empty object when nothing is.
    Poco::JSON::Object::Ptr Restores(const std::string& kind) const;
    // The kinds that have something kept.
    std::vector<std::string> RestoreKinds() const;
    static const char* const kRestore;

    // False (logged) when the row is missing, the database cannot be read or
    // the stored text is no JSON object.
    static bool ReadSyncSession(const std::string& serial, const std::string& databasePath,
                                Poco::JSON::Object::Ptr* out);
    static bool InProgress(const std::string& serial, const std::string& databasePath);
    static bool CreateFileCopy(const std::string& path, std::istream& input);
    // The same into a file already open for writing, through its descriptor
    // and synced; a stream read from a regular file is copied by the kernel.
    static bool CreateFileCopy(int fd, std::istream& input);
    static bool SyncMapToObject(const std::map<std::string, std::string>& map, Poco::JSON::Object::Ptr object);
    static bool ObjectToSyncMap(Poco::JSON::Object::Ptr object, std::map<std::string, std::string>* map);
    static bool SyncVectorToArray(const std::vector<std::string>& list, Poco::JSON::Array::Ptr array);
    static bool ArrayToSyncVector(Poco::JSON::Array::Ptr array, std::vector<std::string>* list);

    static Poco::Mutex& LocalMutex(const std::string& name);
    std::unique_ptr<Poco::Mutex::ScopedLock> Locallock(const std::string& name) const;
    Poco::SharedPtr<SyncLock> LocalLock(const std::string& name, long timeout);
    Poco::SharedPtr<SyncLock> GlobalLock(const std::string& name, long globalTimeout, long localTimeout);

protected:
    std::string m_serial;
    std::string m_server;
    std::string m_databasePath;
    Poco::JSON::Object::Ptr m_session;

private:
    void clearKeepingRestores();

    Poco::Mutex m_mutex;
    Poco::SharedPtr<SyncLock> m_lock;
    int m_lockCount = 0;
    Poco::Thread m_thread;
    Poco::JSON::Object::Ptr m_pending;
    Poco::SharedPtr<SyncSessionUpdater> m_updater;
    bool m_keep = false;
};

// The run's instance: when it goes, the session is cleared and the package
// copy and updater work folder it names are deleted, when they lie inside the
// program's work folder (anything else is left alone with a warning).
class VelmarSaveSyncState : public SaveSyncState
{
public:
    using SaveSyncState::SaveSyncState;
    ~VelmarSaveSyncState() override;
};

} // namespace VelmarSync
