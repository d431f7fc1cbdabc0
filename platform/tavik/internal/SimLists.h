// Helpers the Tavik and Quorl stand-ins share for texts and attribute lists
// crossing the framework boundary (documents hold UTF-8, callers see the
// server's encoding).
#ifndef TAVIK_INTERNAL_SIMLISTS_H
#define TAVIK_INTERNAL_SIMLISTS_H

#include "platform/ostrelsim/OstrelSim.h"

#include <string>
#include <vector>

namespace simfw {

inline std::string inText(const std::string& encoding, const char* text)
{
    return text ? osim::convert(text, encoding, "UTF-8") : std::string();
}

inline std::string outText(const std::string& encoding, const std::string& utf8)
{
    return osim::convert(utf8, "UTF-8", encoding);
}

// Converts names and values of an attribute array (children too), into a new array.
inline osim::JsonArray convertAttributes(const osim::JsonArray& items, const std::string& from, const std::string& to)
{
    osim::JsonArray out = new Poco::JSON::Array;
    for (std::size_t i = 0; items && i < items->size(); ++i) {
        osim::Json item = items->getObject(unsigned(i));
        if (!item) {
            continue;
        }
        osim::Json copy = new Poco::JSON::Object;
        copy->set("name", osim::convert(item->optValue<std::string>("name", ""), from, to));
        copy->set("value", osim::convert(item->optValue<std::string>("value", ""), from, to));
        if (item->optValue<bool>("locked", false)) {
            copy->set("locked", true);
        }
        if (osim::JsonArray kids = item->getArray("children")) {
            copy->set("children", convertAttributes(kids, from, to));
        }
        out->add(copy);
    }
    return out;
}

// A caller's list is well formed when its count is not negative and every
// array it has holds count entries (null arrays are allowed for names only
// when the count is 0).
inline bool wellFormed(const OstrelAttributes* list, int depth = 0)
{
    if (!list || list->count < 0 || depth > 64) {
        return false;
    }
    if (list->count > 0 && (!list->names || !list->values)) {
        return false;
    }
    for (int32_t i = 0; list->children && i < list->count; ++i) {
        if (list->children[i] && !wellFormed(list->children[i], depth + 1)) {
            return false;
        }
    }
    return true;
}

// The caller's list as UTF-8 JSON.
inline osim::JsonArray readIn(const OstrelAttributes* list, const std::string& encoding)
{
    return convertAttributes(osim::readAttributes(list), encoding, "UTF-8");
}

// An attribute list to hand out, from a UTF-8 JSON array.
inline OstrelAttributes* handOut(const osim::JsonArray& items, const std::string& encoding,
                                 const std::shared_ptr<osim::Server>& owner)
{
    return osim::makeAttributes(convertAttributes(items, "UTF-8", encoding), owner);
}

// An array of attribute lists to hand out (released with ostrel_free after
// each list went through freeOstrelAttributes). Null when there is none:
// callers release only what came with a count.
inline OstrelAttributes** handOutArray(const std::vector<osim::JsonArray>& lists, const std::string& encoding,
                                       const std::shared_ptr<osim::Server>& owner)
{
    if (lists.empty()) {
        return nullptr;
    }
    auto** array = osim::allocArray<OstrelAttributes*>(lists.size(), "array", owner);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        array[i] = handOut(lists[i], encoding, owner);
    }
    return array;
}

// A name list to hand out, from UTF-8 texts; null when empty (see above).
inline char** handOutNames(const std::vector<std::string>& names, const std::string& encoding, int32_t* count,
                           const std::shared_ptr<osim::Server>& owner)
{
    if (names.empty()) {
        *count = 0;
        return nullptr;
    }
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        out.push_back(outText(encoding, n));
    }
    return osim::makeStringList(out, count, owner);
}

// A member of a document object, made (empty) when missing.
template <class T>
Poco::SharedPtr<T> madeMember(osim::Json obj, const char* name, Poco::SharedPtr<T> existing)
{
    if (!existing) {
        existing = new T;
        obj->set(name, existing);
    }
    return existing;
}

inline osim::JsonArray arrayMember(osim::Json obj, const char* name)
{
    return madeMember(obj, name, obj->getArray(name));
}

inline osim::Json objectMember(osim::Json obj, const char* name)
{
    return madeMember(obj, name, obj->getObject(name));
}

// The index of the first object whose text member `key` is `value`
// (and that `accept` takes), or -1.
template <class Accept>
int findIn(const osim::JsonArray& items, const char* key, const std::string& value, Accept&& accept)
{
    for (std::size_t i = 0; items && i < items->size(); ++i) {
        osim::Json item = items->getObject(unsigned(i));
        if (item && item->optValue<std::string>(key, "") == value && accept(item)) {
            return int(i);
        }
    }
    return -1;
}

inline int findIn(const osim::JsonArray& items, const char* key, const std::string& value)
{
    return findIn(items, key, value, [](const osim::Json&) { return true; });
}

// The value of the first top-level attribute of that name, or "".
inline std::string attributeValue(const osim::JsonArray& items, const std::string& name)
{
    for (std::size_t i = 0; items && i < items->size(); ++i) {
        osim::Json item = items->getObject(unsigned(i));
        if (item && item->optValue<std::string>("name", "") == name) {
            return item->optValue<std::string>("value", "");
        }
    }
    return std::string();
}

} // namespace simfw

#endif
