// Server folders, documents and their cache, the file lock, conditions and
// the call journal.
#include "platform/ostrelsim/OstrelSim.h"
#include "platform/ostrelsim/SimUpdates.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace osim {

namespace {

std::mutex g_serversMutex;
std::map<std::string, std::shared_ptr<Server>>& servers()
{
    static std::map<std::string, std::shared_ptr<Server>> s;
    return s;
}

// The lock of a server: a file lock on "<dir>/.lock", taken per operation on a
// fresh descriptor so that threads of one process exclude each other too.
thread_local std::map<std::string, int> t_heldLocks;

class FileLock {
public:
    FileLock(const std::string& dir, bool exclusive)
    {
        auto it = t_heldLocks.find(dir);
        if (it != t_heldLocks.end()) {
            return; // this thread holds the server's exclusive lock already
        }
        m_dir = dir;
        m_fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            throw Poco::IOException("cannot open the server lock", dir);
        }
        while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                throw Poco::IOException("cannot lock the server", dir);
            }
        }
        if (exclusive) {
            t_heldLocks[dir] = m_fd;
        }
        m_exclusive = exclusive;
    }
    ~FileLock()
    {
        if (m_fd >= 0) {
            if (m_exclusive) {
                t_heldLocks.erase(m_dir);
            }
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::string m_dir;
    int m_fd = -1;
    bool m_exclusive = false;
};

struct FileStamp {
    ino_t ino = 0;
    std::int64_t mtimeNs = 0;
    // Whoever writes can set the file's time back; the change time moves
    // with every write and every time set.
    std::int64_t ctimeNs = 0;
    off_t size = -1;
    bool operator==(const FileStamp& o) const
    {
        return ino == o.ino && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && size == o.size;
    }
};

bool stampOf(const std::string& file, FileStamp& stamp)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    stamp.ino = st.st_ino;
    stamp.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.size = st.st_size;
    return true;
}

// A document as last parsed from its file. The tree is shared by every view
// and never changed; read() hands out copies of it. An entry without a tree
// stands for a file found missing.
struct CachedDoc {
    FileStamp stamp;
    Json doc;
    // A file rewritten within the file system's timestamp tick may keep its
    // stamp (same size, and the inode of an older version). While the
    // entry's file is that young its bytes are kept and compared instead.
    bool racy = false;
    std::string text;
};
constexpr std::int64_t kRacyNs = 100 * std::int64_t(1000000); // far above any timestamp tick

std::mutex g_cacheMutex;
// Never destroyed: tearing down thousands of trees at exit is work no one needs.
std::unordered_map<std::string, CachedDoc>& docCache()
{
    static auto* c = new std::unordered_map<std::string, CachedDoc>;
    return *c;
}

void forgetDoc(const std::string& file)
{
    std::lock_guard<std::mutex> g(g_cacheMutex);
    docCache().erase(file);
}

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The whole file and the stamp of exactly what was read.
bool readStamped(const std::string& file, std::string& out, FileStamp& stamp)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        stamp.ino = st.st_ino;
        stamp.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        stamp.size = st.st_size;
        out.resize(std::size_t(st.st_size) + 1);
        std::size_t have = 0;
        for (;;) {
            if (have == out.size()) {
                out.resize(out.size() * 2);
            }
            ssize_t n = ::read(fd, &out[have], out.size() - have);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            have += std::size_t(n);
        }
        out.resize(have);
    }
    ::close(fd);
    return ok;
}

Poco::Dynamic::Var copyValue(const Poco::Dynamic::Var& v);

Json copyTree(const Json& doc)
{
    Json out = new Poco::JSON::Object;
    for (const auto& kv : *doc) {
        out->set(kv.first, copyValue(kv.second));
    }
    return out;
}

Poco::Dynamic::Var copyValue(const Poco::Dynamic::Var& v)
{
    if (v.type() == typeid(Json)) {
        return copyTree(v.extract<Json>());
    }
    if (v.type() == typeid(JsonArray)) {
        const JsonArray& a = v.extract<JsonArray>();
        JsonArray out = new Poco::JSON::Array;
        for (const auto& e : *a) {
            out->add(copyValue(e));
        }
        return out;
    }
    return v;
}

bool readFile(const std::string& file, std::string& out)
{
    FileStamp unused;
    return readStamped(file, out, unused);
}

void makeParents(const std::string& file)
{
    std::string::size_type pos = 0;
    while ((pos = file.find('/', pos + 1)) != std::string::npos) {
        ::mkdir(file.substr(0, pos).c_str(), 0700);
    }
}

void writeFileAtomic(const std::string& file, const std::string& bytes)
{
    makeParents(file);
    std::string tmp = file + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Poco::IOException("cannot write", file);
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Poco::IOException("cannot write", file);
        }
        p += n;
        left -= std::size_t(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw Poco::IOException("cannot rename", file);
    }
}

std::string docFile(const std::string& dir, const std::string& doc)
{
    if (doc.empty() || doc[0] == '/' || doc.find("..") != std::string::npos) {
        throw Poco::InvalidArgumentException("bad document path", doc);
    }
    return dir + "/" + doc;
}

// Bytes that are not UTF-8 (they only occur inside JSON strings here) become
// \u00XX escapes, so every journal line parses.
std::string escapeInvalidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        }
    }
    return out;
}

// The process id, asked once per process (a forked child asks again).
std::atomic<int> g_pid{0};
int processId()
{
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, [] { g_pid = 0; }); });
    int pid = g_pid;
    if (pid == 0) {
        pid = int(::getpid());
        g_pid = pid;
    }
    return pid;
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

std::string rootDir()
{
    const char* env = std::getenv("OSTREL_SIM_ROOT");
    if (env && *env) {
        return env;
    }
    return Poco::Path::temp() + "ostrel-sim";
}

std::string serverDir(const std::string& address)
{
    std::string name;
    for (char c : address) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        name += ok ? c : '_';
    }
    if (name.empty() || name == "." || name == "..") {
        name = "_" + name;
    }
    std::string root = rootDir();
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root + "/" + name;
}

Json parse(const std::string& text)
{
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var v = parser.parse(text);
    Json obj = v.extract<Json>();
    if (!obj) {
        throw Poco::DataFormatException("not a JSON object");
    }
    return obj;
}

std::string stringify(const Json& doc, int indent)
{
    std::ostringstream out;
    if (doc) {
        Poco::JSON::Stringifier::stringify(doc, out, indent, indent > 0 ? -1 : 0);
    } else {
        out << "{}";
    }
    return out.str();
}

Json deepCopy(const Json& doc)
{
    return doc ? parse(stringify(doc)) : Json(new Poco::JSON::Object);
}

Server::Server(const std::string& address) : m_address(address), m_dir(serverDir(address)) {}

Server::~Server()
{
    if (m_journalFd >= 0) {
        ::close(m_journalFd);
    }
}

bool Server::exists() const
{
    struct stat st {};
    return ::stat(m_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json Server::view(const std::string& doc)
{
    bool present = false;
    return view(doc, present);
}

Json Server::view(const std::string& doc, bool& present)
{
    return viewFile(docFile(m_dir, doc), present, true);
}

std::vector<Json> Server::viewAll(const std::vector<std::string>& docs)
{
    std::vector<std::string> files;
    files.reserve(docs.size());
    for (const auto& doc : docs) {
        files.push_back(docFile(m_dir, doc));
    }
    std::vector<Json> views;
    views.reserve(docs.size());
    FileLock lock(m_dir, false);
    for (const auto& file : files) {
        bool present = false;
        views.push_back(viewFile(file, present, false));
    }
    return views;
}

Json Server::viewFile(const std::string& file, bool& present, bool lockToRead)
{
    bool known = false;
    {
        std::lock_guard<std::mutex> g(g_cacheMutex);
        known = docCache().count(file) > 0;
    }
    FileStamp stamp;
    CachedDoc young; // a young entry whose stamp still matches
    if (known) {
        present = stampOf(file, stamp);
        std::lock_guard<std::mutex> g(g_cacheMutex);
        auto it = docCache().find(file);
        if (it != docCache().end()) {
            if (!present) {
                it->second = CachedDoc(); // known to be missing
            } else if (it->second.doc && stamp == it->second.stamp) {
                if (!it->second.racy) {
                    return it->second.doc;
                }
                young = it->second;
            } else {
                docCache().erase(it);
            }
        }
    }
    // Without an entry the read below tells whether the file is there.
    if (known && !present) {
        return new Poco::JSON::Object;
    }
    const std::int64_t before = nowNs();
    std::string text;
    {
        std::unique_ptr<FileLock> lock(lockToRead ? new FileLock(m_dir, false) : nullptr);
        present = readStamped(file, text, stamp);
    }
    if (!present) {
        // Remembered as missing: the next view only looks whether it came.
        std::lock_guard<std::mutex> g(g_cacheMutex);
        docCache()[file] = CachedDoc();
        return new Poco::JSON::Object;
    }
    CachedDoc entry;
    entry.stamp = stamp;
    entry.doc = young.doc && stamp == young.stamp && text == young.text
                    ? young.doc
                    : parse(text.empty() ? std::string("{}") : text);
    if (before - std::max(stamp.mtimeNs, stamp.ctimeNs) < kRacyNs) {
        entry.racy = true;
        entry.text = std::move(text);
    }
    Json shared = entry.doc;
    std::lock_guard<std::mutex> g(g_cacheMutex);
    docCache()[file] = std::move(entry);
    return shared;
}

Json Server::read(const std::string& doc)
{
    return copyTree(view(doc));
}

bool Server::update(const std::string& doc, const std::function<bool(Json&)>& fn)
{
    const std::string file = docFile(m_dir, doc);
    FileLock lock(m_dir, true);
    Json obj = read(doc);
    if (!fn(obj)) {
        return false;
    }
    writeFileAtomic(file, stringify(obj));
    forgetDoc(file);
    return true;
}

void Server::write(const std::string& doc, const Json& value)
{
    const std::string file = docFile(m_dir, doc);
    FileLock lock(m_dir, true);
    writeFileAtomic(file, stringify(value));
    forgetDoc(file);
}

bool Server::remove(const std::string& rel)
{
    const std::string file = docFile(m_dir, rel);
    FileLock lock(m_dir, true);
    forgetDoc(file);
    return ::unlink(file.c_str()) == 0;
}

std::vector<std::string> Server::list(const std::string& folder)
{
    std::vector<std::string> names;
    const std::string dir = docFile(m_dir, folder);
    FileLock lock(m_dir, false);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        return names;
    }
    while (dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) {
            names.push_back(n.substr(0, n.size() - 5));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Server::readBytes(const std::string& rel, std::string& out)
{
    const std::string file = docFile(m_dir, rel);
    FileLock lock(m_dir, false);
    return readFile(file, out);
}

int Server::openBytes(const std::string& rel, std::size_t& size)
{
    const std::string file = docFile(m_dir, rel);
    FileLock lock(m_dir, false);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
    }
    size = fd >= 0 ? std::size_t(st.st_size) : 0;
    return fd;
}

void Server::writeBytes(const std::string& rel, const std::string& bytes)
{
    const std::string file = docFile(m_dir, rel);
    FileLock lock(m_dir, true);
    writeFileAtomic(file, bytes);
    forgetDoc(file);
}

void Server::locked(const std::function<void()>& fn)
{
    FileLock lock(m_dir, true);
    fn();
}

Json Server::conditions()
{
    Json c = view("faults.json")->getObject("conditions");
    return c ? copyTree(c) : Json(new Poco::JSON::Object);
}

bool Server::reachable()
{
    Json faults;
    return reachable(faults);
}

bool Server::reachable(Json& faults)
{
    // A file found in the folder shows the folder is there.
    bool present = false;
    Json updates = view("updates.json", present);
    // A finished installation may have started a reboot.
    JsonArray work = updates->getArray("installations");
    if (work && work->size() > 0) {
        updates::settle(*this);
    }
    bool faultsPresent = false;
    faults = view("faults.json", faultsPresent);
    if (!present && !faultsPresent && !exists()) {
        return false;
    }
    Json c = faults->getObject("conditions");
    if (!c) {
        return true;
    }
    if (c->optValue<bool>("unreachable", false)) {
        return false;
    }
    if (Json reboot = c->getObject("reboot")) {
        double at = reboot->optValue<double>("at", 0);
        double seconds = reboot->optValue<double>("seconds", 0);
        double now = nowSeconds();
        if (now >= at && now < at + seconds) {
            return false;
        }
    }
    return true;
}

std::string Server::encoding()
{
    Json info = view("server.json");
    std::string enc = info->optValue<std::string>("encoding", "");
    return enc.empty() ? std::string("MacRoman") : enc;
}

std::string Server::outText(const std::string& utf8)
{
    return convert(utf8, "UTF-8", encoding());
}

void Server::journal(const std::string& function, const Json& args, int status)
{
    const std::int64_t t = Poco::Timestamp().epochMicroseconds() / 1000;
    // The compact text of the object {"args", "fn", "pid", "status", "t"}
    // (members in name order), without building the object.
    std::ostringstream out;
    out << '{';
    if (args) {
        out << "\"args\":";
        args->stringify(out);
        out << ',';
    }
    out << "\"fn\":";
    Poco::JSON::Stringifier::formatString(function, out);
    out << ",\"pid\":" << std::to_string(processId()) << ",\"status\":" << std::to_string(status)
        << ",\"t\":" << std::to_string(t) << '}';
    // Arguments may be texts in the server's own encoding: the line stays JSON.
    std::string text = escapeInvalidUtf8(out.str()) + "\n";
    // One write with O_APPEND keeps lines of several processes whole. The
    // descriptor is kept while the path still names its file (the journal
    // may be removed or replaced by others).
    const std::string file = m_dir + "/journal.jsonl";
    std::lock_guard<std::mutex> g(m_journalMutex);
    struct stat st {};
    if (m_journalFd >= 0 &&
        (::stat(file.c_str(), &st) != 0 || st.st_ino != m_journalIno || st.st_dev != m_journalDev)) {
        ::close(m_journalFd);
        m_journalFd = -1;
    }
    if (m_journalFd < 0) {
        m_journalFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_journalFd < 0 || ::fstat(m_journalFd, &st) != 0) {
            if (m_journalFd >= 0) {
                ::close(m_journalFd);
                m_journalFd = -1;
            }
            return;
        }
        m_journalIno = st.st_ino;
        m_journalDev = st.st_dev;
    }
    ssize_t n = ::write(m_journalFd, text.data(), text.size());
    (void)n;
}

void dropCachedDocuments()
{
    std::lock_guard<std::mutex> g(g_cacheMutex);
    docCache().clear();
}

std::shared_ptr<Server> findServer(const std::string& address)
{
    std::lock_guard<std::mutex> g(g_serversMutex);
    const std::string dir = serverDir(address);
    auto it = servers().find(dir);
    if (it != servers().end()) {
        return it->second->exists() ? it->second : nullptr;
    }
    auto server = std::make_shared<Server>(address);
    if (!server->exists()) {
        return nullptr;
    }
    servers()[dir] = server;
    return server;
}

std::vector<std::shared_ptr<Server>> knownServers()
{
    std::lock_guard<std::mutex> g(g_serversMutex);
    std::vector<std::shared_ptr<Server>> all;
    for (auto& kv : servers()) {
        all.push_back(kv.second);
    }
    return all;
}

// ---- Text ------------------------------------------------------------------------

std::string convert(const std::string& text, const std::string& from, const std::string& to)
{
    auto icuName = [](const std::string& name) {
        std::string lower;
        for (char c : name) {
            lower += char(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower == "macroman" || lower == "mac-roman" || lower == "macintosh") {
            return std::string("macintosh");
        }
        if (lower == "utf8") {
            return std::string("UTF-8");
        }
        return name;
    };
    const std::string f = icuName(from), t = icuName(to);
    if (f == t || text.empty()) {
        return text;
    }
    std::string out(text.size() * 4 + 16, '\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_convert(t.c_str(), f.c_str(), &out[0], int32_t(out.size()), text.data(), int32_t(text.size()),
                             &err);
    if (U_FAILURE(err)) {
        return text;
    }
    out.resize(std::size_t(n));
    return out;
}

} // namespace osim
