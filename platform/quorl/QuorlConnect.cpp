// The authenticated connection to a simulated print server.
#include "platform/quorl/QuorlConnect.h"
#include "platform/ostrelsim/OstrelSimCall.h"

namespace {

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
    return osim::runCall(srv, "QORM_connectUTF8", [&](osim::Call& call) -> int {
        std::string name = user ? user : "";
        call.arg("user", name).arg("application", std::string(application ? application : ""));
        if (!knownUser(*srv, name))
            return OSTREL_E_AUTH;
        *server = osim::connect(srv, name);
        return *server ? 0 : OSTREL_E_UNREACHABLE;
    });
}

} // extern "C"
