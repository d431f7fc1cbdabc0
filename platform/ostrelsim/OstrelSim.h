// The simulated print server behind the framework stand-ins.
//
// Each server is a folder under the simulator root ($OSTREL_SIM_ROOT, else
// "<tmp>/ostrel-sim"), named after its address. Its state lives in JSON
// documents inside that folder; every change is made under the server's file
// lock and written to a temporary file that is then renamed, so several
// processes (the sync program, the updater module, printsim) share one view.
//
// Documents each family owns (paths relative to the server folder):
//   server.json       identity, devices, features, locale, encoding, attribute defaults
//   printers.json     logical printers;  resources/...  presets and their files
//   jobs.json         job and accounting log;  files/...   server files
//   catalog/...       paper catalog;  colour/... and icc/...  colour set-up and profiles
//   updates.json      update catalogue, installed set, updater support, patching lock
// Files the simulator itself owns:
//   faults.json       injected faults and server-wide conditions (see Faults)
//   events.json       event schedules (see Events)
//   journal.jsonl     one JSON line per framework call
#ifndef OSTRELSIM_OSTRELSIM_H
#define OSTRELSIM_OSTRELSIM_H

#include "platform/ostrel/OstrelTypes.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace osim {

using Json = Poco::JSON::Object::Ptr;
using JsonArray = Poco::JSON::Array::Ptr;

// The simulator root and a server's folder (address characters other than
// letters, digits, '.', '-' and '_' become '_').
std::string rootDir();
std::string serverDir(const std::string& address);

// Parses / writes JSON text (compact). parse throws Poco::Exception on bad text.
Json parse(const std::string& text);
std::string stringify(const Json& doc, int indent = 0);
Json deepCopy(const Json& doc);

class Server {
public:
    explicit Server(const std::string& address);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& address() const { return m_address; }
    const std::string& dir() const { return m_dir; }
    bool exists() const;

    // A state document; an empty object when the file is missing. The copy is
    // the caller's own (copied from the cached parse, which is renewed when
    // the file changed, by this process or another).
    Json read(const std::string& doc);
    // The same document shared with the cache: cheaper, but neither it nor
    // anything inside it may be changed.
    Json view(const std::string& doc);
    // The same; present tells whether the file was there.
    Json view(const std::string& doc, bool& present);
    // Views of several documents, read under one hold of the server's lock.
    std::vector<Json> viewAll(const std::vector<std::string>& docs);
    // Read-modify-write under the server's exclusive lock; the change is
    // written atomically when fn returns true (false: nothing written).
    // Returns what fn returned.
    bool update(const std::string& doc, const std::function<bool(Json&)>& fn);
    // Replaces a document (atomic, under the lock).
    void write(const std::string& doc, const Json& value);
    bool remove(const std::string& path);
    // Documents (names without ".json") directly inside a sub-folder, sorted.
    std::vector<std::string> list(const std::string& folder);

    // Raw bytes (profiles, files, patches), atomic writes under the lock.
    bool readBytes(const std::string& path, std::string& out);
    // A read-only descriptor on a file's bytes as they are now, with their
    // size, or -1 when it is missing; files are replaced by rename, so the
    // descriptor keeps reading the bytes it was opened on.
    int openBytes(const std::string& path, std::size_t& size);
    void writeBytes(const std::string& path, const std::string& bytes);
    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }

    // Runs fn under the server's exclusive lock (for changes spanning several
    // documents). Nested calls on the same thread do not re-lock.
    void locked(const std::function<void()>& fn);

    // Server-wide conditions from faults.json's "conditions" object.
    Json conditions();
    // False while "unreachable" is true or inside a "reboot" window.
    bool reachable();
    // The same, handing out faults.json as it was viewed for the answer.
    bool reachable(Json& faults);

    // Texts handed out in the server's default encoding (server.json
    // "encoding"; "MacRoman" when it names none). Unconvertible characters
    // become '?'.
    std::string outText(const std::string& utf8);
    std::string encoding();

    void journal(const std::string& function, const Json& args, int status);

private:
    Json viewFile(const std::string& file, bool& present, bool lockToRead);

    std::string m_address;
    std::string m_dir;
    std::mutex m_journalMutex;
    int m_journalFd = -1;
    std::uint64_t m_journalIno = 0;
    std::uint64_t m_journalDev = 0;
};

// Forgets the documents this process has cached (all servers); the next
// reads go to the files, as in a fresh process.
void dropCachedDocuments();

// The process-wide object of a server (one view per process); null when no
// folder exists for the address.
std::shared_ptr<Server> findServer(const std::string& address);
// Every server this process has touched.
std::vector<std::shared_ptr<Server>> knownServers();

// One framework call: applies the injected delay and fault, journals on done()
// (the families go through the wrappers of OstrelSimCall.h).
//   osim::Call call(srv, "LP_create");
//   if (call.fault) return call.done(call.fault);
//   call.arg("name", name); ... return call.done(status);
// Faults (faults.json):
//   {"functions": {"LP_create": {"status": -3, "from": 2, "count": 1, "delayMs": 50}},
//    "conditions": {"unreachable": false, "reboot": {"at": <epoch s>, "seconds": 20}, ...}}
// "from": the first call (1-based, counted across processes) that fails;
// "count": how many fail (0: all from then on); "status" 0 with a delay only delays.
// An unreachable server fails every call with OSTREL_E_UNREACHABLE.
class Call {
public:
    Call(const std::shared_ptr<Server>& server, const char* function);
    Call(Server& server, const char* function);
    ~Call();
    int fault = 0;
    Call& arg(const std::string& name, const std::string& value);
    Call& arg(const std::string& name, std::int64_t value);
    Call& arg(const std::string& name, const Json& value);
    int done(int status);

private:
    void start();
    Server& m_server;
    std::string m_function;
    Json m_args;
    bool m_done = false;
};

// ---- Handles ----------------------------------------------------------------

// A server connection handle for a reachable server; null otherwise. The
// handle remembers when it was made.
OstrelServerHandle* connect(const std::shared_ptr<Server>& server, const std::string& user);
// The server of a live connection handle; null for an unknown, disconnected or
// null handle. Does not check reachability (Call does).
std::shared_ptr<Server> serverOf(const OstrelServerHandle* handle);
// True when a reboot or restart of the server began after the handle was made
// (and has begun by now): that connection did not survive it. False for an
// unknown handle.
bool predatesReboot(const OstrelServerHandle* handle);
bool disconnect(OstrelServerHandle* handle);

// Sub-sessions: a family tag plus the family's own state.
struct SubSession {
    std::shared_ptr<Server> server;
    OstrelServerHandle* connection = nullptr;
    std::string family;
    std::map<std::string, std::string> values; // small family state
    std::shared_ptr<void> state;               // larger family state
};
// Fills the handle (never all zero) and returns the new sub-session.
std::shared_ptr<SubSession> openSubSession(OstrelSessionHandle* handle, OstrelServerHandle* connection,
                                           const std::string& family);
// The open sub-session of that family behind the handle; null otherwise.
std::shared_ptr<SubSession> subSession(const OstrelSessionHandle* handle, const std::string& family);
bool closeSubSession(OstrelSessionHandle* handle, const std::string& family);

// ---- Memory handed to callers -------------------------------------------------
// Every block handed out is tracked with its kind; a release of an unknown
// block or with the wrong kind is a bad release, journalled on every known
// server. ostrel_unload journals what is still outstanding.

char* allocText(const std::string& text, const std::shared_ptr<Server>& owner = nullptr);
void* allocBlock(std::size_t bytes, const char* kind, const std::shared_ptr<Server>& owner = nullptr);
template <class T>
T* allocArray(std::size_t n, const char* kind, const std::shared_ptr<Server>& owner = nullptr)
{
    return static_cast<T*>(allocBlock(sizeof(T) * (n ? n : 1), kind, owner));
}
// Frees a block of one of the given kinds; false (and a journal line naming
// `function`) for an unknown block or one of another kind.
bool releaseBlock(void* block, const std::vector<std::string>& kinds, const char* function);
// Takes a block off the books without freeing it (for records whose members
// the family frees itself); false, as releaseBlock, for a bad release, in
// which case the caller must not touch the block.
bool untrackBlock(void* block, const std::vector<std::string>& kinds, const char* function);

// A string list (kind "stringlist"); released with releaseStringList.
char** makeStringList(const std::vector<std::string>& texts, int32_t* count,
                      const std::shared_ptr<Server>& owner = nullptr);
bool releaseStringList(char** list, int32_t count, const char* function);

// Attribute lists from JSON: an array of {"name","value","locked"?,"children"?:[...]}
// (kind "attributes"); released with releaseAttributes.
OstrelAttributes* makeAttributes(const JsonArray& items, const std::shared_ptr<Server>& owner = nullptr);
bool releaseAttributes(OstrelAttributes* list, const char* function);
// Reads a caller's attribute list (the caller's own memory) into JSON.
JsonArray readAttributes(const OstrelAttributes* list);

// Journals outstanding blocks and bad releases on every known server
// ({"outstanding": n, "badReleases": n, "kinds": {...}}), then resets the books.
void unload();

// Counts for tests in this process.
std::size_t outstandingBlocks();
std::size_t badReleases();

// ---- Events ------------------------------------------------------------------
// events.json: {"JOBM": [{"after": 2.5, "event": {...}}, {"every": 3, "for": 130, "start": 0}], ...}
// Times in seconds from the registration. The family's deliver function
// builds its record from the entry's "event" object (may be empty) and calls
// the caller's callback; it runs on an event thread of the framework.

using Deliver = std::function<void(const Json& event)>;
// Registers; fills the block. Returns false when the server has no schedule
// machinery (never) — kept as bool for the callers' status mapping.
bool addEventSource(OstrelNotificationBlock* block, const std::shared_ptr<Server>& server,
                    const std::string& family, Deliver deliver);
// Cancels; after it returns the deliver function is never called again (a
// delivery in progress on another thread is waited for). The cancel is
// journalled on the source's server as "NB_cancel_block_destroy" with the
// family and the registration's number.
bool cancelEventSource(OstrelNotificationBlock* block);
// The number of the registration a block holds (journalled as "registration"
// by the registering call); 0 for a block that holds none.
std::uint64_t eventSourceId(const OstrelNotificationBlock* block);

// ---- Text helpers --------------------------------------------------------------
// Converts between encodings by ICU converter name ("MacRoman" is understood).
std::string convert(const std::string& text, const std::string& from, const std::string& to);

} // namespace osim

#endif
