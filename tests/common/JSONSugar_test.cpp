#include "common/JSONSugar.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace kvt_common;
using Poco::Dynamic::Var;
using Poco::JSON::Object;

namespace {

Object::Ptr Marker()
{
    Object::Ptr marker = new Object;
    marker->set("marker", true);
    return marker;
}

}  // namespace

TEST(JSONSugarParse, TextRules)
{
    struct Case
    {
        const char* text;
        bool parsed;
    };
    const Case cases[] = {
        {R"({"a":1})", true},
        {R"( {"a":1})", true},
        {"\n\t{\"a\":1}", true},
        {R"([1,2])", false},     // array is no object
        {"1", false},            // scalar is no object
        {"\"x\"", false},
        {"null", false},         // begins with a letter: never parsed
        {"true", false},
        {"hello {\"a\":1}", false},
        {"Z", false},
        {R"({"a":1)", false},    // unterminated
        {R"({"a":})", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Object::Ptr out = Marker();
        const Object::Ptr before = out;
        EXPECT_EQ(c.parsed, JSONSugar::ParseJSON(Var(std::string(c.text)), out));
        if (c.parsed)
        {
            ASSERT_FALSE(out.isNull());
            EXPECT_NE(before.get(), out.get());
            EXPECT_EQ(1, out->getValue<int>("a"));
        }
        else
        {
            EXPECT_EQ(before.get(), out.get()) << "out must stay untouched";
        }
    }
}

TEST(JSONSugarParse, OnlyTextValuesAreParsed)
{
    Object::Ptr object = new Object;
    object->set("a", 1);
    const Var values[] = {Var(5), Var(), Var(object), Var(1.5), Var(true)};
    for (const Var& value : values)
    {
        Object::Ptr out = Marker();
        const Object::Ptr before = out;
        EXPECT_FALSE(JSONSugar::ParseJSON(value, out));
        EXPECT_EQ(before.get(), out.get());
    }
    // A C string becomes a std::string inside the value, and the explicit
    // template argument form must work as well.
    Object::Ptr out;
    EXPECT_TRUE(JSONSugar::ParseJSON<Object::Ptr>(Var("{\"k\":\"v\"}"), out));
    EXPECT_EQ("v", out->getValue<std::string>("k"));
}

TEST(JSONSugarParse, Stream)
{
    Object::Ptr out;
    std::istringstream object(R"({"a":1,"b":{"c":[1,2]}})");
    ASSERT_TRUE(JSONSugar::ParseJSON(object, out));
    EXPECT_EQ(1, out->getValue<int>("a"));
    EXPECT_TRUE(out->isObject("b"));

    const char* rejected[] = {"[1,2]", "{\"a\":", "garbage", ""};
    for (const char* text : rejected)
    {
        SCOPED_TRACE(text);
        std::istringstream in(text);
        Object::Ptr kept = Marker();
        const Object::Ptr before = kept;
        EXPECT_FALSE(JSONSugar::ParseJSON(in, kept));
        EXPECT_EQ(before.get(), kept.get());
    }
}

TEST(JSONSugarCondense, CompactText)
{
    Object::Ptr object = new Object;
    object->set("a", 1);
    object->set("b", "x");
    Object::Ptr inner = new Object;
    inner->set("list", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    object->set("c", inner);
    EXPECT_EQ(R"({"a":1,"b":"x","c":{"list":[]}})", JSONSugar::condense(object));
    EXPECT_EQ(R"({"a":1,"b":"x","c":{"list":[]}})", JSONSugar::condense(Var(object)));

    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    array->add(1);
    array->add("two");
    EXPECT_EQ(R"([1,"two"])", JSONSugar::condense(Var(array)));
    EXPECT_EQ("\"x\"", JSONSugar::condense(Var(std::string("x"))));
    EXPECT_EQ("42", JSONSugar::condense(Var(42)));
    EXPECT_EQ("", JSONSugar::condense(Object::Ptr()));
}

TEST(JSONSugarExtract, OnlyTheExactType)
{
    EXPECT_EQ("", JSONSugar::Extract<std::string>(Var(5)));
    EXPECT_EQ("", JSONSugar::Extract<std::string>(Var()));
    EXPECT_EQ("x", JSONSugar::Extract<std::string>(Var(std::string("x"))));

    Object::Ptr object = Marker();
    EXPECT_EQ(object.get(), JSONSugar::Extract<Object::Ptr>(Var(object)).get());
    EXPECT_TRUE(JSONSugar::Extract<Object::Ptr>(Var("{}")).isNull());
    EXPECT_TRUE(JSONSugar::Extract<Object::Ptr>(Var()).isNull());

    EXPECT_TRUE(JSONSugar::Extract<Object>(Var(*object)).has("marker"));
    EXPECT_EQ(0u, JSONSugar::Extract<Object>(Var(object)).size());
    EXPECT_EQ(0u, JSONSugar::Extract<Object>(Var(5)).size());
}

class JSONSugarMembers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(JSONSugar::ParseJSON(
            Var(std::string(R"({"i":7,"s7":"7","sx":"x","n":null,"b":true,"d":1.5,)"
                            R"("o":{"k":1},"arr":[1]})")),
            m_object));
    }
    Object::Ptr m_object;
};

TEST_F(JSONSugarMembers, GetValueConvertsOrLeavesOutAlone)
{
    int number = -1;
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "s7", number));
    EXPECT_EQ(7, number);
    number = -1;
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "i", number));
    EXPECT_EQ(7, number);
    for (const char* key : {"sx", "n", "missing"})
    {
        SCOPED_TRACE(key);
        number = -1;
        EXPECT_FALSE(JSONSugar::GetValue(m_object, key, number));
        EXPECT_EQ(-1, number);
    }

    std::string text = "kept";
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "i", text));
    EXPECT_EQ("7", text);
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "b", text));
    EXPECT_EQ("true", text);
    text = "kept";
    EXPECT_FALSE(JSONSugar::GetValue(m_object, "n", text));
    EXPECT_FALSE(JSONSugar::GetValue(m_object, "missing", text));
    EXPECT_EQ("kept", text);

    bool flag = false;
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "b", flag));
    EXPECT_TRUE(flag);
    double decimal = 0.0;
    EXPECT_TRUE(JSONSugar::GetValue(m_object, "d", decimal));
    EXPECT_DOUBLE_EQ(1.5, decimal);
    EXPECT_TRUE(JSONSugar::GetValue<double>(m_object, "i", decimal));
    EXPECT_DOUBLE_EQ(7.0, decimal);

    number = 3;
    EXPECT_FALSE(JSONSugar::GetValue(Object::Ptr(), "i", number));
    EXPECT_EQ(3, number);

    // The plain-object form follows the same rules.
    text = "kept";
    EXPECT_TRUE(JSONSugar::GetValue<std::string>(*m_object, "s7", text));
    EXPECT_EQ("7", text);
    EXPECT_FALSE(JSONSugar::GetValue<std::string>(*m_object, "n", text));
    EXPECT_EQ("7", text);
}

TEST_F(JSONSugarMembers, GetIfObjectOnPointer)
{
    Object::Ptr out;
    ASSERT_TRUE(JSONSugar::GetIfObject(m_object, "o", &out));
    EXPECT_EQ(m_object->getObject("o").get(), out.get()) << "shared, not copied";
    EXPECT_TRUE(JSONSugar::GetIfObject(m_object, "o", nullptr));

    // Anything but a non-null object fails and keeps what the caller held, so
    // an earlier object cannot pass for the member.
    for (const char* key : {"missing", "n", "sx", "i", "arr"})
    {
        SCOPED_TRACE(key);
        Object::Ptr held = Marker();
        const Object::Ptr before = held;
        EXPECT_FALSE(JSONSugar::GetIfObject(m_object, key, &held));
        EXPECT_EQ(before.get(), held.get());
        Object::Ptr empty;
        EXPECT_FALSE(JSONSugar::GetIfObject(m_object, key, &empty));
        EXPECT_TRUE(empty.isNull());
        EXPECT_FALSE(JSONSugar::GetIfObject(m_object, key, nullptr));
    }
    EXPECT_FALSE(JSONSugar::GetIfObject(Object::Ptr(), "o", &out));

    Object byValue;
    byValue.set("k", 2);
    m_object->set("v", byValue);
    Object::Ptr copy;
    ASSERT_TRUE(JSONSugar::GetIfObject(m_object, "v", &copy));
    EXPECT_EQ(2, copy->getValue<int>("k"));
}

TEST_F(JSONSugarMembers, GetIfObjectOnPlainObject)
{
    Object out;
    ASSERT_TRUE(JSONSugar::GetIfObject(*m_object, "o", &out));
    EXPECT_EQ(1, out.getValue<int>("k"));
    out.set("changed", 1);
    EXPECT_FALSE(m_object->getObject("o")->has("changed")) << "a copy";

    // Absent and null count as an empty object and empty the target.
    for (const char* key : {"missing", "n"})
    {
        SCOPED_TRACE(key);
        Object target;
        target.set("old", 1);
        EXPECT_TRUE(JSONSugar::GetIfObject(*m_object, key, &target));
        EXPECT_EQ(0u, target.size());
    }
    for (const char* key : {"sx", "i", "arr"})
    {
        SCOPED_TRACE(key);
        Object target;
        target.set("old", 1);
        EXPECT_FALSE(JSONSugar::GetIfObject(*m_object, key, &target));
        EXPECT_TRUE(target.has("old"));
    }
    m_object->set("nullptr", Object::Ptr());
    EXPECT_FALSE(JSONSugar::GetIfObject(*m_object, "nullptr", nullptr));
}

TEST(JSONSugarFormat, StringLiteral)
{
    const std::string quoted = JSONSugar::formatString("a\"b");
    EXPECT_EQ(6u, quoted.size());
    EXPECT_EQ("\"a\\\"b\"", quoted);
    EXPECT_EQ("\"\"", JSONSugar::formatString(""));
    EXPECT_EQ("\"line\\nnext\\\\\"", JSONSugar::formatString("line\nnext\\"));
}
