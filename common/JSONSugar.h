// Short forms for the work with POCO JSON objects and dynamic values.
// Nothing here throws, except GetIfObject when copying an object fails.
#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <istream>
#include <string>
#include <type_traits>

namespace kvt_common {
namespace JSONSugar {

namespace detail {
bool ParseObject(const Poco::Dynamic::Var& value, Poco::JSON::Object::Ptr& out);
bool ParseObject(std::istream& in, Poco::JSON::Object::Ptr& out);
}  // namespace detail

// Parses a text held in the value into a JSON object. False (out untouched)
// for anything that is not a text, a text that is empty or begins with a
// letter, a parse error, or a result that is not an object.
template <typename T = Poco::JSON::Object::Ptr>
bool ParseJSON(const Poco::Dynamic::Var& value, T& out)
{
    static_assert(std::is_same<T, Poco::JSON::Object::Ptr>::value,
                  "ParseJSON yields a Poco::JSON::Object::Ptr");
    return detail::ParseObject(value, out);
}

// Reads one JSON object from the stream; false (out untouched) otherwise.
template <typename T = Poco::JSON::Object::Ptr>
bool ParseJSON(std::istream& in, T& out)
{
    static_assert(std::is_same<T, Poco::JSON::Object::Ptr>::value,
                  "ParseJSON yields a Poco::JSON::Object::Ptr");
    return detail::ParseObject(in, out);
}

// Compact JSON text of the value or object; "" when it cannot be written.
std::string condense(const Poco::Dynamic::Var& value);
std::string condense(const Poco::JSON::Object::Ptr& object);

// The value held when it is exactly a T; otherwise "", a null pointer or an
// empty object.
template <typename T>
T Extract(const Poco::Dynamic::Var& value);

template <>
std::string Extract<std::string>(const Poco::Dynamic::Var& value);
template <>
Poco::JSON::Object::Ptr Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value);
template <>
Poco::JSON::Object Extract<Poco::JSON::Object>(const Poco::Dynamic::Var& value);

// Member `key` converted to T (std::string, bool, double, int). False, with
// out untouched, when the member is absent or does not convert (JSON null).
template <typename T>
bool GetValue(const Poco::JSON::Object& object, const std::string& key, T& out)
{
    try
    {
        if (!object.has(key))
            return false;
        T converted = object.get(key).convert<T>();
        out = converted;
        return true;
    }
    catch (...)
    {
        return false;
    }
}

template <typename T>
bool GetValue(const Poco::JSON::Object::Ptr& object, const std::string& key, T& out)
{
    if (object.isNull())
        return false;
    return GetValue<T>(*object, key, out);
}

// Member `key` as an object: true, with the object shared into out (when
// given), only for a member that holds a non-null object; false otherwise,
// out untouched.
bool GetIfObject(const Poco::JSON::Object::Ptr& object, const std::string& key,
                 Poco::JSON::Object::Ptr* out = nullptr);
// On a plain object an absent or null member counts as an empty object:
// true, and out (when given) is emptied; another kind of member gives false.
bool GetIfObject(const Poco::JSON::Object& object, const std::string& key,
                 Poco::JSON::Object* out = nullptr);

// The text as a JSON string literal, quotes included; "" on failure.
std::string formatString(const std::string& text);

}  // namespace JSONSugar
}  // namespace kvt_common
