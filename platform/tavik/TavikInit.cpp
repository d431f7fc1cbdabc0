// Connection state and event registrations.
#include "platform/tavik/TavikInit.h"
#include "platform/tavik/TavikServerSide.h"

#include <dlfcn.h>

namespace {

// When the connection was made (ms since 1970), as Quorl's connect recorded
// it; 0 when unknown (Quorl not loaded).
std::int64_t connectedAt(const OstrelServerHandle* server)
{
    using Fn = std::int64_t (*)(const OstrelServerHandle*);
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "QORM_simConnectedAt"));
    return fn ? fn(server) : 0;
}

// A reboot or restart that began after the connection was made ends it.
bool rebootedSince(osim::Server& srv, std::int64_t since)
{
    osim::Json reboot = srv.conditions()->getObject("reboot");
    if (!reboot || !reboot->has("at"))
        return false;
    auto at = static_cast<std::int64_t>(reboot->getValue<double>("at") * 1000.0);
    return since > 0 && since <= at && at <= tavik::nowMs();
}

OstrelStatus endConnection(OstrelServerHandle* server, const char* function)
{
    auto srv = osim::serverOf(server);
    if (!srv)
        return OSTREL_E_HANDLE;
    osim::Call call(srv, function);
    // The handle goes on the client's side even when the server does not answer.
    osim::disconnect(server);
    return call.done(call.fault);
}

} // namespace

extern "C" {

OstrelStatus INIT_handleIsValid(OstrelServerHandle* server, void*)
{
    return tavik::onServer(server, "INIT_handleIsValid", [&](const std::shared_ptr<osim::Server>& srv, osim::Call&) {
        return rebootedSince(*srv, connectedAt(server)) ? static_cast<int>(OSTREL_E_HANDLE) : 0;
    });
}

OstrelStatus INIT_disconnect(OstrelServerHandle* server, void*)
{
    return endConnection(server, "INIT_disconnect");
}

OstrelStatus INIT_forceDisconnect(OstrelServerHandle* server)
{
    return endConnection(server, "INIT_forceDisconnect");
}

OstrelStatus INIT_setTimeout(OstrelServerHandle* server, int32_t seconds, void*)
{
    return tavik::onServer(server, "INIT_setTimeout", [&](const std::shared_ptr<osim::Server>&, osim::Call& call) {
        call.arg("seconds", static_cast<std::int64_t>(seconds));
        return seconds < 0 ? static_cast<int>(OSTREL_E_ARGUMENT) : 0;
    });
}

OstrelStatus INIT_monitorServer(OstrelServerHandle* server, OstrelServerDownCallback callback, void* user,
                                OstrelNotificationBlock* registration)
{
    // Without a callback the registration exists all the same.
    return tavik::registerOn(server, "INIT_monitorServer", "SERVERDOWN", true, registration,
                             [callback, user](const std::shared_ptr<osim::Server>&, const osim::Json&) {
                                 if (callback)
                                     callback(static_cast<char*>(user));
                             });
}

OstrelStatus NB_cancel_block_destroy(OstrelNotificationBlock* registration)
{
    if (!registration)
        return OSTREL_E_ARGUMENT;
    return osim::cancelEventSource(registration) ? 0 : OSTREL_E_NOT_FOUND;
}

} // extern "C"
