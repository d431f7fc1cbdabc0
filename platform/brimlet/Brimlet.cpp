// Status lines to a JSON-lines file, database locks as file locks.
#include "platform/brimlet/Brimlet.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::string g_statusFile;
std::string g_lockFile;
std::string g_journalFile;
int g_lockWaitSeconds = 60;
bool g_lockWaitRanOut = false; // later requests try once

thread_local int t_lockError = kLockGranted;
thread_local std::string t_lockErrorText;

// A key as nested objects ("A": {"B": ...}) or as a dotted member ("A.B").
std::string lookup(const Poco::JSON::Object::Ptr& root, const std::string& key)
{
    if (!root) {
        return "";
    }
    if (root->has(key)) {
        return root->get(key).isString() ? root->getValue<std::string>(key) : "";
    }
    auto dot = key.find('.');
    if (dot == std::string::npos) {
        return "";
    }
    return lookup(root->getObject(key.substr(0, dot)), key.substr(dot + 1));
}

void appendLine(const std::string& file, const std::string& line)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// The status file stays open while its path still names the file it was
// opened on (readers may remove or replace it between lines).
class KeptAppender {
public:
    void append(const std::string& file, const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        struct stat st {};
        if (m_fd >= 0 && (file != m_file || ::stat(file.c_str(), &st) != 0 || st.st_ino != m_ino ||
                          st.st_dev != m_dev)) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd < 0) {
            m_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (m_fd < 0) {
                return;
            }
            if (::fstat(m_fd, &st) != 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            m_file = file;
            m_ino = st.st_ino;
            m_dev = st.st_dev;
        }
        ssize_t n = ::write(m_fd, line.data(), line.size());
        (void)n;
    }

private:
    std::mutex m_mutex;
    std::string m_file;
    int m_fd = -1;
    ino_t m_ino = 0;
    dev_t m_dev = 0;
};

KeptAppender& statusAppender()
{
    static auto* appender = new KeptAppender; // lines may come until the very end
    return *appender;
}

// One line of the library's own journal (nothing when none is configured).
void journal(const std::string& event, Poco::JSON::Object extra)
{
    std::string file;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        file = g_journalFile;
    }
    if (file.empty()) {
        return;
    }
    extra.set("t", Poco::Timestamp().epochMicroseconds() / 1000);
    extra.set("event", event);
    std::ostringstream out;
    extra.stringify(out);
    appendLine(file, out.str() + "\n");
}

void journal(const std::string& event)
{
    journal(event, Poco::JSON::Object());
}

// True when no blank stands outside a JSON string.
bool compactText(const std::string& text)
{
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

// Collects the dotted names of all leaves (an empty object has none); false
// when a leaf is no string.
bool leaves(const Poco::JSON::Object::Ptr& object, const std::string& prefix, Poco::JSON::Array& keys)
{
    bool strings = true;
    std::vector<std::string> names;
    object->getNames(names);
    for (const auto& name : names) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        Poco::JSON::Object::Ptr child = object->getObject(name);
        if (child) {
            strings = leaves(child, key, keys) && strings;
        } else {
            keys.add(key);
            strings = strings && object->get(name).isString();
        }
    }
    return strings;
}

class LocalInterface : public QORQuellisExt::ICloudInterface
{
public:
    LocalInterface(std::ostream* log) : m_log(log) {}

    int Release() override
    {
        journal("release");
        delete this;
        return 0;
    }
    ICloudInterface* CloneInterfaceWithCaching(eCaching, int, int) override { return new LocalInterface(m_log); }
    ICloudInterface* CloneInterface(int, int, int) override { return new LocalInterface(m_log); }
    int GetDeviceID(std::string& deviceID) override
    {
        deviceID = "local";
        return 0;
    }
    int ReservedOperation1() override { return 0; }
    int GetConnectionStatus() override { return 0; }
    std::uint64_t GetMaximumPayloadSize() override { return 1u << 20; }
    int ReservedOperation2() override { return 0; }
    int PostDirective(const std::string&, int) override { return 0; }
    int UpdateInformation(int, double, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int UpdateDirectiveStatus(const std::string& id, const std::string& line, const std::string& state) override
    {
        std::string file;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            file = g_statusFile;
        }
        if (m_log) {
            *m_log << "status " << id << " [" << state << "] " << line << std::endl;
        }
        if (!file.empty()) {
            // The compact text of {"id", "line", "state", "t"} (members in
            // name order), without building the object.
            const std::int64_t t = Poco::Timestamp().epochMicroseconds() / 1000;
            std::ostringstream out;
            out << "{\"id\":";
            Poco::JSON::Stringifier::formatString(id, out);
            out << ",\"line\":";
            Poco::JSON::Stringifier::formatString(line, out);
            out << ",\"state\":";
            Poco::JSON::Stringifier::formatString(state, out);
            out << ",\"t\":" << std::to_string(t) << "}\n";
            statusAppender().append(file, out.str());
        }
        return 0;
    }
    int UploadFileUsingPath(std::istream&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&, double,
                            std::ostream*) override
    {
        return -1;
    }
    int StreamUsingPath(std::istream&, const std::string&, const std::string&, std::ostream*) override { return -1; }
    int ReservedOperation3() override { return 0; }
    bool CensorPayload(const std::string&, const std::string& payload, std::string& censored) override
    {
        censored = payload;
        return true;
    }
    int SendHTTPRequest(std::istream&, std::istream&, std::ostream&, std::ostream&) override { return -1; }

private:
    std::ostream* m_log;
};

// The locks of one process on one lock file are one holder towards other
// processes: a session opened while another of the same process holds the
// lock would otherwise wait for itself for ever.
struct ProcessLock {
    int fd = -1;
    bool exclusive = false;
    int holders = 0;
};
std::mutex g_locksMutex;
std::map<std::string, ProcessLock> g_locks;

// Waits at most waitSeconds while another process holds the lock; on failure
// the calling thread's error says why.
bool takeLock(int fd, bool write, const std::string& file, int waitSeconds)
{
    // A holder that never lets go must not stop the caller for ever.
    const Poco::Timestamp start;
    const Poco::Timestamp::TimeDiff limit = Poco::Timestamp::TimeDiff(waitSeconds) * 1000000;
    while (::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EWOULDBLOCK && start.elapsed() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (error != EWOULDBLOCK) {
            t_lockError = kLockFileUnusable;
            t_lockErrorText = "the database lock file " + file + " cannot be locked: " + std::strerror(error);
            return false;
        }
        t_lockError = kLockHeld;
        t_lockErrorText = "the database lock file " + file +
                          (waitSeconds > 0 ? " stayed locked by another process for " + std::to_string(waitSeconds) +
                                                 " seconds"
                                           : " is still locked by another process");
        std::lock_guard<std::mutex> g(g_mutex);
        g_lockWaitRanOut = true;
        return false;
    }
    return true;
}

class FileLockSession : public IDataBaseLockingSession
{
public:
    explicit FileLockSession(const std::string& file) : m_file(file) {}
    ~FileLockSession() override
    {
        std::lock_guard<std::mutex> g(g_locksMutex);
        auto it = g_locks.find(m_file);
        if (it != g_locks.end() && --it->second.holders == 0) {
            ::flock(it->second.fd, LOCK_UN);
            ::close(it->second.fd);
            g_locks.erase(it);
        }
    }
    int Release() override
    {
        delete this;
        return 0;
    }

private:
    std::string m_file;
};

} // namespace

extern "C" {

bool Initialize_ILocalInterface(const char* config, std::string& text)
{
    Poco::JSON::Object::Ptr root;
    try {
        Poco::JSON::Parser parser;
        root = parser.parse(config ? config : "").extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        text = "configuration is not a JSON object: " + e.message();
    } catch (const std::exception& e) {
        text = "configuration is not a JSON object";
    }
    std::string lockFile = lookup(root, "Brimlet.LockFile");
    if (lockFile.empty()) {
        std::string db = lookup(root, "DBPath");
        if (db.empty() && !lookup(root, "application.baseName").empty()) {
            db = lookup(root, "application.baseName") + ".db";
        }
        lockFile = db.empty() ? Poco::Path::temp() + "Brimlet-db.lock" : db + ".lock";
    }
    int wait = 60;
    if (!Poco::NumberParser::tryParse(lookup(root, "Brimlet.LockWait"), wait) || wait < 0) {
        wait = 60;
    }
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_statusFile = lookup(root, "Brimlet.StatusFile");
        g_lockFile = Poco::Path(lockFile).absolute().toString();
        g_journalFile = lookup(root, "Brimlet.JournalFile");
        g_lockWaitSeconds = wait;
        g_lockWaitRanOut = false;
    }
    if (root) {
        Poco::JSON::Object record;
        Poco::JSON::Array::Ptr keys(new Poco::JSON::Array);
        record.set("stringLeaves", leaves(root, "", *keys));
        record.set("compact", compactText(config));
        record.set("keys", keys);
        record.set("AppendEOL", lookup(root, "AppendEOL"));
        journal("initialize", record);
    }
    return bool(root);
}

QORQuellisExt::ICloudInterface* Create_ILocalInterface(int, std::ostream* log, const char*)
{
    journal("create");
    return new LocalInterface(log);
}

void Terminate_ILocalInterface()
{
    journal("terminate");
    std::lock_guard<std::mutex> g(g_mutex);
    g_statusFile.clear();
    g_journalFile.clear();
}

IDataBaseLockingSession* Create_IDataBaseLockingSession(bool write, int)
{
    std::string file;
    int waitSeconds = 0;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        file = g_lockFile.empty() ? Poco::Path::temp() + "Brimlet-db.lock" : g_lockFile;
        waitSeconds = g_lockWaitRanOut ? 0 : g_lockWaitSeconds;
    }
    t_lockError = kLockGranted;
    t_lockErrorText.clear();
    std::lock_guard<std::mutex> g(g_locksMutex);
    ProcessLock& held = g_locks[file];
    if (held.holders == 0) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            t_lockError = kLockFileUnusable;
            t_lockErrorText = "the database lock file " + file + " cannot be opened: " + std::strerror(errno);
            g_locks.erase(file);
            return nullptr;
        }
        if (!takeLock(fd, write, file, waitSeconds)) {
            ::close(fd);
            g_locks.erase(file);
            return nullptr;
        }
        held.fd = fd;
        held.exclusive = write;
    } else if (write && !held.exclusive) {
        // Exclusive from now on until the process's last lock goes.
        if (!takeLock(held.fd, true, file, waitSeconds)) {
            // A refused conversion may have dropped the shared lock: the
            // process's other holders take it back if they can.
            ::flock(held.fd, LOCK_SH | LOCK_NB);
            return nullptr;
        }
        held.exclusive = true;
    }
    ++held.holders;
    return new FileLockSession(file);
}

int Get_IDataBaseLockingError(std::string& text)
{
    text = t_lockErrorText;
    return t_lockError;
}

}
