// Helpers shared by the Tavik server-side families (not installed).
#ifndef TAVIK_SERVERSIDE_H
#define TAVIK_SERVERSIDE_H

#include "platform/ostrelsim/OstrelSimCall.h"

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

// The kind of single texts (as allocText tracks them).
extern const char* const kTextKind;

// Milliseconds since 1970.
std::int64_t nowMs();

} // namespace tavik

#endif
