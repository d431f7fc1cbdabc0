// The authenticated connection to a simulated print server.
#include "platform/quorl/QuorlConnect.h"
#include "platform/ostrelsim/OstrelSim.h"

#include <chrono>
#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<const OstrelServerHandle*, std::int64_t> g_connectedAt;

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// server.json "users"; a server that lists none knows "admin" only.
bool knownUser(osim::Server& srv, const std::string& user)
{
    osim::Json doc = srv.read("server.json");
    osim::JsonArray users = doc ? doc->getArray("users") : nullptr;
    if (!users)
        return user == "admin";
    for (std::size_t i = 0; i < users->size(); ++i)
        if (users->getElement<std::string>(static_cast<unsigned>(i)) == user)
            return true;
    return false;
}

} // namespace

extern "C" {

OstrelStatus QORM_connectUTF8(const char* address, const char* user, const char* application, const char*,
                              int32_t, int32_t, OstrelServerHandle** server, void*)
{
    if (!address || !*address || !server)
        return OSTREL_E_ARGUMENT;
    *server = nullptr;
    auto srv = osim::findServer(address);
    if (!srv)
        return OSTREL_E_UNREACHABLE;
    osim::Call call(srv, "QORM_connectUTF8");
    if (call.fault)
        return call.done(call.fault);
    std::string name = user ? user : "";
    call.arg("user", name).arg("application", std::string(application ? application : ""));
    try {
        if (!knownUser(*srv, name))
            return call.done(OSTREL_E_AUTH);
    } catch (const std::exception& e) {
        call.arg("error", std::string(e.what()));
        return call.done(OSTREL_E_FAIL);
    }
    OstrelServerHandle* handle = osim::connect(srv, name);
    if (!handle)
        return call.done(OSTREL_E_UNREACHABLE);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_connectedAt[handle] = nowMs();
    }
    *server = handle;
    return call.done(0);
}

int64_t QORM_simConnectedAt(const OstrelServerHandle* server)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_connectedAt.find(server);
    return it == g_connectedAt.end() ? 0 : it->second;
}

} // extern "C"
