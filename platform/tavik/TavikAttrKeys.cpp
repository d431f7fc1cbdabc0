// Attribute keys as the caller receives them. Every part is tracked memory;
// ATTR_freeKey releases a key with everything below it.
#include "platform/tavik/TavikAttrStore.h"

#include <cstdlib>

namespace tavik {

namespace {

const char* const kKeyKind = "attrkey";
const char* const kPartKind = "attrkeypart";

osim::Json obj(const osim::JsonArray& a, std::size_t i)
{
    return a->getObject(static_cast<unsigned>(i));
}

// A copy of an attribute list with its texts in the server's encoding.
osim::JsonArray encodeAttributes(const osim::JsonArray& items, osim::Server& srv)
{
    osim::JsonArray out = new Poco::JSON::Array;
    for (std::size_t i = 0; i < items->size(); ++i) {
        osim::Json item = obj(items, i);
        if (!item)
            continue;
        osim::Json copy = new Poco::JSON::Object;
        copy->set("name", srv.outText(member(item, "name")));
        copy->set("value", srv.outText(member(item, "value")));
        if (item->has("locked"))
            copy->set("locked", item->get("locked"));
        if (osim::JsonArray children = item->getArray("children"))
            copy->set("children", encodeAttributes(children, srv));
        out->add(copy);
    }
    return out;
}

OstrelAttributes* attributesOut(const osim::Json& owner, const std::shared_ptr<osim::Server>& srv)
{
    osim::JsonArray items = owner->getArray("attributes");
    return items ? osim::makeAttributes(encodeAttributes(items, *srv), srv) : nullptr;
}

OstrelKey* keyOut(const osim::Json& key, const std::shared_ptr<osim::Server>& srv, const char* kind);

OstrelValue* valueOut(const osim::Json& value, const std::shared_ptr<osim::Server>& srv)
{
    auto* v = osim::allocArray<OstrelValue>(1, kPartKind, srv);
    v->name = osim::allocText(srv->outText(member(value, "name")), srv);
    v->attributes = attributesOut(value, srv);
    v->subKeys = nullptr;
    v->subKeyCount = 0;
    if (osim::JsonArray subkeys = value->getArray("subkeys")) {
        v->subKeyCount = static_cast<int32_t>(subkeys->size());
        v->subKeys = osim::allocArray<OstrelKey*>(subkeys->size(), kPartKind, srv);
        for (std::size_t i = 0; i < subkeys->size(); ++i)
            v->subKeys[i] = keyOut(obj(subkeys, i), srv, kPartKind);
    }
    return v;
}

OstrelKey* keyOut(const osim::Json& key, const std::shared_ptr<osim::Server>& srv, const char* kind)
{
    auto* k = osim::allocArray<OstrelKey>(1, kind, srv);
    k->name = osim::allocText(srv->outText(member(key, "name")), srv);
    k->attributes = attributesOut(key, srv);
    k->type = key->has("type") ? key->getValue<int32_t>("type") : OSTREL_ATTR_TYPE_STRING;
    osim::JsonArray values = key->getArray("values");
    std::size_t n = values ? values->size() : 0;
    k->valueCount = static_cast<int32_t>(n);
    k->flags = osim::allocArray<OstrelAttributeFlag>(n, kPartKind, srv);
    k->values = osim::allocArray<OstrelValue*>(n, kPartKind, srv);
    for (std::size_t i = 0; i < n; ++i) {
        osim::Json value = obj(values, i);
        k->flags[i] = value && value->has("flags") ? value->getValue<int32_t>("flags") : 0;
        k->values[i] = value ? valueOut(value, srv) : nullptr;
    }
    return k;
}

void release(void* block, const char* kind)
{
    if (block)
        osim::releaseBlock(block, {kind}, "ATTR_freeKey");
}

void releaseAttributes(OstrelAttributes* list)
{
    if (list)
        osim::releaseAttributes(list, "ATTR_freeKey");
}

// Everything below a key; the key itself is the caller's to end.
void releaseParts(OstrelKey* k)
{
    release(k->name, kTextKind);
    releaseAttributes(k->attributes);
    for (int32_t i = 0; i < k->valueCount; ++i) {
        OstrelValue* v = k->values[i];
        if (!v)
            continue;
        release(v->name, kTextKind);
        releaseAttributes(v->attributes);
        for (int32_t j = 0; j < v->subKeyCount; ++j) {
            if (v->subKeys[j])
                releaseParts(v->subKeys[j]);
            release(v->subKeys[j], kPartKind);
        }
        release(v->subKeys, kPartKind);
        release(v, kPartKind);
    }
    release(k->flags, kPartKind);
    release(k->values, kPartKind);
}

} // namespace

osim::JsonArray scopeKeys(const osim::Json& serverDoc, int32_t scope)
{
    osim::Json attributes = serverDoc->getObject("attributes");
    osim::Json keys = attributes ? attributes->getObject("keys") : nullptr;
    return keys ? keys->getArray(std::to_string(scope)) : nullptr;
}

osim::Json findKey(const osim::Json& serverDoc, int32_t scope, const std::string& name)
{
    osim::JsonArray keys = scopeKeys(serverDoc, scope);
    for (std::size_t i = 0; keys && i < keys->size(); ++i) {
        osim::Json key = obj(keys, i);
        if (key && member(key, "name") == name)
            return key;
    }
    return nullptr;
}

int chosenValue(const osim::Json& key)
{
    osim::JsonArray values = key ? key->getArray("values") : nullptr;
    int factory = -1;
    for (std::size_t i = 0; values && i < values->size(); ++i) {
        osim::Json value = obj(values, i);
        int flags = value && value->has("flags") ? value->getValue<int>("flags") : 0;
        if (flags & OSTREL_ATTR_FLAG_CURRENT)
            return static_cast<int>(i);
        if (flags & OSTREL_ATTR_FLAG_FACTORY)
            factory = static_cast<int>(i);
    }
    return factory;
}

OstrelKey* makeKey(const osim::Json& key, const std::shared_ptr<osim::Server>& srv)
{
    return keyOut(key, srv, kKeyKind);
}

bool freeKey(OstrelKey* key)
{
    // A key that is not live is journalled as a bad release and left alone.
    if (!osim::untrackBlock(key, {kKeyKind}, "ATTR_freeKey"))
        return false;
    releaseParts(key);
    std::free(key);
    return true;
}

} // namespace tavik
