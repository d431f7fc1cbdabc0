#include "common/FlatObjectReader.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

using kvt_common::ReadFlatObject;
using Poco::JSON::Object;

namespace {

// What POCO's parser with its default handler makes of the text: null when it
// refuses it or the result is no object.
Object::Ptr ParsedByPoco(const std::string& text)
{
    try
    {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler);
        const Poco::Dynamic::Var result = parser.parse(text);
        if (result.type() == typeid(Object::Ptr))
            return result.extract<Object::Ptr>();
    }
    catch (const Poco::Exception&)
    {
    }
    return nullptr;
}

std::string Written(const Object::Ptr& object)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out, 0, -1);
    return out.str();
}

// Same members, each of the same held type and value.
void ExpectSameObject(const Object::Ptr& expected, const Object::Ptr& actual)
{
    ASSERT_FALSE(expected.isNull());
    ASSERT_FALSE(actual.isNull());
    std::vector<std::string> names;
    expected->getNames(names);
    std::vector<std::string> actualNames;
    actual->getNames(actualNames);
    EXPECT_EQ(names, actualNames);
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        const Poco::Dynamic::Var& want = expected->get(name);
        const Poco::Dynamic::Var& got = actual->get(name);
        EXPECT_EQ(want.isEmpty(), got.isEmpty());
        if (want.isEmpty() || got.isEmpty())
            continue;
        EXPECT_EQ(std::string(want.type().name()), std::string(got.type().name()));
        EXPECT_EQ(want.toString(), got.toString());
    }
    EXPECT_EQ(Written(expected), Written(actual));
}

}  // namespace

// Every text the quick reader takes must come out as POCO's parser makes it;
// every text it declines must be left to that parser, out untouched.
TEST(FlatObjectReader, AgreesWithPocoOrDeclines)
{
    struct Case
    {
        std::string text;
        bool taken;  // by the quick reader
    };
    const std::vector<Case> cases = {
        // taken
        {R"({"type":"complete","workorder":"wo00000001"})", true},
        {"{}", true},
        {" \t\r\n{ \n\"a\" : \"b\" ,\t\"c\":\"\" }\r\n ", true},
        {R"({"a":true,"b":false,"c":null})", true},
        {R"({"":"empty key"})", true},
        {R"({"a":"1","a":"2"})", true},  // a repeated key keeps the last value
        {R"({"z":"1","a":"2","m":"3"})", true},
        {R"({"text":"with {braces}, [brackets]: and 'quotes' ~"})", true},
        // left to POCO, which reads them
        {R"({"a":"tab\tescape"})", false},
        {R"({"a":"\u00e9"})", false},
        {R"({"a":"quote \" inside"})", false},
        {"{\"a\":\"caf\xc3\xa9\"}", false},  // non-ASCII byte
        {R"({"a":1})", false},
        {R"({"a":-1.5e3})", false},
        {R"({"a":{"b":"c"}})", false},
        {R"({"a":["b"]})", false},
        {"{\"a\":\"del\x7f\"}", false},
        // left to POCO, which refuses them
        {R"({"a":"b",})", false},
        {R"({"a":"b"} x)", false},
        {R"({"a":"b"}{})", false},
        {R"({"a":"b")", false},
        {R"({"a" "b"})", false},
        {R"({"a":truex})", false},
        {R"({"a":tru})", false},
        {R"({a:"b"})", false},
        {"{\"a\":\"line\nbreak\"}", false},
        {"{\"a\":\"b\"}\v", false},  // not JSON white space
        {"", false},
        {"[]", false},
        {R"("text")", false},
        {"\xef\xbb\xbf{}", false},  // byte order mark
        {std::string("{\"a\":\"nul\0\"}", 12), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Object::Ptr out = new Object;
        out->set("marker", true);
        const Object::Ptr before = out;
        const bool taken = ReadFlatObject(c.text, out);
        EXPECT_EQ(c.taken, taken);
        if (taken)
            ExpectSameObject(ParsedByPoco(c.text), out);
        else
            EXPECT_EQ(before.get(), out.get()) << "out must stay untouched";
    }
}
