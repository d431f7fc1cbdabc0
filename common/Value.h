// Dynamic value of the program's own JSON library: null, boolean, integer,
// decimal, text, array or map, with conversions and Ruby-like text forms.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Dynamic {

// Small type-erased container holding one value of any copyable type.
class Any
{
public:
    class Placeholder
    {
    public:
        virtual ~Placeholder() {}
        virtual const std::type_info& type() const = 0;
        virtual Placeholder* clone() const = 0;
    };

    template <typename T>
    class Holder : public Placeholder
    {
    public:
        explicit Holder(const T& value) : held(value) {}
        explicit Holder(T&& value) : held(std::move(value)) {}
        const std::type_info& type() const override { return typeid(T); }
        Placeholder* clone() const override { return new Holder(held); }
        T held;
    };

    Any() noexcept : m_content(nullptr) {}

    template <typename T,
              typename = typename std::enable_if<
                  !std::is_same<typename std::decay<T>::type, Any>::value>::type>
    explicit Any(T&& value)
        : m_content(new Holder<typename std::decay<T>::type>(std::forward<T>(value)))
    {
    }

    Any(const Any& other) : m_content(other.m_content ? other.m_content->clone() : nullptr) {}
    Any(Any&& other) noexcept : m_content(other.m_content) { other.m_content = nullptr; }

    Any& operator=(const Any& other)
    {
        if (this != &other)
        {
            Placeholder* copy = other.m_content ? other.m_content->clone() : nullptr;
            delete m_content;
            m_content = copy;
        }
        return *this;
    }

    Any& operator=(Any&& other) noexcept
    {
        if (this != &other)
        {
            delete m_content;
            m_content = other.m_content;
            other.m_content = nullptr;
        }
        return *this;
    }

    ~Any() { delete m_content; }

    bool empty() const { return m_content == nullptr; }

    // typeid(void) when empty.
    const std::type_info& type() const { return m_content ? m_content->type() : typeid(void); }

private:
    template <typename T>
    friend const T* AnyCast(const Any* operand);

    Placeholder* m_content;
};

// The held T without copying, or null when empty or holding another type.
template <typename T>
const T* AnyCast(const Any* operand)
{
    if (!operand || operand->type() != typeid(T))
        return nullptr;
    return &static_cast<const Any::Holder<T>*>(operand->m_content)->held;
}

// A copy of the held T; std::bad_cast when empty or holding another type.
template <typename T>
T AnyCast(const Any& operand)
{
    const T* held = AnyCast<T>(&operand);
    if (!held)
        throw std::bad_cast();
    return *held;
}

}  // namespace Dynamic

class Value
{
public:
    Value() = default;
    Value(const std::map<std::string, Value>& map);
    Value(const char* text);
    // Any of bool, int, long long, double, std::string, std::vector<Value>,
    // std::map<std::string, Value> or a null void*.
    explicit Value(Dynamic::Any any) : m_value(std::move(any)) {}

    // typeid(void) for the empty value.
    const std::type_info& type() const { return m_value.type(); }

    std::string to_s() const;
    bool to_b() const;
    int to_i() const;
    long long to_l() const;
    double to_f() const;
    std::vector<Value> to_a() const;
    std::map<std::string, Value> to_h() const;
    std::string to_json() const;
    bool is_basic() const;

    // "true"/"false", "null"/"nil", a whole number text as int or double,
    // anything else as text.
    static Value parse(const std::string& text);
    // One JSON value from the stream; the null value on any failure.
    static Value parse_json(std::istream& in);
    static Value lookup(const std::map<std::string, Value>& map, const std::string& name,
                        const Value& defaultValue);
    static Value extract(const std::map<std::string, Value>& map, const Value& key);
    // A null value removes the member; maps merge recursively.
    static void merge_hash_entry(std::map<std::string, Value>& map,
                                 const std::pair<const std::string, Value>& entry);
    static void follow_ruby_boolean_evaluation_rules(bool follow);

private:
    friend struct ValueAccess;

    static bool s_followRubyBooleanEvaluationRules;

    Dynamic::Any m_value;
};

std::ostream& operator<<(std::ostream& out, const Value& value);
// Reads one white-space-delimited word as a text value.
std::istream& operator>>(std::istream& in, Value& value);
