#include "common/JSONParser.h"
#include "common/Value.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace {

using ValueMap = std::map<std::string, Value>;
using ValueArray = std::vector<Value>;

Value parseText(const std::string& text)
{
    std::istringstream in(text);
    return Value::parse_json(in);
}

template <typename T>
Value make(T payload)
{
    return Value(Dynamic::Any(std::move(payload)));
}

bool isNull(const Value& value)
{
    return value.type() == typeid(void) ||
           (value.type() == typeid(void*) && value.to_json() == "null");
}

// Bit-for-bit comparison, so that -0.0 and 0.0 differ.
bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// ---------------------------------------------------------------- parser

TEST(JSONParserRead, ValidDocuments)
{
    struct Case
    {
        const char* input;
        const char* json;
        const std::type_info& type;
    };
    const Case cases[] = {
        {"12", "12", typeid(long long)},
        {"-0", "0", typeid(long long)},
        {"1.0", "1", typeid(long long)},
        {"1e0", "1", typeid(long long)},
        {"1.25", "1.25", typeid(double)},
        {"-1.5e-3", "-0.0015", typeid(double)},
        {"2E2", "20.0e1", typeid(double)},
        {"1e+1", "1.0e1", typeid(double)},
        {"-0e10", "-0.0e1", typeid(double)},
        {"9223372036854775807", "9223372036854775807", typeid(long long)},
        {"-9223372036854775808", "-9223372036854775808", typeid(long long)},
        {"true", "true", typeid(bool)},
        {"false", "false", typeid(bool)},
        {"null", "null", typeid(void*)},
        {"\"x\"", "\"x\"", typeid(std::string)},
        {"[]", "[]", typeid(ValueArray)},
        {"{}", "{}", typeid(ValueMap)},
        {R"({"a":1,"a":2})", R"({"a":2})", typeid(ValueMap)},
        {R"({"a" , "b":1})", R"({"b":1})", typeid(ValueMap)},
        {R"({"b":1,"a":[true,null,"s",{"z":{}}]})", R"({"a":[true,null,"s",{"z":{}}],"b":1})",
         typeid(ValueMap)},
        {" \t\n\v\f\r[ \t\n\v\f\r1 \t\n\v\f\r, \t\n\v\f\r{ \t\n\v\f\r\"k\" \t\n\v\f\r: "
         "\t\n\v\f\r2 \t\n\v\f\r} \t\n\v\f\r]",
         R"([1,{"k":2}])", typeid(ValueArray)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Value value = parseText(c.input);
        EXPECT_EQ(c.json, value.to_json());
        EXPECT_EQ(c.type, value.type());
    }
}

TEST(JSONParserRead, MalformedInputGivesClearErrorAndNull)
{
    struct Case
    {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"a":1,})", "expected '\"'"},
        {R"({1:2})", "expected '\"'"},
        {"[1,]", "invalid number"},
        {R"({"a":1 "b":2})", "expected ',' or '}'"},
        {"[1 2]", "expected ',' or ']'"},
        {"1.", "unexpected end of input"},
        {"1.x", "expected a digit"},
        {"1e", "unexpected end of input"},
        {"1e+x", "expected a digit"},
        {"-", "unexpected end of input"},
        {"-x", "invalid number"},
        {"@", "invalid number"},
        {"9223372036854775808", "number out of range"},
        {"-9223372036854775809", "number out of range"},
        {"1e99999999999999999999", "number out of range"},
        {"trux", "invalid literal, expected true"},
        {"nul", "unexpected end of input"},
        {"fals", "unexpected end of input"},
        {"\"abc", "unexpected end of input"},
        {R"("\x")", "invalid escape in string"},
        {R"("\u12G4")", "invalid hexadecimal digit in \\u escape"},
        {R"("\ud83d")", "high surrogate without a following \\u escape"},
        {R"("\ud83dx")", "high surrogate without a following \\u escape"},
        {R"("\ud83d\u0041")", "high surrogate without a low surrogate"},
        {R"(["a" ,, "b"])", "invalid number"},
        {"", "unexpected end of input"},
        {" \t\r\n", "unexpected end of input"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        {
            std::istringstream in(c.input);
            JSONParser parser(in);
            try
            {
                parser.getValue();
                ADD_FAILURE() << "no error";
            }
            catch (const std::exception& error)
            {
                EXPECT_NE(nullptr, std::strstr(error.what(), c.error)) << error.what();
            }
        }
        const Value value = parseText(c.input);
        EXPECT_TRUE(isNull(value)) << value.to_json();
    }
}

TEST(JSONParserRead, ReadsOneValueAndLeavesTheRest)
{
    std::istringstream in("1 2");
    EXPECT_EQ(1, Value::parse_json(in).to_i());
    EXPECT_EQ(' ', in.peek()) << "trailing white space is not consumed";
    EXPECT_EQ(2, Value::parse_json(in).to_i());

    std::istringstream leadingZero("0123");
    const Value zero = Value::parse_json(leadingZero);
    EXPECT_EQ(typeid(long long), zero.type());
    EXPECT_EQ(0, zero.to_i());
    std::string rest;
    leadingZero >> rest;
    EXPECT_EQ("123", rest);
}

TEST(JSONParserRead, LongFractionKeepsPrecision)
{
    const Value value = parseText("0.1234567890123456789012345");
    ASSERT_EQ(typeid(double), value.type());
    EXPECT_DOUBLE_EQ(0.1234567890123456789012345, value.to_f());
    // Decimals are read correctly rounded, as the standard conversion does.
    for (const char* text : {"0.1", "2.2250738585072014e-308", "1.7976931348623157e308",
                             "123456789.12345678", "4.9e-324", "-0.3"})
    {
        SCOPED_TRACE(text);
        EXPECT_TRUE(sameDouble(std::strtod(text, nullptr), parseText(text).to_f()));
    }
    EXPECT_TRUE(std::isinf(parseText("1e400").to_f()));
    EXPECT_EQ(0.0, parseText("1e-400").to_f());
}

TEST(JSONParserRead, StringEscapes)
{
    struct Case
    {
        const char* input;
        std::string text;
    };
    const Case cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0041\u007a")", "Az"},
        {R"("\udc00")", "\xED\xB0\x80"},  // a lone low surrogate passes as is
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"raw\nline\"", "raw\nline"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {R"("")", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Value value = parseText(c.input);
        ASSERT_EQ(typeid(std::string), value.type());
        EXPECT_EQ(c.text, value.to_s());
    }
    const Value nul = parseText(R"("a\u0000b")");
    EXPECT_EQ(std::string("a\0b", 3), nul.to_s());
}

TEST(JSONParserRead, NestingLimit)
{
    const int limit = JSONParser::s_maxNesting;
    auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        text += "1";
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    EXPECT_EQ(typeid(ValueArray), parseText(nested(limit, "[", "]")).type());
    EXPECT_EQ(typeid(ValueMap), parseText(nested(limit, "{\"k\":", "}")).type());

    for (const std::string& deep : {nested(limit + 1, "[", "]"), nested(limit + 1, "{\"k\":", "}")})
    {
        std::istringstream in(deep);
        JSONParser parser(in);
        try
        {
            parser.getValue();
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ("nesting too deep", error.what());
        }
        EXPECT_TRUE(isNull(parseText(deep)));
    }
    // Far deeper input must not exhaust the stack.
    EXPECT_TRUE(isNull(parseText(std::string(1000000, '['))));
}

TEST(JSONParserStream, ExceptionMaskIsRestored)
{
    std::istringstream in("[1,");
    in.exceptions(std::ios_base::badbit);
    EXPECT_TRUE(isNull(Value::parse_json(in)));
    EXPECT_EQ(std::ios_base::badbit, in.exceptions());
    EXPECT_TRUE(in.eof()) << "the failure's state is kept";

    // A caller's own mask must not make the restore throw out of the parser.
    std::istringstream strict("[1,");
    strict.exceptions(std::ios_base::failbit);
    EXPECT_NO_THROW(EXPECT_TRUE(isNull(Value::parse_json(strict))));
    EXPECT_EQ(std::ios_base::failbit, strict.exceptions());

    // A stream that has already failed raises its exception before reading.
    std::istringstream failed("{}");
    failed.setstate(std::ios_base::failbit);
    EXPECT_THROW(Value::parse_json(failed), std::ios_base::failure);
    EXPECT_EQ(std::ios_base::goodbit, failed.exceptions());
}

// ---------------------------------------------------------------- value

TEST(ValueText, RubyFormAndJsonOfAMap)
{
    ValueMap map;
    map["b"] = make(1.5);
    map["a"] = Value("say \"hi\"");
    map["c"] = make(ValueArray{make(true), Value()});
    const Value value(map);
    EXPECT_EQ(R"({"a":"say \"hi\"","b":1.5,"c":[true,null]})", value.to_json());
    EXPECT_EQ(R"({a => say "hi", b => 1.5, c => [true, nil]})", value.to_s());

    std::ostringstream out;
    out << make(ValueArray{Value("a"), make(1)});
    EXPECT_EQ("[a, 1]", out.str());
}

TEST(ValueText, NullForms)
{
    const Value forms[] = {Value(), make(static_cast<void*>(nullptr)),
                           Value(static_cast<const char*>(nullptr))};
    for (const Value& value : forms)
    {
        EXPECT_EQ("nil", value.to_s());
        EXPECT_EQ("null", value.to_json());
        EXPECT_FALSE(value.to_b());
        EXPECT_FALSE(value.is_basic());
        EXPECT_EQ(0, value.to_i());
        EXPECT_TRUE(value.to_a().empty());

        ValueMap map{{"gone", make(1)}, {"stays", make(2)}};
        Value::merge_hash_entry(map, {"gone", value});
        EXPECT_EQ(R"({"stays":2})", Value(map).to_json());
    }
}

TEST(ValueText, JsonEscapes)
{
    struct Case
    {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"\x01", R"("\u0001")"},
        {"\x1f", R"("\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.json, make(c.text).to_json());
        EXPECT_EQ(c.text, parseText(c.json).to_s()) << "reads back";
    }
    ValueMap map{{"k\"ey\n", make(1)}};
    EXPECT_EQ(R"({"k\"ey\n":1})", Value(map).to_json());
}

TEST(ValueText, DecimalsSurviveJsonRoundTrip)
{
    // The readable form keeps the stream's six digits ...
    EXPECT_EQ("1.23457e+06", make(1234567.0).to_s());
    EXPECT_EQ("100", make(100.0).to_s());
    EXPECT_EQ("1e-05", make(0.00001).to_s());

    // ... while JSON must give back the very same double.
    const double numbers[] = {1234567.0, 0.1, 1.0 / 3.0, -2.5e-308, 5e-324, DBL_MAX, -DBL_MAX,
                              123456789.123456789, 1e21, 1e-7, 0.5, -0.0, 0.0, 100.0, 5.0, -7.0,
                              123456789012345680000.0, 9007199254740993.0};
    for (const double number : numbers)
    {
        const std::string json = make(number).to_json();
        SCOPED_TRACE(json);
        const Value back = parseText(json);
        // The same kind and the same bits: a whole decimal, -0 included, stays a decimal.
        EXPECT_EQ(typeid(double), back.type());
        EXPECT_TRUE(sameDouble(number, back.to_f()));
        EXPECT_EQ(json.find_first_of(" ,"), std::string::npos);
    }
    EXPECT_EQ("123456.7e1", make(1234567.0).to_json());
    EXPECT_EQ("0.1", make(0.1).to_json());

    const double invalid[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (const double number : invalid)
        EXPECT_EQ("null", make(number).to_json());
    EXPECT_EQ(R"([0.1e1,null])", make(ValueArray{make(1.0), make(std::nan(""))}).to_json());
}

TEST(ValueText, DocumentRoundTrip)
{
    const std::string document =
        R"({"arr":[1,-2,3.5,"x\u00e9\n",true,false,null,[],{}],"big":9223372036854775807,)"
        R"("nested":{"deep":{"deeper":[0.1,1e-300,"\ud83d\ude00"]}},"text":"tab\there"})";
    const Value first = parseText(document);
    const std::string written = first.to_json();
    EXPECT_EQ(written, parseText(written).to_json());
    const ValueMap map = first.to_h();
    EXPECT_EQ(9223372036854775807LL, map.at("big").to_l());
    EXPECT_EQ("tab\there", map.at("text").to_s());
    EXPECT_EQ("\xF0\x9F\x98\x80", map.at("nested").to_h().at("deep").to_h().at("deeper").to_a()[2].to_s());
}

TEST(ValueParse, ScalarFromText)
{
    struct Case
    {
        const char* text;
        const std::type_info& type;
        const char* json;
    };
    const Case cases[] = {
        {"42", typeid(int), "42"},
        {"-7", typeid(int), "-7"},
        {" 8", typeid(int), "8"},
        {"2.5", typeid(double), "2.5"},
        {"3000000000", typeid(double), "3e+09"},
        {"12x", typeid(std::string), "\"12x\""},
        {"12 ", typeid(std::string), "\"12 \""},
        {"", typeid(std::string), "\"\""},
        {"true", typeid(bool), "true"},
        {"false", typeid(bool), "false"},
        {"nil", typeid(void), "null"},
        {"null", typeid(void), "null"},
        {"True", typeid(std::string), "\"True\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Value value = Value::parse(c.text);
        EXPECT_EQ(c.type, value.type());
        EXPECT_EQ(c.json, value.to_json());
    }
}

TEST(ValueConvert, Numbers)
{
    struct Case
    {
        Value value;
        int i;
        long long l;
        double f;
    };
    const Case cases[] = {
        {Value("12abc"), 12, 12, 12.0},
        {Value("  -3.75e1x"), -3, -3, -37.5},
        {Value("abc"), 0, 0, 0.0},
        {make(true), 1, 1, 1.0},
        {make(false), 0, 0, 0.0},
        {make(5), 5, 5, 5.0},
        {make((1LL << 32) + 5), 5, (1LL << 32) + 5, 4294967301.0},
        {make(-2.7), -2, -2, -2.7},
        {make(1e30), std::numeric_limits<int>::max(), std::numeric_limits<long long>::max(), 1e30},
        {make(-1e30), std::numeric_limits<int>::min(), std::numeric_limits<long long>::min(), -1e30},
        {make(ValueArray{make(3)}), 0, 0, 0.0},
        {Value(ValueMap{{"a", make(3)}}), 0, 0, 0.0},
        {Value(), 0, 0, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value.to_json());
        EXPECT_EQ(c.i, c.value.to_i());
        EXPECT_EQ(c.l, c.value.to_l());
        EXPECT_DOUBLE_EQ(c.f, c.value.to_f());
    }
    EXPECT_EQ(0, make(std::nan("")).to_i());
}

TEST(ValueConvert, ArraysAndMaps)
{
    const Value map(ValueMap{{"b", make(2)}, {"a", make(1)}});
    EXPECT_EQ(R"([["a",1],["b",2]])", make(map.to_a()).to_json());
    EXPECT_EQ(R"([7])", make(make(7).to_a()).to_json());
    EXPECT_EQ(R"(["x"])", make(Value("x").to_a()).to_json());
    const Value array = make(ValueArray{make(1), make(2)});
    EXPECT_EQ(R"([1,2])", make(array.to_a()).to_json());

    EXPECT_EQ(2u, map.to_h().size());
    for (const Value& other : {array, Value("x"), make(1), Value()})
        EXPECT_TRUE(other.to_h().empty());

    struct Basic
    {
        Value value;
        bool basic;
    };
    const Basic kinds[] = {{Value("x"), true},  {make(1), true},   {make(1LL), true},
                           {make(1.5), true},   {make(false), true}, {Value(), false},
                           {array, false},      {map, false}};
    for (const Basic& k : kinds)
        EXPECT_EQ(k.basic, k.value.is_basic()) << k.value.to_json();
}

class ValueBoolean : public ::testing::Test
{
protected:
    void TearDown() override { Value::follow_ruby_boolean_evaluation_rules(false); }
};

TEST_F(ValueBoolean, DefaultAndRubyRules)
{
    struct Case
    {
        Value value;
        bool plain;
        bool ruby;
    };
    const Case cases[] = {
        {Value(), false, false},
        {make(false), false, false},
        {make(true), true, true},
        {Value(""), false, true},
        {Value("x"), true, true},
        {make(0), false, true},
        {make(5), true, true},
        {make(0LL), false, true},
        {make(0.0), false, true},
        {make(-0.5), true, true},
        {make(ValueArray{}), true, true},
        {Value(ValueMap{}), true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value.to_json());
        Value::follow_ruby_boolean_evaluation_rules(false);
        EXPECT_EQ(c.plain, c.value.to_b());
        Value::follow_ruby_boolean_evaluation_rules(true);
        EXPECT_EQ(c.ruby, c.value.to_b());
    }
}

TEST(ValueMapOps, LookupAndExtract)
{
    const ValueMap map{{"a", make(1)}, {"b", make(2)}, {"5", Value("five")}};
    EXPECT_EQ(1, Value::lookup(map, "a", make(9)).to_i());
    EXPECT_EQ(9, Value::lookup(map, "z", make(9)).to_i());

    EXPECT_EQ(R"({"a":1})",
              Value::extract(map, make(ValueArray{Value("a"), Value("z")})).to_json());
    EXPECT_EQ("five", Value::extract(map, make(5)).to_s());
    EXPECT_EQ("five", Value::extract(map, Value("5")).to_s());
    EXPECT_TRUE(isNull(Value::extract(map, Value("z"))));
    EXPECT_EQ(Value(map).to_json(), Value::extract(map, Value()).to_json());
    EXPECT_TRUE(isNull(Value::extract(map, Value(ValueMap{{"a", make(1)}}))));
}

TEST(ValueMapOps, MergeHashEntry)
{
    ValueMap map{{"a", Value(ValueMap{{"x", make(1)}, {"y", make(2)}})}, {"keep", make(0)}};
    Value::merge_hash_entry(map, {"a", Value(ValueMap{{"x", Value()}, {"z", make(3)}})});
    EXPECT_EQ(R"({"a":{"y":2,"z":3},"keep":0})", Value(map).to_json());

    Value::merge_hash_entry(map, {"a", make(3)});
    EXPECT_EQ(R"({"a":3,"keep":0})", Value(map).to_json());

    // A map over a non-map member replaces it; a new name is inserted.
    Value::merge_hash_entry(map, {"a", Value(ValueMap{{"n", Value()}, {"m", make(1)}})});
    Value::merge_hash_entry(map, {"new", Value("v")});
    EXPECT_EQ(R"({"a":{"m":1,"n":null},"keep":0,"new":"v"})", Value(map).to_json());

    Value::merge_hash_entry(map, {"absent", Value()});
    // An entry taken from the map itself: a scalar stays, and a nested map
    // merges into itself, so its null members now act as removals.
    Value::merge_hash_entry(map, *map.find("keep"));
    Value::merge_hash_entry(map, *map.find("a"));
    EXPECT_EQ(R"({"a":{"m":1},"keep":0,"new":"v"})", Value(map).to_json());
}

TEST(ValueStream, ReadsOneWordAsText)
{
    std::istringstream in("  {\"a\":1}  second");
    Value value;
    in >> value;
    EXPECT_EQ(typeid(std::string), value.type());
    EXPECT_EQ("{\"a\":1}", value.to_s());
    in >> value;
    EXPECT_EQ("second", value.to_s());
    in >> value;  // nothing left: the value stays
    EXPECT_EQ("second", value.to_s());
}

TEST(DynamicAny, CopiesAndCasts)
{
    Dynamic::Any empty;
    EXPECT_EQ(typeid(void), empty.type());
    EXPECT_THROW(Dynamic::AnyCast<int>(empty), std::bad_cast);

    Dynamic::Any text(std::string("a"));
    Dynamic::Any copy = text;
    copy = Dynamic::Any(std::string("b"));
    EXPECT_EQ("a", Dynamic::AnyCast<std::string>(text));
    EXPECT_EQ("b", Dynamic::AnyCast<std::string>(copy));
    EXPECT_THROW(Dynamic::AnyCast<int>(text), std::bad_cast);
    EXPECT_EQ(nullptr, Dynamic::AnyCast<int>(&text));
}
