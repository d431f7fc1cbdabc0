#include "common/Value.h"

#include "common/JSONParser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

bool Value::s_followRubyBooleanEvaluationRules = false;

using ValueArray = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

enum class Kind { Null, Bool, Int, Long, Double, Text, Array, Map };

struct ValueAccess
{
    static Kind kind(const Value& value)
    {
        const std::type_info& type = value.m_value.type();
        if (type == typeid(bool))
            return Kind::Bool;
        if (type == typeid(int))
            return Kind::Int;
        if (type == typeid(long long))
            return Kind::Long;
        if (type == typeid(double))
            return Kind::Double;
        if (type == typeid(std::string))
            return Kind::Text;
        if (type == typeid(ValueArray))
            return Kind::Array;
        if (type == typeid(ValueMap))
            return Kind::Map;
        return Kind::Null;
    }

    // Only after kind() has confirmed the type.
    template <typename T>
    static const T& get(const Value& value)
    {
        return *Dynamic::AnyCast<T>(&value.m_value);
    }
};

namespace {

template <typename T>
const T& as(const Value& value)
{
    return ValueAccess::get<T>(value);
}

template <typename T>
void appendInteger(T number, std::string& out)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// The default output stream form: six significant digits.
void appendStreamDouble(double number, std::string& out)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << number;
    out += stream.str();
}

// Shortest text that reads back as the same double; JSON has no NaN or
// infinity, so those become null.
void appendJsonDouble(double number, std::string& out)
{
    if (!std::isfinite(number))
    {
        out += "null";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    const std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") != std::string::npos)
    {
        out += text;
        return;
    }
    // The reader takes a number without a fraction or exponent for an integer,
    // so a whole decimal ("-0", "200") gets a power of ten to stay a decimal:
    // its last digit moves behind the point ("-0.0e1", "20.0e1"). Longer digit
    // runs than an integer holds are written in exponent form instead.
    const std::string::size_type sign = text[0] == '-' ? 1 : 0;
    const std::string digits = text.substr(sign);
    if (digits.size() > 18)
    {
        const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
        out.append(buffer, scientific.ptr);
        return;
    }
    out += text.substr(0, sign);
    out += digits.size() == 1 ? "0" : digits.substr(0, digits.size() - 1);
    out += '.';
    out += digits.back();
    out += "e1";
}

void appendJsonText(const std::string& text, std::string& out)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text)
    {
        const unsigned char byte = static_cast<unsigned char>(ch);
        switch (ch)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20)
            {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            }
            else
            {
                out += ch;
            }
        }
    }
    out += '"';
}

// One writer for both text forms: compact JSON, or the Ruby-like form
// (nil, bare texts, "name => value", ", " between elements).
void write(const Value& value, bool json, std::string& out)
{
    switch (ValueAccess::kind(value))
    {
    case Kind::Null:
        out += json ? "null" : "nil";
        break;
    case Kind::Bool:
        out += as<bool>(value) ? "true" : "false";
        break;
    case Kind::Int:
        appendInteger(as<int>(value), out);
        break;
    case Kind::Long:
        appendInteger(as<long long>(value), out);
        break;
    case Kind::Double:
        if (json)
            appendJsonDouble(as<double>(value), out);
        else
            appendStreamDouble(as<double>(value), out);
        break;
    case Kind::Text:
        if (json)
            appendJsonText(as<std::string>(value), out);
        else
            out += as<std::string>(value);
        break;
    case Kind::Array:
    {
        const char* separator = json ? "," : ", ";
        out += '[';
        bool first = true;
        for (const Value& element : as<ValueArray>(value))
        {
            if (!first)
                out += separator;
            first = false;
            write(element, json, out);
        }
        out += ']';
        break;
    }
    case Kind::Map:
    {
        const char* separator = json ? "," : ", ";
        out += '{';
        bool first = true;
        for (const auto& member : as<ValueMap>(value))
        {
            if (!first)
                out += separator;
            first = false;
            if (json)
            {
                appendJsonText(member.first, out);
                out += ':';
            }
            else
            {
                out += member.first;
                out += " => ";
            }
            write(member.second, json, out);
        }
        out += '}';
        break;
    }
    }
}

// Standard stream extraction: leading blanks skipped, longest number taken,
// 0 when the text does not begin with one.
template <typename T>
T readNumber(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T number = 0;
    in >> number;
    return number;
}

// Truncation toward zero, kept inside the target range (NaN gives 0).
template <typename T>
T fromDouble(double number)
{
    if constexpr (std::is_floating_point<T>::value)
    {
        return static_cast<T>(number);
    }
    else
    {
        if (std::isnan(number))
            return 0;
        if (number >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        if (number <= static_cast<double>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        return static_cast<T>(number);
    }
}

template <typename T>
T toNumber(const Value& value)
{
    switch (ValueAccess::kind(value))
    {
    case Kind::Bool: return as<bool>(value) ? 1 : 0;
    case Kind::Int: return static_cast<T>(as<int>(value));
    case Kind::Long: return static_cast<T>(as<long long>(value));
    case Kind::Double: return fromDouble<T>(as<double>(value));
    case Kind::Text: return readNumber<T>(as<std::string>(value));
    default: return 0;
    }
}

}  // namespace

Value::Value(const std::map<std::string, Value>& map) : m_value(map) {}

Value::Value(const char* text)
{
    if (text)
        m_value = Dynamic::Any(std::string(text));
}

std::string Value::to_s() const
{
    std::string out;
    write(*this, false, out);
    return out;
}

std::string Value::to_json() const
{
    std::string out;
    write(*this, true, out);
    return out;
}

bool Value::to_b() const
{
    const Kind kind = ValueAccess::kind(*this);
    if (kind == Kind::Null)
        return false;
    if (kind == Kind::Bool)
        return as<bool>(*this);
    if (s_followRubyBooleanEvaluationRules)
        return true;
    switch (kind)
    {
    case Kind::Text: return !as<std::string>(*this).empty();
    case Kind::Int: return as<int>(*this) != 0;
    case Kind::Long: return as<long long>(*this) != 0;
    case Kind::Double: return as<double>(*this) != 0.0;
    default: return true;
    }
}

int Value::to_i() const
{
    return toNumber<int>(*this);
}

long long Value::to_l() const
{
    return toNumber<long long>(*this);
}

double Value::to_f() const
{
    return toNumber<double>(*this);
}

std::vector<Value> Value::to_a() const
{
    switch (ValueAccess::kind(*this))
    {
    case Kind::Null:
        return ValueArray();
    case Kind::Array:
        return as<ValueArray>(*this);
    case Kind::Map:
    {
        ValueArray pairs;
        for (const auto& member : as<ValueMap>(*this))
            pairs.push_back(Value(Dynamic::Any(ValueArray{Value(member.first.c_str()), member.second})));
        return pairs;
    }
    default:
        return ValueArray{*this};
    }
}

std::map<std::string, Value> Value::to_h() const
{
    if (ValueAccess::kind(*this) == Kind::Map)
        return as<ValueMap>(*this);
    return ValueMap();
}

bool Value::is_basic() const
{
    switch (ValueAccess::kind(*this))
    {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Long:
    case Kind::Double:
    case Kind::Text:
        return true;
    default:
        return false;
    }
}

Value Value::parse(const std::string& text)
{
    if (text == "true")
        return Value(Dynamic::Any(true));
    if (text == "false")
        return Value(Dynamic::Any(false));
    if (text == "null" || text == "nil")
        return Value();
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double number = 0.0;
    in >> number;
    if (!in.fail() && in.eof())
    {
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max() &&
            number == static_cast<int>(number))
            return Value(Dynamic::Any(static_cast<int>(number)));
        return Value(Dynamic::Any(number));
    }
    return Value(text.c_str());
}

Value Value::parse_json(std::istream& in)
{
    JSONParser parser(in);
    return parser.getToken();
}

Value Value::lookup(const std::map<std::string, Value>& map, const std::string& name,
                    const Value& defaultValue)
{
    const auto found = map.find(name);
    return found != map.end() ? found->second : defaultValue;
}

Value Value::extract(const std::map<std::string, Value>& map, const Value& key)
{
    if (key.is_basic())
    {
        const auto found = map.find(key.to_s());
        return found != map.end() ? found->second : Value();
    }
    switch (ValueAccess::kind(key))
    {
    case Kind::Null:
        return Value(map);
    case Kind::Array:
    {
        ValueMap selected;
        for (const Value& name : as<ValueArray>(key))
        {
            const auto found = map.find(name.to_s());
            if (found != map.end())
                selected.insert(*found);
        }
        return Value(Dynamic::Any(std::move(selected)));
    }
    default:
        return Value();
    }
}

void Value::merge_hash_entry(std::map<std::string, Value>& map,
                             const std::pair<const std::string, Value>& entry)
{
    const Kind kind = ValueAccess::kind(entry.second);
    if (kind == Kind::Null)
    {
        const std::string name = entry.first;  // entry may live in map
        map.erase(name);
        return;
    }
    if (kind == Kind::Map)
    {
        const auto held = map.find(entry.first);
        if (held != map.end() && ValueAccess::kind(held->second) == Kind::Map)
        {
            ValueMap merged = as<ValueMap>(held->second);
            for (const auto& member : as<ValueMap>(entry.second))
                merge_hash_entry(merged, member);
            held->second = Value(Dynamic::Any(std::move(merged)));
            return;
        }
    }
    map[entry.first] = entry.second;
}

void Value::follow_ruby_boolean_evaluation_rules(bool follow)
{
    s_followRubyBooleanEvaluationRules = follow;
}

std::ostream& operator<<(std::ostream& out, const Value& value)
{
    return out << value.to_s();
}

std::istream& operator>>(std::istream& in, Value& value)
{
    std::string word;
    if (in >> word)
        value = Value(word.c_str());
    return in;
}
