// A quick reader for the common shape of a line packet: one JSON object whose
// members are all plain texts, true, false or null, as a command's answers
// mostly are. It makes the same object as POCO's parser with its default
// handler; anything it does not handle it declines, for that parser to read.
#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace kvt_common {

// True with out set when the text is such an object: optional JSON white
// space, '{', members whose keys and texts hold only printable ASCII without
// '"' or '\', and '}' with nothing but white space after it. False, with out
// untouched, for anything else (escapes, numbers, nesting, other bytes, a
// malformed text).
bool ReadFlatObject(const std::string& text, Poco::JSON::Object::Ptr& out);

}  // namespace kvt_common
