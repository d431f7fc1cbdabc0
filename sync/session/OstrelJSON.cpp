// JSON members used by the engine on dynamic values.
#include "sync/session/OstrelSession.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace kvt_common {

namespace {

// The top-level value of a text held in the value; empty for anything else or a parse error.
Poco::Dynamic::Var parseText(const Poco::Dynamic::Var& value)
{
    try {
        if (value.type() != typeid(std::string))
            return {};
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        return parser.parse(value.extract<std::string>());
    } catch (...) {
        return {};
    }
}

} // namespace

template <>
std::string OstrelSession::Extract<std::string>(const Poco::Dynamic::Var& value)
{
    try {
        if (value.type() == typeid(std::string))
            return value.extract<std::string>();
    } catch (...) {
    }
    return "";
}

template <>
Poco::JSON::Object::Ptr OstrelSession::Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value)
{
    try {
        if (value.type() == typeid(Poco::JSON::Object::Ptr))
            return value.extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
    }
    return nullptr;
}

template <>
bool OstrelSession::ParseJSON<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value, Poco::JSON::Object::Ptr& out)
{
    Poco::JSON::Object::Ptr object = Extract<Poco::JSON::Object::Ptr>(parseText(value));
    if (!object)
        return false;
    out = object;
    return true;
}

template <>
bool OstrelSession::ParseJSON<Poco::JSON::Array::Ptr>(const Poco::Dynamic::Var& value, Poco::JSON::Array::Ptr& out)
{
    try {
        const Poco::Dynamic::Var top = parseText(value);
        if (top.type() != typeid(Poco::JSON::Array::Ptr))
            return false;
        Poco::JSON::Array::Ptr array = top.extract<Poco::JSON::Array::Ptr>();
        if (!array)
            return false;
        out = array;
        return true;
    } catch (...) {
        return false;
    }
}

template <>
bool OstrelSession::GetValue<std::string>(const Poco::JSON::Object& object, const std::string& key,
                                          std::string& out)
{
    try {
        if (!object.has(key))
            return false;
        const Poco::Dynamic::Var v = object.get(key);
        if (v.isEmpty())
            return false;
        out = v.convert<std::string>();
        return true;
    } catch (...) {
        return false;
    }
}

bool OstrelSession::ToJSON(const Poco::Dynamic::Var& value, std::string& out)
{
    try {
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(value, text);
        out = text.str();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kvt_common
