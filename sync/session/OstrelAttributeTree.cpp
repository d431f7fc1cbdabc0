// The attribute tree: comparison, its JSON forms and accounting aliases.
#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace kvt_common {

namespace {

const char kBOM[] = "\xEF\xBB\xBF";

Poco::JSON::Object::Ptr objectOf(const Poco::Dynamic::Var& value)
{
    if (value.type() != typeid(Poco::JSON::Object::Ptr))
        return nullptr;
    return value.extract<Poco::JSON::Object::Ptr>();
}

std::string textOf(const Poco::JSON::Object& object, const std::string& name)
{
    try {
        const Poco::Dynamic::Var v = object.get(name);
        return v.isEmpty() ? std::string() : v.convert<std::string>();
    } catch (...) {
        return "";
    }
}

bool flagOf(const Poco::JSON::Object& object, const std::string& name)
{
    try {
        const Poco::Dynamic::Var v = object.get(name);
        return v.isEmpty() ? false : v.convert<bool>();
    } catch (...) {
        return false;
    }
}

void readObject(const Poco::JSON::Object& object, OstrelSession::OstrelAttrs& out)
{
    for (const auto& member : object) {
        const Poco::JSON::Object::Ptr entry = objectOf(member.second);
        if (!entry)
            continue;
        OstrelSession::OstrelAttrsPtr nested;
        const Poco::JSON::Object::Ptr attrs = objectOf(entry->get("attrs"));
        if (attrs && attrs->size() > 0) {
            nested = new OstrelSession::OstrelAttrs;
            readObject(*attrs, *nested);
        }
        out[member.first] = OstrelSession::OstrelAttr(textOf(*entry, "value"), flagOf(*entry, "locked"), nested);
    }
}

void readValueMap(const std::map<std::string, ::Value>& map, OstrelSession::OstrelAttrs& out)
{
    for (const auto& member : map) {
        const std::map<std::string, ::Value> entry = member.second.to_h();
        OstrelSession::OstrelAttr attr;
        auto it = entry.find("value");
        if (it != entry.end())
            attr.value = it->second.to_s();
        it = entry.find("locked");
        attr.locked = it != entry.end() && it->second.to_b();
        it = entry.find("attrs");
        if (it != entry.end() && it->second.type() == typeid(std::map<std::string, ::Value>)) {
            const std::map<std::string, ::Value> attrs = it->second.to_h();
            if (!attrs.empty()) {
                attr.nested = new OstrelSession::OstrelAttrs;
                readValueMap(attrs, *attr.nested);
            }
        }
        out[member.first] = attr;
    }
}

} // namespace

std::string OstrelSession::CleanValue(const std::string& value)
{
    std::string text = value.compare(0, 3, kBOM) == 0 ? value.substr(3) : value;
    for (char& c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != 0x08 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D)
            c = ' ';
    }
    return text;
}

bool OstrelSession::CompareAttributes(const OstrelAttrs& first, const OstrelAttrs& second)
{
    if (second.empty())
        return first.empty();
    bool equal = first.size() == second.size();
    for (const auto& entry : second) {
        const auto it = first.find(entry.first);
        if (it == first.end() || it->second.value != entry.second.value ||
            it->second.nested.isNull() != entry.second.nested.isNull()) {
            equal = false;
            continue;
        }
        if (entry.second.nested && !CompareAttributes(*it->second.nested, *entry.second.nested))
            equal = false;
    }
    return equal;
}

Poco::Dynamic::Var OstrelSession::ConvertAttributesToDynamicJSONATTRS(const OstrelAttrs& attrs)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& entry : attrs) {
        Poco::JSON::Object::Ptr member = new Poco::JSON::Object;
        member->set("value", entry.second.value);
        if (entry.second.nested)
            member->set("attrs", ConvertAttributesToDynamicJSONATTRS(*entry.second.nested));
        member->set("locked", entry.second.locked);
        object->set(entry.first, member);
    }
    return object;
}

Poco::Dynamic::Var OstrelSession::ConvertAttributesToDynamicJSONATTRSString(const OstrelAttrs& attrs)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(ConvertAttributesToDynamicJSONATTRS(attrs), out, 0, -1);
    return out.str();
}

bool OstrelSession::ConvertDynamicJSONATTRStoAttributes(Poco::Dynamic::Var json, OstrelAttrs* out)
{
    const Poco::JSON::Object::Ptr object = objectOf(json);
    if (!object)
        return false;
    OstrelAttrs scratch;
    readObject(*object, out ? *out : scratch);
    return true;
}

bool OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(Poco::Dynamic::Var json, OstrelAttrs* out)
{
    try {
        if (json.isEmpty())
            return false;
        if (json.type() == typeid(std::string)) {
            Poco::JSON::Parser parser;
            json = parser.parse(json.extract<std::string>());
        }
        if (json.isEmpty())
            return false;
        return ConvertDynamicJSONATTRStoAttributes(json, out);
    } catch (...) {
        return false;
    }
}

::Value OstrelSession::ConvertAttributesToJSONATTRS(const OstrelAttrs& attrs)
{
    std::map<std::string, ::Value> object;
    for (const auto& entry : attrs) {
        std::map<std::string, ::Value> member;
        member["value"] = ::Value(Dynamic::Any(entry.second.value));
        if (entry.second.nested)
            member["attrs"] = ConvertAttributesToJSONATTRS(*entry.second.nested);
        member["locked"] = ::Value(Dynamic::Any(entry.second.locked));
        object[entry.first] = ::Value(member);
    }
    return ::Value(object);
}

bool OstrelSession::ConvertJSONATTRStoAttributes(const ::Value& json, OstrelAttrs* out)
{
    OstrelAttrs scratch;
    if (json.type() == typeid(std::map<std::string, ::Value>))
        readValueMap(json.to_h(), out ? *out : scratch);
    return true;
}

Poco::Dynamic::Var OstrelSession::ConvertAttributesToCompactDynamicJSON(const OstrelAttrs& attrs)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& entry : attrs) {
        const std::string cleaned = CleanValue(entry.second.value);
        if (!entry.second.nested) {
            object->set(entry.first, cleaned);
            continue;
        }
        Poco::JSON::Object::Ptr nested = objectOf(ConvertAttributesToCompactDynamicJSON(*entry.second.nested));
        if (!entry.second.value.empty())
            nested->set("$$", cleaned);
        object->set(entry.first, nested);
    }
    return object;
}

Poco::Dynamic::Var OstrelSession::ConvertJSONToDynamicJSON(const std::map<std::string, ::Value>& json)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    for (const auto& entry : json) {
        if (entry.second.type() == typeid(std::map<std::string, ::Value>))
            object->set(entry.first, ConvertJSONToDynamicJSON(entry.second.to_h()));
        else
            object->set(entry.first, entry.second.to_s());
    }
    return object;
}

void OstrelSession::AddAliasAttributes(const std::string& label, OstrelAttrs* attrs)
{
    static const char* const aliases[][2] = {{"status", "Status"},
                                             {"title", "Title"},
                                             {"num pages", "NumPages"},
                                             {"copies printed", "NumCopies"},
                                             {"username", "Username"}};
    OstrelAttrs scratch;
    OstrelAttrs& tree = attrs ? *attrs : scratch;
    for (const auto& alias : aliases) {
        const auto it = tree.find(alias[0]);
        if (it != tree.end())
            tree[alias[1]] = it->second;
    }
    if (tree.find("NumCopies") == tree.end())
        Ombrix::AppLogger().warning(label + ": NumCopies not found in accounting log");
}

} // namespace kvt_common
