// What every framework call does around its work: the server or sub-session
// from the handle, the call's injected fault, the journal line, and no
// exception crossing the C interface (a failure of the server's storage is
// the refusal OSTREL_E_FAIL, its error journalled).
//   return osim::onSession(lp, "LP", "LP_delete", [&](osim::SubSession& sub, osim::Call& call) {
//       call.arg("name", name); ... return status;
//   });
#ifndef OSTRELSIM_OSTRELSIMCALL_H
#define OSTRELSIM_OSTRELSIMCALL_H

#include "platform/ostrelsim/OstrelSim.h"

#include <Poco/Exception.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace osim {

// body() unless the call has a fault; journals and returns the status.
template <class Body>
int guarded(Call& call, Body&& body)
{
    if (call.fault) {
        return call.done(call.fault);
    }
    try {
        return call.done(body());
    } catch (const Poco::Exception& e) {
        call.arg("error", e.displayText());
    } catch (const std::exception& e) {
        call.arg("error", std::string(e.what()));
    } catch (...) {
        call.arg("error", std::string("unknown failure"));
    }
    return call.done(OSTREL_E_FAIL);
}

// Opens the call on the server and runs body(call) guarded. Setting the call
// up reads the server's faults and updater state, which may fail too.
template <class Body>
int runCall(const std::shared_ptr<Server>& server, const char* function, Body&& body)
{
    try {
        Call call(server, function);
        return guarded(call, [&] { return body(call); });
    } catch (...) {
        return OSTREL_E_FAIL;
    }
}

// body(server, call) for a live connection; OSTREL_E_HANDLE without one.
template <class Body>
OstrelStatus onServer(const OstrelServerHandle* handle, const char* function, Body&& body)
{
    auto server = serverOf(handle);
    if (!server) {
        return OSTREL_E_HANDLE;
    }
    return runCall(server, function, [&](Call& call) { return body(server, call); });
}

// body(subSession, call) for an open sub-session of the family;
// OSTREL_E_HANDLE without one.
template <class Body>
OstrelStatus onSession(const OstrelSessionHandle* handle, const char* family, const char* function, Body&& body)
{
    auto sub = subSession(handle, family);
    if (!sub) {
        return OSTREL_E_HANDLE;
    }
    return runCall(sub->server, function, [&](Call& call) { return body(*sub, call); });
}

// Opens a sub-session of the family on the connection (a null handle is
// OSTREL_E_ARGUMENT) and closes one.
OstrelStatus openSession(OstrelServerHandle* server, OstrelSessionHandle* handle, const char* family,
                         const char* function);
OstrelStatus closeSession(OstrelSessionHandle* handle, const char* family, const char* function);

// Registers an event source of the family on the server of a connection or
// of a sub-session of that family. Without a callback or a block the call is
// OSTREL_E_ARGUMENT. deliver gets the server and the schedule entry's event
// (never null) and calls the caller back.
using ServerDeliver = std::function<void(const std::shared_ptr<Server>&, const Json&)>;
OstrelStatus registerEvents(const OstrelServerHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver);
OstrelStatus registerEvents(const OstrelSessionHandle* handle, const char* family, const char* function,
                            bool haveCallback, OstrelNotificationBlock* block, ServerDeliver deliver);

} // namespace osim

#endif
