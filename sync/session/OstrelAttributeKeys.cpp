// Attribute defaults written by name, current values, and the read-out of
// attribute keys as JSON.
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikMemory.h"

namespace kvt_common {

namespace {

// Runs fn on a temporary ATTR sub-session, closed on every path once opened; false when it does not open.
template <typename Fn>
bool onAttrSession(OstrelServerHandle* server, Fn fn)
{
    OstrelSessionHandle attr{};
    if (!server || !OstrelSession::OpenAttrSession(server, &attr))
        return false;
    bool ok = false;
    try {
        ok = fn(&attr);
    } catch (...) {
        OstrelSession::CloseAttrSession(server, &attr);
        throw;
    }
    OstrelSession::CloseAttrSession(server, &attr);
    return ok;
}

// First current value, else the last factory one; -1 when none.
template <typename Has>
int32_t chooseValue(const OstrelAttributeFlag* flags, int32_t count, Has has)
{
    int32_t factory = -1;
    for (int32_t i = 0; flags && i < count; ++i) {
        if (!has(i))
            continue;
        if (flags[i] & OSTREL_ATTR_FLAG_CURRENT)
            return i;
        if (flags[i] & OSTREL_ATTR_FLAG_FACTORY)
            factory = i;
    }
    return factory;
}

// The keys of ATTR_getAttributeKeysEx, released as a whole when it goes.
struct KeyList {
    OstrelServerHandle* server;
    OstrelKey** keys = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    bool ok = false;
    KeyList(OstrelServerHandle* s, OstrelSessionHandle* attr, int32_t scope, const std::string& key) : server(s)
    {
        ok = ATTR_getAttributeKeysEx(attr, scope, key.c_str(), &keys, &names, &count, nullptr) == 0;
    }
    ~KeyList()
    {
        if (keys) {
            for (int32_t i = 0; i < count; ++i)
                if (keys[i])
                    ATTR_freeKey(server, keys[i], nullptr);
            ostrel_free(keys);
        }
        if (names && count)
            freeStringList(names, count);
    }
    int32_t usable() const { return keys && names ? count : 0; }
};

// "attributes" of a key or value, when it has a list.
bool setAttributes(const OstrelAttributes* list, Poco::JSON::Object& out)
{
    if (!list)
        return true;
    Poco::JSON::Array::Ptr attributes = new Poco::JSON::Array;
    const bool ok = OstrelSession::ReadOstrelAttr(list, attributes);
    out.set("attributes", attributes);
    return ok;
}

} // namespace

bool OstrelSession::SetAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name,
                                         const std::string& value)
{
    return onAttrSession(server, [&](OstrelSessionHandle* attr) {
        return ATTR_setDefault(attr, scope, name.c_str(), value.c_str(), nullptr) == 0;
    });
}

bool OstrelSession::SetBinaryAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name,
                                               const std::string& yesno)
{
    static const std::set<std::string> yes = {"1", "yes", "YES", "Yes", "true", "TRUE", "True"};
    static const std::set<std::string> no = {"0", "no", "NO", "No", "false", "FALSE", "False"};
    unsigned char flag = 0;
    if (yes.count(yesno))
        flag = 1;
    else if (!no.count(yesno))
        return false;
    return onAttrSession(server, [&](OstrelSessionHandle* attr) {
        std::vector<char> copy(name.begin(), name.end());
        copy.push_back('\0');
        char* names[] = {copy.data()};
        unsigned char values[] = {flag};
        return ATTR_setBinaryDefaults(attr, scope, names, values, 1, nullptr) == 0;
    });
}

std::string OstrelSession::LookupAttributeValue(OstrelSessionHandle* attr, int32_t scope, const std::string& name)
{
    if (!attr)
        return "";
    char** texts = nullptr;
    OstrelAttributeFlag* flags = nullptr;
    int32_t count = 0;
    std::string result;
    if (ATTR_getAttributeValues(attr, scope, name.c_str(), &texts, &flags, &count, nullptr) == 0 && texts && flags) {
        const int32_t chosen = chooseValue(flags, count, [](int32_t) { return true; });
        if (chosen >= 0 && texts[chosen])
            result = texts[chosen];
        if (result.size() >= 2 && result[0] == '"')
            result = result.substr(1, result.size() - 2);
    }
    if (texts) {
        for (int32_t i = 0; i < count; ++i)
            if (texts[i])
                ostrel_free(texts[i]);
        ostrel_free(texts);
    }
    if (flags)
        ostrel_free(flags);
    return result;
}

bool OstrelSession::LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                     const std::string& key, Poco::JSON::Object* out)
{
    if (!server || !attr)
        return false;
    Poco::JSON::Object scratch;
    Poco::JSON::Object& result = out ? *out : scratch;
    const KeyList list(server, attr, scope, key);
    if (!list.ok || !list.keys || !list.names)
        return false;
    for (int32_t i = 0; i < list.count; ++i) {
        const OstrelKey* k = list.keys[i];
        if (!k || !k->values)
            continue;
        const int32_t chosen = chooseValue(k->flags, k->valueCount, [&](int32_t v) { return k->values[v] != nullptr; });
        if (chosen >= 0 && k->name)
            result.set(k->name, std::string(k->values[chosen]->name ? k->values[chosen]->name : ""));
    }
    return true;
}

bool OstrelSession::LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                     const std::string& key, std::map<std::string, ::Value>* out)
{
    Poco::JSON::Object object;
    if (!LookupAttributes(server, attr, scope, key, &object))
        return false;
    if (out)
        for (const auto& member : object)
            (*out)[member.first] = ::Value(Dynamic::Any(member.second.convert<std::string>()));
    return true;
}

std::string OstrelSession::LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                            const std::string& key)
{
    std::map<std::string, ::Value> map;
    if (!LookupAttributes(server, attr, scope, key, &map))
        return "";
    return ::Value(map).to_json();
}

bool OstrelSession::ReadOstrelKeys(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                   const std::string& key, Poco::JSON::Array* out)
{
    if (!server || !attr || !out)
        return false;
    const KeyList list(server, attr, scope, key);
    if (!list.ok)
        return false;
    bool ok = true;
    for (int32_t i = 0; i < list.usable(); ++i) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        if (ReadOstrelKey(list.keys[i], object))
            out->add(object);
        else
            ok = false;
    }
    return ok;
}

bool OstrelSession::ReadOstrelKey(const OstrelKey* key, Poco::JSON::Object* out)
{
    if (!key || !out)
        return false;
    bool ok = true;
    if (key->name)
        out->set("name", std::string(key->name));
    ok = setAttributes(key->attributes, *out) && ok;
    if (key->values) {
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        for (int32_t i = 0; i < key->valueCount; ++i) {
            Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
            if (key->values[i]) {
                Poco::JSON::Object::Ptr value = new Poco::JSON::Object;
                if (ReadOstrelValue(key->values[i], value))
                    entry->set("value", value);
                else
                    ok = false;
            }
            const OstrelAttributeFlag bits = key->flags ? key->flags[i] : 0;
            entry->set("flag", bits);
            entry->set("flagdesc", DescribeAttributeFlags(bits));
            values->add(entry);
        }
        out->set("values", values);
    }
    out->set("type", key->type);
    out->set("typedesc", DescribeAttributeType(key->type));
    return ok;
}

bool OstrelSession::ReadOstrelValue(const OstrelValue* value, Poco::JSON::Object* out)
{
    if (!value || !out)
        return false;
    bool ok = true;
    if (value->name)
        out->set("name", std::string(value->name));
    ok = setAttributes(value->attributes, *out) && ok;
    if (value->subKeys) {
        Poco::JSON::Array::Ptr subkeys = new Poco::JSON::Array;
        for (int32_t i = 0; i < value->subKeyCount; ++i) {
            if (!value->subKeys[i])
                continue;
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
            ok = ReadOstrelKey(value->subKeys[i], object) && ok;
            if (object->size() > 0)
                subkeys->add(object);
        }
        out->set("subkeys", subkeys);
    }
    return ok;
}

bool OstrelSession::ReadOstrelAttr(const OstrelAttributes* list, Poco::JSON::Array* out)
{
    if (!list || !out)
        return false;
    for (int32_t i = 0; i < list->count; ++i) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        if (list->names && list->names[i])
            entry->set("key", std::string(*list->names[i] ? list->names[i] : "? (empty)"));
        if (list->values && list->values[i])
            entry->set("value", std::string(list->values[i]));
        if (list->children && list->children[i]) {
            Poco::JSON::Array::Ptr sub = new Poco::JSON::Array;
            ReadOstrelAttr(list->children[i], sub);
            entry->set("subattrs", sub);
        }
        entry->set("locked", list->locked && list->locked[i] != 0);
        out->add(entry);
    }
    return true;
}

std::string OstrelSession::DescribeAttributeFlags(OstrelAttributeFlag bits)
{
    static const std::pair<OstrelAttributeFlag, const char*> names[] = {
        {OSTREL_ATTR_FLAG_CURRENT, "OSTREL_ATTR_FLAG_CURRENT"},
        {OSTREL_ATTR_FLAG_FACTORY, "OSTREL_ATTR_FLAG_FACTORY"},
        {OSTREL_ATTR_FLAG_NOT_INSTALLED, "OSTREL_ATTR_FLAG_NOT_INSTALLED"},
        {OSTREL_ATTR_FLAG_UNPUBLISHED, "OSTREL_ATTR_FLAG_UNPUBLISHED"},
        {OSTREL_ATTR_FLAG_VALUE_CUSTOM, "OSTREL_ATTR_FLAG_VALUE_CUSTOM"}};
    std::string text;
    for (const auto& name : names)
        if (bits & name.first)
            text += (text.empty() ? "" : ", ") + std::string(name.second);
    return text;
}

std::string OstrelSession::DescribeAttributeType(OstrelAttributeType type)
{
    switch (type) {
    case OSTREL_ATTR_TYPE_STRING:
        return "OSTREL_ATTR_TYPE_STRING";
    case OSTREL_ATTR_TYPE_INTEGER:
        return "OSTREL_ATTR_TYPE_INTEGER";
    case OSTREL_ATTR_TYPE_FLOAT:
        return "OSTREL_ATTR_TYPE_FLOAT";
    default:
        return "";
    }
}

} // namespace kvt_common
