// Helpers shared by the Tavik server-side families (not installed).
#ifndef TAVIK_SERVERSIDE_H
#define TAVIK_SERVERSIDE_H

#include "platform/ostrelsim/OstrelSim.h"

#include <functional>
#include <string>
#include <vector>

namespace tavik {

// Texts from the caller, in the server's encoding, as the documents keep them.
std::string fromServerText(osim::Server& srv, const char* text);
// The caller's text or "" for null.
inline std::string str(const char* text) { return text ? std::string(text) : std::string(); }

// A member of a JSON object as text ("" when missing or not convertible).
std::string member(const osim::Json& obj, const std::string& name);

// A tracked string list of texts already converted for the caller; null (and
// a count of 0) for an empty list.
char** listOut(const std::vector<std::string>& texts, int32_t* count, const std::shared_ptr<osim::Server>& srv);

// The kinds ostrel_free accepts (single texts, buffers and plain arrays).
const std::vector<std::string>& freeKinds();
// The kind of the plain arrays this framework hands out.
extern const char* const kArrayKind;

// Runs body(server, call) for a live connection: the call's fault first; the
// status body returns is journalled. A failure of the server's storage is a
// refusal, never an exception through the C interface.
template <class Body>
OstrelStatus onServer(const OstrelServerHandle* handle, const char* function, Body&& body)
{
    auto srv = osim::serverOf(handle);
    if (!srv)
        return OSTREL_E_HANDLE;
    osim::Call call(srv, function);
    if (call.fault)
        return call.done(call.fault);
    try {
        return call.done(body(srv, call));
    } catch (const std::exception& e) {
        call.arg("error", std::string(e.what()));
        return call.done(OSTREL_E_FAIL);
    }
}

// Registers an event source of the family on a connection's server; `make`
// turns a schedule entry (never null) into the caller's record and calls back.
using MakeEvent = std::function<void(const std::shared_ptr<osim::Server>&, const osim::Json&)>;
OstrelStatus registerOn(const OstrelServerHandle* handle, const char* function, const char* family, bool haveCallback,
                        OstrelNotificationBlock* registration, MakeEvent make);

// The kind of single texts (as allocText tracks them).
extern const char* const kTextKind;

// Milliseconds since 1970.
std::int64_t nowMs();

} // namespace tavik

#endif
