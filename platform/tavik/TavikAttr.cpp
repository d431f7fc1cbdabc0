// Attribute defaults and keys by scope (server.json "attributes").
#include "platform/tavik/TavikAttrStore.h"
#include "platform/ostrelsim/OstrelSimCall.h"
#include "platform/tavik/internal/SimLists.h"

using osim::onSession;
using Sub = osim::SubSession;

namespace {

const char* const kFamily = "ATTR";

bool storedDefault(const osim::Json& doc, int32_t scope, const std::string& name, std::string& out)
{
    osim::Json attributes = doc->getObject("attributes");
    osim::Json defaults = attributes ? attributes->getObject("defaults") : nullptr;
    osim::Json inScope = defaults ? defaults->getObject(std::to_string(scope)) : nullptr;
    if (inScope && inScope->has(name)) {
        out = tavik::member(inScope, name);
        return true;
    }
    osim::Json key = tavik::findKey(doc, scope, name);
    int chosen = tavik::chosenValue(key);
    if (chosen < 0)
        return false;
    out = tavik::member(key->getArray("values")->getObject(static_cast<unsigned>(chosen)), "name");
    return true;
}

// Stores a default in the document; a key of that name that lists values
// must list this one, which becomes its current value.
OstrelStatus storeDefault(osim::Json& doc, int32_t scope, const std::string& name, const std::string& value)
{
    if (name.empty())
        return OSTREL_E_ARGUMENT;
    osim::Json key = tavik::findKey(doc, scope, name);
    osim::JsonArray values = key ? key->getArray("values") : nullptr;
    if (values && values->size() > 0) {
        int found = -1;
        for (std::size_t i = 0; i < values->size(); ++i)
            if (tavik::member(values->getObject(static_cast<unsigned>(i)), "name") == value)
                found = static_cast<int>(i);
        if (found < 0)
            return OSTREL_E_ARGUMENT;
        for (std::size_t i = 0; i < values->size(); ++i) {
            osim::Json v = values->getObject(static_cast<unsigned>(i));
            int flags = v->has("flags") ? v->getValue<int>("flags") : 0;
            flags &= ~OSTREL_ATTR_FLAG_CURRENT;
            if (static_cast<int>(i) == found)
                flags |= OSTREL_ATTR_FLAG_CURRENT;
            v->set("flags", flags);
        }
    }
    osim::Json defaults = simfw::objectMember(simfw::objectMember(doc, "attributes"), "defaults");
    simfw::objectMember(defaults, std::to_string(scope).c_str())->set(name, value);
    return 0;
}

} // namespace

extern "C" {

OstrelStatus ATTR_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void*)
{
    return osim::openSession(server, session, kFamily, "ATTR_openSession");
}

OstrelStatus ATTR_closeSession(OstrelSessionHandle* session, void*)
{
    return osim::closeSession(session, kFamily, "ATTR_closeSession");
}

OstrelStatus ATTR_getDefault(OstrelSessionHandle* session, int32_t scope, const char* name, char** value, void*)
{
    return onSession(session, kFamily, "ATTR_getDefault", [&](Sub& sub, osim::Call& call) {
        if (!name || !value)
            return int(OSTREL_E_ARGUMENT);
        *value = nullptr;
        std::string attr = tavik::fromServerText(*sub.server, name), text;
        call.arg("scope", std::int64_t(scope)).arg("name", attr);
        if (!storedDefault(sub.server->read("server.json"), scope, attr, text))
            return int(OSTREL_E_NOT_FOUND);
        *value = osim::allocText(sub.server->outText(text), sub.server);
        return 0;
    });
}

OstrelStatus ATTR_getMultipleDefaults(OstrelSessionHandle* session, int32_t scope, char** names, char*** values,
                                      int32_t nameCount, int32_t* valueCount, void*)
{
    return onSession(session, kFamily, "ATTR_getMultipleDefaults", [&](Sub& sub, osim::Call& call) {
        if (!values || !valueCount || nameCount < 0 || (!names && nameCount > 0))
            return int(OSTREL_E_ARGUMENT);
        call.arg("scope", std::int64_t(scope)).arg("count", std::int64_t(nameCount));
        osim::Json doc = sub.server->read("server.json");
        // A name without a default gets an empty text: a list holds no gaps.
        std::vector<std::string> texts;
        for (int32_t i = 0; i < nameCount; ++i) {
            std::string text;
            storedDefault(doc, scope, tavik::fromServerText(*sub.server, names[i]), text);
            texts.push_back(sub.server->outText(text));
        }
        *values = tavik::listOut(texts, valueCount, sub.server);
        return 0;
    });
}

OstrelStatus ATTR_setDefault(OstrelSessionHandle* session, int32_t scope, const char* name, const char* value,
                             void*)
{
    return onSession(session, kFamily, "ATTR_setDefault", [&](Sub& sub, osim::Call& call) {
        if (!name || !value)
            return int(OSTREL_E_ARGUMENT);
        std::string attr = tavik::fromServerText(*sub.server, name);
        std::string text = tavik::fromServerText(*sub.server, value);
        call.arg("scope", std::int64_t(scope)).arg("name", attr).arg("value", text);
        OstrelStatus status = 0;
        sub.server->update("server.json", [&](osim::Json& doc) {
            status = storeDefault(doc, scope, attr, text);
            return status == 0;
        });
        return int(status);
    });
}

OstrelStatus ATTR_setBinaryDefaults(OstrelSessionHandle* session, int32_t scope, char** names,
                                    unsigned char* values, int32_t count, void*)
{
    return onSession(session, kFamily, "ATTR_setBinaryDefaults", [&](Sub& sub, osim::Call& call) {
        if (count < 0 || (count > 0 && (!names || !values)))
            return int(OSTREL_E_ARGUMENT);
        std::vector<std::pair<std::string, std::string>> stored;
        osim::Json journalled = new Poco::JSON::Object;
        for (int32_t i = 0; i < count; ++i) {
            stored.emplace_back(tavik::fromServerText(*sub.server, names[i]), values[i] ? "yes" : "no");
            journalled->set(stored.back().first, stored.back().second);
        }
        call.arg("scope", std::int64_t(scope)).arg("defaults", journalled);
        OstrelStatus status = 0;
        sub.server->update("server.json", [&](osim::Json& doc) {
            for (std::size_t i = 0; i < stored.size() && status == 0; ++i)
                status = storeDefault(doc, scope, stored[i].first, stored[i].second);
            return status == 0; // all or nothing
        });
        return int(status);
    });
}

OstrelStatus ATTR_getAttributeKey(OstrelSessionHandle* session, int32_t scope, const char* keyName, OstrelKey** key,
                                  int32_t, void*)
{
    return onSession(session, kFamily, "ATTR_getAttributeKey", [&](Sub& sub, osim::Call& call) {
        if (!keyName || !key)
            return int(OSTREL_E_ARGUMENT);
        *key = nullptr;
        std::string name = tavik::fromServerText(*sub.server, keyName);
        call.arg("scope", std::int64_t(scope)).arg("key", name);
        osim::Json found = tavik::findKey(sub.server->read("server.json"), scope, name);
        if (!found)
            return int(OSTREL_E_NOT_FOUND);
        *key = tavik::makeKey(found, sub.server);
        return 0;
    });
}

} // extern "C"

namespace {

// The keys a listing call covers: all of the scope, or the one named.
bool selectKeys(Sub& sub, osim::Call& call, int32_t scope, const char* keyName, std::vector<osim::Json>& out)
{
    osim::Json doc = sub.server->read("server.json");
    std::string name = tavik::fromServerText(*sub.server, keyName);
    call.arg("scope", std::int64_t(scope)).arg("key", name);
    if (!name.empty()) {
        osim::Json key = tavik::findKey(doc, scope, name);
        if (key)
            out.push_back(key);
        return key != nullptr;
    }
    osim::JsonArray keys = tavik::scopeKeys(doc, scope);
    for (std::size_t i = 0; keys && i < keys->size(); ++i)
        if (osim::Json key = keys->getObject(static_cast<unsigned>(i)))
            out.push_back(key);
    return true;
}

std::vector<std::string> keyNames(Sub& sub, const std::vector<osim::Json>& keys, const char* member)
{
    std::vector<std::string> names;
    for (const auto& key : keys) {
        std::string text = tavik::member(key, member);
        names.push_back(sub.server->outText(text.empty() ? tavik::member(key, "name") : text));
    }
    return names;
}

} // namespace

extern "C" {

OstrelStatus ATTR_getAttributeKeys(OstrelSessionHandle* session, int32_t scope, const char* keyName,
                                   char*** keyNamesOut, char*** displayNames, OstrelAttributeType** types,
                                   int32_t* count, void*)
{
    return onSession(session, kFamily, "ATTR_getAttributeKeys", [&](Sub& sub, osim::Call& call) {
        if (!keyNamesOut || !count)
            return int(OSTREL_E_ARGUMENT);
        std::vector<osim::Json> keys;
        if (!selectKeys(sub, call, scope, keyName, keys))
            return int(OSTREL_E_NOT_FOUND);
        *keyNamesOut = tavik::listOut(keyNames(sub, keys, "name"), count, sub.server);
        if (displayNames) {
            int32_t n = 0;
            *displayNames = tavik::listOut(keyNames(sub, keys, "displayName"), &n, sub.server);
        }
        if (types) {
            *types = nullptr;
            if (!keys.empty())
                *types = osim::allocArray<OstrelAttributeType>(keys.size(), tavik::kArrayKind, sub.server);
            for (std::size_t i = 0; i < keys.size(); ++i)
                (*types)[i] = keys[i]->optValue<int32_t>("type", OSTREL_ATTR_TYPE_STRING);
        }
        return 0;
    });
}

OstrelStatus ATTR_getAttributeKeysEx(OstrelSessionHandle* session, int32_t scope, const char* keyName,
                                     OstrelKey*** keys, char*** keyNamesOut, int32_t* count, void*)
{
    return onSession(session, kFamily, "ATTR_getAttributeKeysEx", [&](Sub& sub, osim::Call& call) {
        if (!keys || !keyNamesOut || !count)
            return int(OSTREL_E_ARGUMENT);
        std::vector<osim::Json> found;
        if (!selectKeys(sub, call, scope, keyName, found))
            return int(OSTREL_E_NOT_FOUND);
        *keyNamesOut = tavik::listOut(keyNames(sub, found, "name"), count, sub.server);
        *keys = nullptr;
        if (!found.empty())
            *keys = osim::allocArray<OstrelKey*>(found.size(), tavik::kArrayKind, sub.server);
        for (std::size_t i = 0; i < found.size(); ++i)
            (*keys)[i] = tavik::makeKey(found[i], sub.server);
        return 0;
    });
}

OstrelStatus ATTR_getAttributeValues(OstrelSessionHandle* session, int32_t scope, const char* name,
                                     char*** values, OstrelAttributeFlag** flags, int32_t* count, void*)
{
    return onSession(session, kFamily, "ATTR_getAttributeValues", [&](Sub& sub, osim::Call& call) {
        if (!name || !values || !flags || !count)
            return int(OSTREL_E_ARGUMENT);
        *values = nullptr;
        *flags = nullptr;
        *count = 0;
        std::string attr = tavik::fromServerText(*sub.server, name);
        call.arg("scope", std::int64_t(scope)).arg("name", attr);
        osim::Json key = tavik::findKey(sub.server->read("server.json"), scope, attr);
        if (!key)
            return int(OSTREL_E_NOT_FOUND);
        osim::JsonArray list = key->getArray("values");
        std::size_t n = list ? list->size() : 0;
        if (n > 0) {
            *values = osim::allocArray<char*>(n, tavik::kArrayKind, sub.server);
            *flags = osim::allocArray<OstrelAttributeFlag>(n, tavik::kArrayKind, sub.server);
        }
        for (std::size_t i = 0; i < n; ++i) {
            osim::Json v = list->getObject(static_cast<unsigned>(i));
            (*values)[i] = osim::allocText(sub.server->outText(tavik::member(v, "name")), sub.server);
            (*flags)[i] = v ? v->optValue<int32_t>("flags", 0) : 0;
        }
        *count = static_cast<int32_t>(n);
        return 0;
    });
}

OstrelStatus ATTR_freeKey(OstrelServerHandle*, OstrelKey* key, void*)
{
    if (!key)
        return OSTREL_E_ARGUMENT;
    return tavik::freeKey(key) ? 0 : OSTREL_E_ARGUMENT;
}

OstrelStatus ATTR_getScopeEvents(OstrelServerHandle* server, OstrelScopeEventCallback callback, void* user,
                                 OstrelNotificationBlock* registration)
{
    return osim::registerEvents(server, kFamily, "ATTR_getScopeEvents", callback != nullptr, registration,
                                [callback, user](const std::shared_ptr<osim::Server>& srv, const osim::Json& event) {
                                    std::string name = srv->outText(tavik::member(event, "name"));
                                    std::string value = srv->outText(tavik::member(event, "value"));
                                    OstrelScopeEvent record{};
                                    record.scope = event->optValue<int32_t>("scope", 0);
                                    record.name = const_cast<char*>(name.c_str());
                                    record.value = const_cast<char*>(value.c_str());
                                    callback(&record, user);
                                });
}

} // extern "C"
