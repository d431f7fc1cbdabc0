// Connection handles, sub-sessions and the books of memory handed to callers.
#include "platform/ostrelsim/OstrelSim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

struct OstrelServer {
    std::shared_ptr<osim::Server> server;
    std::string user;
    std::int64_t connectedAtMs; // since 1970
};

namespace osim {

namespace {

// ---- Connections and sub-sessions ----

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::mutex g_handleMutex;
// Never destroyed: a handle the caller never disconnected stays reachable
// (and the books readable) while the process ends.
std::set<const OstrelServerHandle*>& connections()
{
    static auto* s = new std::set<const OstrelServerHandle*>;
    return *s;
}

std::atomic<std::uint64_t> g_nextSubId{1};
const std::uint64_t kSubMagic = 0x53554253455353ULL; // tags a filled handle
std::unordered_map<std::uint64_t, std::shared_ptr<SubSession>>& subSessions()
{
    static std::unordered_map<std::uint64_t, std::shared_ptr<SubSession>> m;
    return m;
}

bool readSubId(const OstrelSessionHandle* handle, std::uint64_t& id)
{
    if (!handle) {
        return false;
    }
    std::uint64_t magic = 0;
    std::memcpy(&id, handle->opaque, 8);
    std::memcpy(&magic, handle->opaque + 8, 8);
    return magic == kSubMagic;
}

// ---- Memory ----

struct Block {
    std::string kind;
    std::weak_ptr<Server> owner;
};

std::mutex g_memMutex;
std::unordered_map<const void*, Block>& blocks()
{
    static std::unordered_map<const void*, Block> m;
    return m;
}
std::size_t g_badReleases = 0;

void* track(void* p, const char* kind, const std::shared_ptr<Server>& owner)
{
    std::lock_guard<std::mutex> g(g_memMutex);
    blocks()[p] = Block{kind, owner};
    return p;
}

void journalBad(const char* function, const void* block, const std::string& why)
{
    Json args = new Poco::JSON::Object;
    args->set("block", std::to_string(reinterpret_cast<std::uintptr_t>(block)));
    args->set("problem", why);
    for (auto& s : knownServers()) {
        s->journal(std::string("bad release: ") + function, args, OSTREL_E_ARGUMENT);
    }
}

// Takes the block off the books; false for an unknown block or another kind.
bool untrack(void* p, const std::vector<std::string>& kinds, const char* function)
{
    std::string problem;
    {
        std::lock_guard<std::mutex> g(g_memMutex);
        auto it = blocks().find(p);
        if (it == blocks().end()) {
            problem = "unknown or already released";
        } else if (std::find(kinds.begin(), kinds.end(), it->second.kind) == kinds.end()) {
            problem = "released as " + kinds.front() + " but handed out as " + it->second.kind;
        } else {
            blocks().erase(it);
            return true;
        }
        ++g_badReleases;
    }
    journalBad(function, p, problem);
    return false;
}

} // namespace

OstrelServerHandle* connect(const std::shared_ptr<Server>& server, const std::string& user)
{
    if (!server || !server->reachable()) {
        return nullptr;
    }
    auto* h = new OstrelServer{server, user, nowMs()};
    std::lock_guard<std::mutex> g(g_handleMutex);
    connections().insert(h);
    return h;
}

std::shared_ptr<Server> serverOf(const OstrelServerHandle* handle)
{
    std::lock_guard<std::mutex> g(g_handleMutex);
    if (!handle || !connections().count(handle)) {
        return nullptr;
    }
    return handle->server;
}

bool predatesReboot(const OstrelServerHandle* handle)
{
    std::shared_ptr<Server> server;
    std::int64_t since = 0;
    {
        std::lock_guard<std::mutex> g(g_handleMutex);
        if (!handle || !connections().count(handle)) {
            return false;
        }
        server = handle->server;
        since = handle->connectedAtMs;
    }
    Json reboot = server->conditions()->getObject("reboot");
    if (!reboot || !reboot->has("at")) {
        return false;
    }
    auto at = static_cast<std::int64_t>(reboot->getValue<double>("at") * 1000.0);
    return since <= at && at <= nowMs();
}

bool disconnect(OstrelServerHandle* handle)
{
    {
        std::lock_guard<std::mutex> g(g_handleMutex);
        if (!handle || !connections().erase(handle)) {
            return false;
        }
        // Sub-sessions of a closed connection die with it.
        for (auto it = subSessions().begin(); it != subSessions().end();) {
            it = it->second->connection == handle ? subSessions().erase(it) : std::next(it);
        }
    }
    delete handle;
    return true;
}

std::shared_ptr<SubSession> openSubSession(OstrelSessionHandle* handle, OstrelServerHandle* connection,
                                           const std::string& family)
{
    auto server = serverOf(connection);
    if (!handle || !server) {
        return nullptr;
    }
    auto sub = std::make_shared<SubSession>();
    sub->server = server;
    sub->connection = connection;
    sub->family = family;
    std::uint64_t id = g_nextSubId++;
    std::memcpy(handle->opaque, &id, 8);
    std::memcpy(handle->opaque + 8, &kSubMagic, 8);
    std::lock_guard<std::mutex> g(g_handleMutex);
    subSessions()[id] = sub;
    return sub;
}

std::shared_ptr<SubSession> subSession(const OstrelSessionHandle* handle, const std::string& family)
{
    std::uint64_t id = 0;
    if (!readSubId(handle, id)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_handleMutex);
    auto it = subSessions().find(id);
    if (it == subSessions().end() || it->second->family != family) {
        return nullptr;
    }
    return it->second;
}

bool closeSubSession(OstrelSessionHandle* handle, const std::string& family)
{
    std::uint64_t id = 0;
    if (!readSubId(handle, id)) {
        return false;
    }
    std::lock_guard<std::mutex> g(g_handleMutex);
    auto it = subSessions().find(id);
    if (it == subSessions().end() || it->second->family != family) {
        return false;
    }
    subSessions().erase(it);
    std::memset(handle->opaque, 0, sizeof handle->opaque);
    return true;
}

// ---- Memory ----

char* allocText(const std::string& text, const std::shared_ptr<Server>& owner)
{
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (!p) {
        throw std::bad_alloc();
    }
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return static_cast<char*>(track(p, "text", owner));
}

void* allocBlock(std::size_t bytes, const char* kind, const std::shared_ptr<Server>& owner)
{
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return track(p, kind, owner);
}

bool releaseBlock(void* block, const std::vector<std::string>& kinds, const char* function)
{
    if (!block) {
        return true;
    }
    if (!untrack(block, kinds, function)) {
        return false;
    }
    std::free(block);
    return true;
}

bool untrackBlock(void* block, const std::vector<std::string>& kinds, const char* function)
{
    return block && untrack(block, kinds, function);
}

char** makeStringList(const std::vector<std::string>& texts, int32_t* count, const std::shared_ptr<Server>& owner)
{
    if (count) {
        *count = int32_t(texts.size());
    }
    // The texts are part of the list: one release frees them all.
    char** list = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (!list) {
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        list[i] = strdup(texts[i].c_str());
    }
    return static_cast<char**>(track(list, "stringlist", owner));
}

bool releaseStringList(char** list, int32_t count, const char* function)
{
    if (!list) {
        return true;
    }
    if (!untrack(list, {"stringlist"}, function)) {
        return false;
    }
    (void)count; // the list is null-terminated as well
    for (int32_t i = 0; list[i] != nullptr; ++i) {
        std::free(list[i]);
    }
    std::free(list);
    return true;
}

namespace {

OstrelAttributes* buildAttributes(const JsonArray& items)
{
    auto* a = static_cast<OstrelAttributes*>(std::calloc(1, sizeof(OstrelAttributes)));
    std::size_t n = items ? items->size() : 0;
    a->count = int32_t(n);
    a->names = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    a->values = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    a->locked = static_cast<unsigned char*>(std::calloc(n + 1, 1));
    bool anyChildren = false;
    for (std::size_t i = 0; i < n; ++i) {
        Json item = items->getObject(unsigned(i));
        if (item && item->getArray("children")) {
            anyChildren = true;
        }
    }
    a->children = anyChildren ? static_cast<OstrelAttributes**>(std::calloc(n + 1, sizeof(OstrelAttributes*)))
                              : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        Json item = items->getObject(unsigned(i));
        if (!item) {
            a->names[i] = strdup("");
            a->values[i] = strdup("");
            continue;
        }
        a->names[i] = strdup(item->optValue<std::string>("name", "").c_str());
        a->values[i] = strdup(item->optValue<std::string>("value", "").c_str());
        a->locked[i] = item->optValue<bool>("locked", false) ? 1 : 0;
        if (a->children) {
            JsonArray kids = item->getArray("children");
            a->children[i] = kids ? buildAttributes(kids) : nullptr;
        }
    }
    return a;
}

void freeAttributesTree(OstrelAttributes* a)
{
    if (!a) {
        return;
    }
    for (int32_t i = 0; i < a->count; ++i) {
        std::free(a->names ? a->names[i] : nullptr);
        std::free(a->values ? a->values[i] : nullptr);
        if (a->children) {
            freeAttributesTree(a->children[i]);
        }
    }
    std::free(a->names);
    std::free(a->values);
    std::free(a->locked);
    std::free(a->children);
    std::free(a);
}

} // namespace

OstrelAttributes* makeAttributes(const JsonArray& items, const std::shared_ptr<Server>& owner)
{
    return static_cast<OstrelAttributes*>(track(buildAttributes(items), "attributes", owner));
}

bool releaseAttributes(OstrelAttributes* list, const char* function)
{
    if (!list) {
        return true;
    }
    if (!untrack(list, {"attributes"}, function)) {
        return false;
    }
    freeAttributesTree(list);
    return true;
}

JsonArray readAttributes(const OstrelAttributes* list)
{
    JsonArray out = new Poco::JSON::Array;
    if (!list) {
        return out;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        Json item = new Poco::JSON::Object;
        item->set("name", std::string(list->names && list->names[i] ? list->names[i] : ""));
        item->set("value", std::string(list->values && list->values[i] ? list->values[i] : ""));
        if (list->locked && list->locked[i]) {
            item->set("locked", true);
        }
        if (list->children && list->children[i]) {
            item->set("children", readAttributes(list->children[i]));
        }
        out->add(item);
    }
    return out;
}

void unload()
{
    std::map<Server*, std::map<std::string, int>> outstanding;
    std::size_t bad = 0;
    {
        std::lock_guard<std::mutex> g(g_memMutex);
        for (auto& kv : blocks()) {
            if (auto owner = kv.second.owner.lock()) {
                outstanding[owner.get()][kv.second.kind]++;
            } else {
                outstanding[nullptr][kv.second.kind]++;
            }
        }
        bad = g_badReleases;
        g_badReleases = 0;
        blocks().clear();
    }
    for (auto& s : knownServers()) {
        Json args = new Poco::JSON::Object;
        Json kinds = new Poco::JSON::Object;
        int total = 0;
        for (Server* key : {s.get(), static_cast<Server*>(nullptr)}) {
            for (auto& k : outstanding[key]) {
                kinds->set(k.first, kinds->optValue<int>(k.first, 0) + k.second);
                total += k.second;
            }
        }
        args->set("outstanding", total);
        args->set("badReleases", int(bad));
        args->set("kinds", kinds);
        s->journal("ostrel_unload", args, 0);
    }
}

std::size_t outstandingBlocks()
{
    std::lock_guard<std::mutex> g(g_memMutex);
    return blocks().size();
}

std::size_t badReleases()
{
    std::lock_guard<std::mutex> g(g_memMutex);
    return g_badReleases;
}

} // namespace osim
