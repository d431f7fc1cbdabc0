// Connection state and event registrations.
#include "platform/tavik/TavikInit.h"
#include "platform/tavik/TavikServerSide.h"

namespace {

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
    return osim::onServer(server, "INIT_handleIsValid", [&](const std::shared_ptr<osim::Server>&, osim::Call&) {
        return osim::predatesReboot(server) ? static_cast<int>(OSTREL_E_HANDLE) : 0;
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
    return osim::onServer(server, "INIT_setTimeout", [&](const std::shared_ptr<osim::Server>&, osim::Call& call) {
        call.arg("seconds", static_cast<std::int64_t>(seconds));
        return seconds < 0 ? static_cast<int>(OSTREL_E_ARGUMENT) : 0;
    });
}

OstrelStatus INIT_monitorServer(OstrelServerHandle* server, OstrelServerDownCallback callback, void* user,
                                OstrelNotificationBlock* registration)
{
    // Without a callback the registration exists all the same.
    return osim::registerEvents(server, "SERVERDOWN", "INIT_monitorServer", true, registration,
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
