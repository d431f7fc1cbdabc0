#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"
#include "sync/VelmarPluginDB.h"
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"

#include "common/HeldFiles.h"
#include "common/JSONSugar.h"

#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/Format.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelmarSync {

namespace {

Poco::Mutex s_globalmutex;
Poco::Event s_globalevent;

// The rest of a regular file's stream copied in the kernel from its
// position; false when the kernel cannot copy between these two files.
bool copyInKernel(std::istream& input, int fd)
{
    const auto* reader = dynamic_cast<const Ombrix::FileReader*>(&input);
    struct stat st {};
    const std::streamoff at = input.tellg();
    if (!reader || reader->Descriptor() < 0 || at < 0 || ::fstat(reader->Descriptor(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    loff_t from = static_cast<loff_t>(at);
    bool first = true;
    while (from < st.st_size) {
        const ssize_t n = ::copy_file_range(reader->Descriptor(), &from, fd, nullptr,
                                            static_cast<std::size_t>(st.st_size - from), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return false;
        if (n < 0)
            throw Poco::Exception("unable to write named file");
        if (n == 0)
            break; // the file shrank meanwhile
        first = false;
    }
    return true;
}

// The stream from its position into fd.
bool copyStream(std::istream& input, int fd)
{
    if (copyInKernel(input, fd))
        return true;
    char buffer[8192];
    while (input) {
        input.read(buffer, sizeof buffer);
        if (!kvt_common::WriteAll(fd, buffer, static_cast<std::size_t>(input.gcount())))
            return false;
    }
    return true;
}

struct Locallock {
    static Poco::Mutex mutex;
    static Poco::Mutex dummymutex;
    static std::map<std::string, Poco::SharedPtr<Poco::Mutex>> mutexmap;
};
Poco::Mutex Locallock::mutex;
Poco::Mutex Locallock::dummymutex;
std::map<std::string, Poco::SharedPtr<Poco::Mutex>> Locallock::mutexmap;

void merge(Poco::JSON::Object::Ptr target, Poco::JSON::Object::Ptr changes)
{
    std::vector<std::string> names;
    changes->getNames(names);
    for (const auto& n : names) {
        target->set(n, changes->get(n));
    }
}

// Whether a session holds anything but what is kept for restoring.
bool holdsWork(const Poco::JSON::Object::Ptr& session)
{
    if (!session) {
        return false;
    }
    return session->size() > (session->has(SaveSyncState::kRestore) ? 1u : 0u);
}

} // namespace

const char* const SaveSyncState::kRestore = "restore";

// ---- Locks (not used by the run) ----

SaveSyncState::LockObject::~LockObject()
{
    if (m_locked) {
        m_mutex.unlock();
    }
}

SaveSyncState::SyncLock::~SyncLock()
{
    m_global = nullptr;
    m_local = nullptr;
}

bool SaveSyncState::SyncLock::AquireLockObject(Poco::Mutex& mutex, Poco::SharedPtr<LockObject>* out, long timeout)
{
    Poco::SharedPtr<LockObject> record(new LockObject(mutex));
    if (timeout >= 0) {
        record->m_locked = mutex.tryLock(timeout);
    } else {
        mutex.lock();
        record->m_locked = true;
    }
    if (record->m_locked && out) {
        *out = record;
    }
    return record->m_locked;
}

Poco::Mutex& SaveSyncState::LocalMutex(const std::string& name)
{
    Poco::Mutex::ScopedLock lock(Locallock::mutex);
    auto& slot = Locallock::mutexmap[name];
    if (!slot) {
        slot = new Poco::Mutex;
    }
    return *slot;
}

std::unique_ptr<Poco::Mutex::ScopedLock> SaveSyncState::Locallock(const std::string& name) const
{
    return std::unique_ptr<Poco::Mutex::ScopedLock>(new Poco::Mutex::ScopedLock(LocalMutex(name)));
}

Poco::SharedPtr<SaveSyncState::SyncLock> SaveSyncState::LocalLock(const std::string& name, long timeout)
{
    Poco::SharedPtr<SyncLock> lock(new SyncLock);
    SyncLock::AquireLockObject(LocalMutex(name), &lock->m_local, timeout);
    return lock;
}

Poco::SharedPtr<SaveSyncState::SyncLock> SaveSyncState::GlobalLock(const std::string& name, long globalTimeout,
                                                                   long localTimeout)
{
    Poco::SharedPtr<SyncLock> lock(new SyncLock);
    if (SyncLock::AquireLockObject(LocalMutex(name), &lock->m_local, localTimeout) &&
        !SyncLock::AquireLockObject(s_globalmutex, &lock->m_global, globalTimeout)) {
        lock->m_local = nullptr;
    }
    return lock;
}

// ---- Session ----

SaveSyncState::SaveSyncState(const std::string& serial, const std::string& server, const std::string& databasePath)
    : m_serial(serial), m_server(server), m_databasePath(databasePath), m_session(new Poco::JSON::Object)
{
    Poco::JSON::Object::Ptr stored;
    if (ReadSyncSession(m_serial, m_databasePath, &stored) && stored) {
        merge(m_session, stored);
    }
}

SaveSyncState::~SaveSyncState()
{
    try {
        if (!m_keep) {
            CreateSyncSession(new Poco::JSON::Object);
        }
        s_globalevent.set();
        if (m_thread.isRunning()) {
            m_thread.join();
        }
    } catch (...) {
    }
}

Poco::JSON::Object::Ptr SaveSyncState::Session() const
{
    Poco::JSON::Object::Ptr copy(new Poco::JSON::Object);
    if (m_session) {
        merge(copy, m_session);
    }
    return copy;
}

bool SaveSyncState::ReadSyncSession(const std::string& serial, const std::string& databasePath,
                                    Poco::JSON::Object::Ptr* out)
{
    try {
        VelmarPluginDB db(databasePath, DataBaseSession::kDB_RETRY_DEFAULT);
        VelmarPrinterInformation row;
        if (serial.empty() || !db.LookupBySerialNo(serial, row)) {
            throw Poco::Exception(Poco::format("unable to read device record: %s", serial));
        }
        Poco::JSON::Object::Ptr session(new Poco::JSON::Object);
        if (!row.syncstate.empty()) {
            session = nullptr;
            if (!kvt_common::JSONSugar::ParseJSON(Poco::Dynamic::Var(row.syncstate), session)) {
                throw Poco::Exception(Poco::format("malformed device session property: %s", serial));
            }
            if (!session) {
                throw Poco::Exception(Poco::format("failed to allocate session object : %s", serial));
            }
        }
        if (out) {
            *out = session;
        }
        return true;
    } catch (const Poco::Exception& e) {
        // No row is simply no saved session; anything else is worth an error.
        const bool noRow = e.message().rfind("unable to read device record", 0) == 0;
        auto& logger = Ombrix::AppLogger();
        const std::string line = Poco::format("failed ReadSyncSession: %s", e.displayText());
        noRow ? logger.debug(line) : logger.error(line);
    }
    return false;
}

bool SaveSyncState::ReadSyncSession(Poco::JSON::Object::Ptr* out) const
{
    return ReadSyncSession(m_serial, m_databasePath, out);
}

bool SaveSyncState::InProgress(const std::string& serial, const std::string& databasePath)
{
    Poco::JSON::Object::Ptr session;
    return ReadSyncSession(serial, databasePath, &session) && holdsWork(session);
}

bool SaveSyncState::InProgress() const
{
    return holdsWork(m_session);
}

bool SaveSyncState::UpdateSyncSession(Poco::JSON::Object::Ptr changes)
{
    try {
        VelmarPluginDB db(m_databasePath, 1);
        if (!m_session) {
            throw Poco::Exception("invalid session object");
        }
        if (changes) {
            merge(m_session, changes);
        }
        VelmarPrinterInformation record(m_serial);
        record.syncstate = kvt_common::JSONSugar::condense(m_session);
        std::size_t changed = 0;
        // A serial without a row stores nothing: that is a failure, not a success.
        if (!db.UpdateBySerialNo(m_serial, record, {"syncstate"}, &changed) || changed == 0) {
            throw Poco::Exception("unable to write sync session record");
        }
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("failed UpdateSyncSession: %s", e.displayText()));
    } catch (...) {
        Ombrix::AppLogger().error("failed UpdateSyncSession");
    }
    return false;
}

bool SaveSyncState::CreateSyncSession(Poco::JSON::Object::Ptr session)
{
    if (!m_session) {
        Ombrix::AppLogger().error("failed CreateSyncSession: invalid session object");
        return false;
    }
    clearKeepingRestores();
    return UpdateSyncSession(session);
}

bool SaveSyncState::ClearSyncSession()
{
    if (!m_session) {
        Ombrix::AppLogger().error("failed ClearSyncSession: invalid session object");
        return false;
    }
    clearKeepingRestores();
    return UpdateSyncSession(nullptr);
}

void SaveSyncState::clearKeepingRestores()
{
    Poco::JSON::Object::Ptr restores = m_session->getObject(kRestore);
    m_session->clear();
    if (restores && restores->size() > 0) {
        m_session->set(kRestore, restores);
    }
}

bool SaveSyncState::KeepForRestore(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& data)
{
    Poco::JSON::Object::Ptr items(new Poco::JSON::Object);
    items->set(key, data);
    return KeepForRestore(kind, items);
}

bool SaveSyncState::KeepForRestore(const std::string& kind, const Poco::JSON::Object::Ptr& items)
{
    if (!m_session || !items) {
        return false;
    }
    Poco::JSON::Object::Ptr restores = m_session->getObject(kRestore);
    Poco::JSON::Object::Ptr all(new Poco::JSON::Object);
    if (restores) {
        merge(all, restores);
    }
    Poco::JSON::Object::Ptr ofKind(new Poco::JSON::Object);
    if (Poco::JSON::Object::Ptr old = all->getObject(kind)) {
        merge(ofKind, old);
    }
    merge(ofKind, items);
    all->set(kind, ofKind);
    Poco::JSON::Object::Ptr change(new Poco::JSON::Object);
    change->set(kRestore, all);
    return UpdateSyncSession(change);
}

bool SaveSyncState::DropRestore(const std::string& kind, const std::string& key)
{
    return DropRestore(kind, std::vector<std::string>{key});
}

bool SaveSyncState::DropRestore(const std::string& kind, const std::vector<std::string>& keys)
{
    Poco::JSON::Object::Ptr restores = m_session ? m_session->getObject(kRestore) : nullptr;
    Poco::JSON::Object::Ptr ofKind = restores ? restores->getObject(kind) : nullptr;
    if (!ofKind || std::none_of(keys.begin(), keys.end(), [&](const std::string& key) { return ofKind->has(key); })) {
        return true;
    }
    Poco::JSON::Object::Ptr all(new Poco::JSON::Object);
    merge(all, restores);
    Poco::JSON::Object::Ptr rest(new Poco::JSON::Object);
    merge(rest, ofKind);
    for (const auto& key : keys) {
        rest->remove(key);
    }
    if (rest->size() > 0) {
        all->set(kind, rest);
    } else {
        all->remove(kind);
    }
    if (all->size() > 0) {
        m_session->set(kRestore, all);
    } else {
        m_session->remove(kRestore);
    }
    return UpdateSyncSession(nullptr);
}

Poco::JSON::Object::Ptr SaveSyncState::Restores(const std::string& kind) const
{
    Poco::JSON::Object::Ptr copy(new Poco::JSON::Object);
    Poco::JSON::Object::Ptr restores = m_session ? m_session->getObject(kRestore) : nullptr;
    Poco::JSON::Object::Ptr ofKind = restores ? restores->getObject(kind) : nullptr;
    if (ofKind) {
        merge(copy, ofKind);
    }
    return copy;
}

std::vector<std::string> SaveSyncState::RestoreKinds() const
{
    std::vector<std::string> kinds;
    Poco::JSON::Object::Ptr restores = m_session ? m_session->getObject(kRestore) : nullptr;
    if (restores) {
        restores->getNames(kinds);
    }
    return kinds;
}

bool SaveSyncState::CreateFileCopy(const std::string& path, std::istream& input)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool copied = CreateFileCopy(fd, input);
    return (fd < 0 || ::close(fd) == 0) && copied;
}

bool SaveSyncState::CreateFileCopy(int fd, std::istream& input)
{
    try {
        if (fd < 0) {
            throw Poco::Exception("unable to open named file for overwrite");
        }
        if (!input.good()) {
            throw Poco::Exception("unable to read input stream");
        }
        if (!copyStream(input, fd) || ::fsync(fd) != 0) {
            throw Poco::Exception("unable to write named file");
        }
        input.clear();
        input.seekg(0);
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format(": %s", e.displayText()));
    } catch (...) {
        Ombrix::AppLogger().error("");
    }
    return false;
}

bool SaveSyncState::SyncMapToObject(const std::map<std::string, std::string>& map, Poco::JSON::Object::Ptr object)
{
    if (object) {
        for (const auto& kv : map) {
            object->set(kv.first, kv.second);
        }
    }
    return true;
}

bool SaveSyncState::ObjectToSyncMap(Poco::JSON::Object::Ptr object, std::map<std::string, std::string>* map)
{
    std::map<std::string, std::string> local;
    std::map<std::string, std::string>& target = map ? *map : local;
    if (object) {
        std::vector<std::string> names;
        object->getNames(names);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            target.emplace(n, object->get(n).convert<std::string>());
        }
    }
    return true;
}

bool SaveSyncState::SyncVectorToArray(const std::vector<std::string>& list, Poco::JSON::Array::Ptr array)
{
    if (array) {
        for (const auto& s : list) {
            array->add(s);
        }
    }
    return true;
}

bool SaveSyncState::ArrayToSyncVector(Poco::JSON::Array::Ptr array, std::vector<std::string>* list)
{
    std::vector<std::string> local;
    std::vector<std::string>& target = list ? *list : local;
    for (std::size_t i = 0; array && i < array->size(); ++i) {
        target.push_back(array->get(unsigned(i)).convert<std::string>());
    }
    return true;
}

VelmarSaveSyncState::~VelmarSaveSyncState()
{
    if (KeepsSession()) {
        Ombrix::AppLogger().warning("the saved sync session is kept for the next run");
        return;
    }
    try {
        const std::string syncfile = m_session ? m_session->optValue<std::string>("syncfile", "") : "";
        const std::string tempdir = m_session ? m_session->optValue<std::string>("tempdir", "") : "";
        ClearSyncSession();
        for (const auto& path : {syncfile, tempdir}) {
            if (path.empty()) {
                continue;
            }
            std::string why;
            if (!Ombrix::RemoveWorkFolderEntry(path, &why)) {
                Ombrix::AppLogger().warning(
                    Poco::format("saved sync session names %s (%s): left alone", path, why));
            }
        }
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().warning(Poco::format("could not remove the files of a sync session: %s", e.displayText()));
    } catch (...) {
    }
}

} // namespace VelmarSync
