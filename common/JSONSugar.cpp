#include "common/JSONSugar.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <memory>
#include <sstream>

namespace kvt_common {
namespace JSONSugar {

namespace {

// Keeps the result only when it is an object; out is left alone otherwise.
bool TakeObject(const Poco::Dynamic::Var& result, Poco::JSON::Object::Ptr& out)
{
    if (result.type() != typeid(Poco::JSON::Object::Ptr))
        return false;
    out = result.extract<Poco::JSON::Object::Ptr>();
    return true;
}

// Parses with the thread's parser: making a parser costs more than a short
// parse. It is cleared after use (a kept result would keep its object
// alive), and one that failed is dropped with whatever state it was left in.
template <typename Input>
Poco::Dynamic::Var ParseWithThreadParser(Input& input)
{
    thread_local std::unique_ptr<Poco::JSON::Parser> kept;
    std::unique_ptr<Poco::JSON::Parser> parser = std::move(kept);
    if (!parser)
        parser.reset(new Poco::JSON::Parser(new Poco::JSON::ParseHandler));
    Poco::Dynamic::Var result = parser->parse(input);
    parser->reset();
    kept = std::move(parser);
    return result;
}

// Holds exactly a T: extract() without conversion, or nothing.
template <typename T>
bool Holds(const Poco::Dynamic::Var& value)
{
    return !value.isEmpty() && value.type() == typeid(T);
}

}  // namespace

namespace detail {

bool ParseObject(const Poco::Dynamic::Var& value, Poco::JSON::Object::Ptr& out)
{
    try
    {
        if (!Holds<std::string>(value))
            return false;
        const std::string& text = value.extract<std::string>();
        if (text.empty())
            return false;
        const char first = text[0];
        if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))
            return false;
        return TakeObject(ParseWithThreadParser(text), out);
    }
    catch (...)
    {
        return false;
    }
}

bool ParseObject(std::istream& in, Poco::JSON::Object::Ptr& out)
{
    try
    {
        return TakeObject(ParseWithThreadParser(in), out);
    }
    catch (...)
    {
        return false;
    }
}

}  // namespace detail

std::string condense(const Poco::Dynamic::Var& value)
{
    try
    {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out, 0, -1);
        return out.str();
    }
    catch (...)
    {
        return "";
    }
}

std::string condense(const Poco::JSON::Object::Ptr& object)
{
    if (object.isNull())
        return "";
    return condense(Poco::Dynamic::Var(object));
}

template <>
std::string Extract<std::string>(const Poco::Dynamic::Var& value)
{
    if (!Holds<std::string>(value))
        return "";
    return value.extract<std::string>();
}

template <>
Poco::JSON::Object::Ptr Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value)
{
    if (!Holds<Poco::JSON::Object::Ptr>(value))
        return Poco::JSON::Object::Ptr();
    return value.extract<Poco::JSON::Object::Ptr>();
}

template <>
Poco::JSON::Object Extract<Poco::JSON::Object>(const Poco::Dynamic::Var& value)
{
    if (!Holds<Poco::JSON::Object>(value))
        return Poco::JSON::Object();
    return value.extract<Poco::JSON::Object>();
}

bool GetIfObject(const Poco::JSON::Object::Ptr& object, const std::string& key,
                 Poco::JSON::Object::Ptr* out)
{
    // Only a member that is a non-null object succeeds; an absent, null or
    // differently typed member must not leave an earlier object looking valid.
    if (object.isNull() || !object->has(key))
        return false;
    const Poco::Dynamic::Var& member = object->get(key);
    Poco::JSON::Object::Ptr found;
    if (Holds<Poco::JSON::Object::Ptr>(member))
        found = member.extract<Poco::JSON::Object::Ptr>();
    else if (Holds<Poco::JSON::Object>(member))
        found = new Poco::JSON::Object(member.extract<Poco::JSON::Object>());
    if (found.isNull())
        return false;
    if (out)
        *out = found;
    return true;
}

bool GetIfObject(const Poco::JSON::Object& object, const std::string& key,
                 Poco::JSON::Object* out)
{
    const Poco::Dynamic::Var member = object.has(key) ? object.get(key) : Poco::Dynamic::Var();
    Poco::JSON::Object found;
    bool result = false;
    if (member.isEmpty())
    {
        result = true;
    }
    else if (member.type() == typeid(Poco::JSON::Object::Ptr))
    {
        const Poco::JSON::Object::Ptr& held = member.extract<Poco::JSON::Object::Ptr>();
        if (!held.isNull())
        {
            found = *held;
            result = true;
        }
    }
    else if (member.type() == typeid(Poco::JSON::Object))
    {
        found = member.extract<Poco::JSON::Object>();
        result = true;
    }
    if (result && out)
        *out = found;
    return result;
}

std::string formatString(const std::string& text)
{
    try
    {
        std::ostringstream out;
        Poco::JSON::Stringifier::formatString(text, out);
        return out.str();
    }
    catch (...)
    {
        return "";
    }
}

}  // namespace JSONSugar
}  // namespace kvt_common
