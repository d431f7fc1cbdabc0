// Sub-session and event registration calls every family shares.
#include "platform/ostrelsim/OstrelSimCall.h"

namespace osim {

namespace {

int addSource(const std::shared_ptr<Server>& server, const char* family, bool haveCallback,
              OstrelNotificationBlock* block, ServerDeliver deliver)
{
    if (!haveCallback || !block) {
        return OSTREL_E_ARGUMENT;
    }
    bool ok = addEventSource(block, server, family, [server, deliver](const Json& event) {
        deliver(server, event ? event : Json(new Poco::JSON::Object));
    });
    return ok ? 0 : OSTREL_E_FAIL;
}

} // namespace

OstrelStatus openSession(OstrelServerHandle* server, OstrelSessionHandle* handle, const char* family,
                         const char* function)
{
    return onServer(server, function, [&](const std::shared_ptr<Server>&, Call&) -> int {
        if (!handle) {
            return OSTREL_E_ARGUMENT;
        }
        return openSubSession(handle, server, family) ? 0 : OSTREL_E_HANDLE;
    });
}

OstrelStatus closeSession(OstrelSessionHandle* handle, const char* family, const char* function)
{
    return onSession(handle, family, function, [&](SubSession&, Call&) -> int {
        return closeSubSession(handle, family) ? 0 : OSTREL_E_HANDLE;
    });
}

OstrelStatus registerEvents(const OstrelServerHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver)
{
    return onServer(handle, function, [&](const std::shared_ptr<Server>& server, Call&) {
        return addSource(server, family, haveCallback, block, std::move(deliver));
    });
}

OstrelStatus registerEvents(const OstrelSessionHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver)
{
    return onSession(handle, family, function, [&](SubSession& sub, Call&) {
        return addSource(sub.server, family, haveCallback, block, std::move(deliver));
    });
}

} // namespace osim
