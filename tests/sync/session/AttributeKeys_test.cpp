// Attribute keys against a simulated server: value choice, defaults written
// by name, and the JSON read-out of keys.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

using kvt_common::OstrelSession;
using namespace session_test;

namespace {

// Adds keys of scope 0 to the server: {"name", [(value, flags)...]}.
void addKeys(const std::string& address,
             const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>>& keys)
{
    server(address).update("server.json", [&](osim::Json& doc) {
        osim::JsonArray all = doc->getObject("attributes")->getObject("keys")->getArray("0");
        for (const auto& k : keys) {
            osim::Json key = new Poco::JSON::Object;
            key->set("name", k.first);
            key->set("type", 0);
            osim::JsonArray values = new Poco::JSON::Array;
            for (const auto& v : k.second) {
                osim::Json value = new Poco::JSON::Object;
                value->set("name", v.first);
                value->set("flags", v.second);
                values->add(value);
            }
            key->set("values", values);
            all->add(key);
        }
        return true;
    });
}

// A session and an ATTR sub-session, closed at the end.
struct Attr {
    Poco::SharedPtr<OstrelSession> session;
    OstrelSessionHandle handle{};
    explicit Attr(const std::string& address) : session(connectTo(address))
    {
        EXPECT_TRUE(OstrelSession::OpenAttrSession(session->ServerHandle(), &handle));
    }
    ~Attr() { OstrelSession::CloseAttrSession(session->ServerHandle(), &handle); }
    OstrelServerHandle* server() { return session->ServerHandle(); }
};

} // namespace

TEST(AttributeKeys, CurrentValueIsFirstCurrentElseLastFactory)
{
    Books books;
    const std::string address = seedServer("colour");
    addKeys(address, {{"FactoryTwice", {{"A", 2}, {"B", 2}, {"C", 0}}},
                      {"CurrentBetween", {{"F1", 2}, {"Cur", 1}, {"F2", 2}, {"Cur2", 1}}},
                      {"Unflagged", {{"X", 0}, {"Y", 4}}},
                      {"Quoted", {{"\"Press A\"", 1}}},
                      {"OneQuote", {{"\"", 1}}},
                      {"OpenQuote", {{"\"abc", 1}}}});
    {
        Attr attr(address);
        struct Case {
            const char* key;
            const char* expected;
        } cases[] = {{"FactoryTwice", "B"}, {"CurrentBetween", "Cur"}, {"Unflagged", ""}, {"Quoted", "Press A"},
                     {"OneQuote", "\""},    {"OpenQuote", "ab"},       {"NoSuchKey", ""}, {"Duplex", "DuplexNoTumble"}};
        for (const auto& c : cases)
            EXPECT_EQ(c.expected, OstrelSession::LookupAttributeValue(&attr.handle, 0, c.key)) << c.key;
        EXPECT_EQ("", OstrelSession::LookupAttributeValue(nullptr, 0, "Duplex"));

        // Every key of the scope with a chosen value, as JSON, a Value map and text.
        Poco::JSON::Object chosen;
        ASSERT_TRUE(OstrelSession::LookupAttributes(attr.server(), &attr.handle, 0, "", &chosen));
        EXPECT_EQ("DuplexNoTumble", chosen.getValue<std::string>("Duplex"));
        EXPECT_EQ("CMYK", chosen.getValue<std::string>("ColorMode"));
        EXPECT_EQ("B", chosen.getValue<std::string>("FactoryTwice"));
        EXPECT_FALSE(chosen.has("ZuPaperCatalog"));
        EXPECT_FALSE(chosen.has("Unflagged"));
        std::map<std::string, Value> map;
        ASSERT_TRUE(OstrelSession::LookupAttributes(attr.server(), &attr.handle, 0, "Copies", &map));
        ASSERT_EQ(1u, map.size());
        EXPECT_EQ("1", map["Copies"].to_s());
        EXPECT_NE(std::string::npos,
                  OstrelSession::LookupAttributes(attr.server(), &attr.handle, 0, "Copies").find("\"Copies\""));
        EXPECT_FALSE(OstrelSession::LookupAttributes(attr.server(), &attr.handle, 0, "NoSuchKey", &chosen));
        EXPECT_EQ("", OstrelSession::LookupAttributes(attr.server(), &attr.handle, 0, "NoSuchKey"));
        EXPECT_FALSE(OstrelSession::LookupAttributes(nullptr, &attr.handle, 0, "", &chosen));
    }
    books.expectBalanced();
}

TEST(AttributeKeys, KeysReadOutAsJSON)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Attr attr(address);
        Poco::JSON::Array keys;
        ASSERT_TRUE(OstrelSession::ReadOstrelKeys(attr.server(), &attr.handle, 0, "MediaType", &keys));
        ASSERT_EQ(1u, keys.size());
        std::string text;
        ASSERT_TRUE(OstrelSession::ToJSON(keys.get(0), text));
        EXPECT_EQ(R"({"name":"MediaType","type":0,"typedesc":"OSTREL_ATTR_TYPE_STRING","values":[)"
                  R"({"flag":3,"flagdesc":"OSTREL_ATTR_FLAG_CURRENT, OSTREL_ATTR_FLAG_FACTORY","value":{"name":"Plain"}},)"
                  R"({"flag":0,"flagdesc":"","value":{"name":"Coated","subkeys":[{"name":"CoatingLevel","type":0,)"
                  R"("typedesc":"OSTREL_ATTR_TYPE_STRING","values":[)"
                  R"({"flag":2,"flagdesc":"OSTREL_ATTR_FLAG_FACTORY","value":{"name":"Gloss"}},)"
                  R"({"flag":0,"flagdesc":"","value":{"name":"Matte"}}]}]}}]})",
                  text);

        Poco::JSON::Array all;
        ASSERT_TRUE(OstrelSession::ReadOstrelKeys(attr.server(), &attr.handle, 0, "", &all));
        EXPECT_EQ(5u, all.size());
        ASSERT_TRUE(OstrelSession::ToJSON(all.get(0), text));
        EXPECT_EQ(R"({"attributes":[{"key":"version","locked":false,"value":"31"}],"name":"ZuPaperCatalog",)"
                  R"("type":0,"typedesc":"OSTREL_ATTR_TYPE_STRING","values":[]})",
                  text);
        EXPECT_FALSE(OstrelSession::ReadOstrelKeys(attr.server(), &attr.handle, 0, "NoSuchKey", &all));
        EXPECT_FALSE(OstrelSession::ReadOstrelKeys(attr.server(), &attr.handle, 0, "", nullptr));
    }
    books.expectBalanced();
}

TEST(AttributeKeys, AttributeListsWithEmptyAndMissingParts)
{
    char n0[] = "", n2[] = "leaf", v0[] = "value", cn[] = "c", cv[] = "d";
    char* childNames[] = {cn};
    char* childValues[] = {cv};
    OstrelAttributes child = {childNames, childValues, nullptr, nullptr, 1};
    char* names[] = {n0, nullptr, n2};
    char* values[] = {v0, nullptr, nullptr};
    unsigned char locked[] = {0, 1, 0};
    OstrelAttributes* children[] = {nullptr, nullptr, &child};
    OstrelAttributes list = {names, values, locked, children, 3};
    Poco::JSON::Array out;
    ASSERT_TRUE(OstrelSession::ReadOstrelAttr(&list, &out));
    std::string text;
    ASSERT_TRUE(OstrelSession::ToJSON(Poco::JSON::Array::Ptr(new Poco::JSON::Array(out)), text));
    EXPECT_EQ(R"x([{"key":"? (empty)","locked":false,"value":"value"},{"locked":true},)x"
              R"({"key":"leaf","locked":false,"subattrs":[{"key":"c","locked":false,"value":"d"}]}])",
              text);
    EXPECT_FALSE(OstrelSession::ReadOstrelAttr(nullptr, &out));
    Poco::JSON::Object none;
    EXPECT_FALSE(OstrelSession::ReadOstrelKey(nullptr, &none));

    struct Flags {
        OstrelAttributeFlag bits;
        const char* text;
    } flags[] = {{3, "OSTREL_ATTR_FLAG_CURRENT, OSTREL_ATTR_FLAG_FACTORY"},
                 {32, ""},
                 {0, ""},
                 {16 | 4 | 64, "OSTREL_ATTR_FLAG_NOT_INSTALLED, OSTREL_ATTR_FLAG_VALUE_CUSTOM"}};
    for (const auto& f : flags)
        EXPECT_EQ(f.text, OstrelSession::DescribeAttributeFlags(f.bits)) << f.bits;
    EXPECT_EQ("OSTREL_ATTR_TYPE_FLOAT", OstrelSession::DescribeAttributeType(2));
    EXPECT_EQ("", OstrelSession::DescribeAttributeType(3));
}

TEST(AttributeKeys, DefaultsWrittenByName)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        auto s = connectTo(address);
        OstrelServerHandle* h = s->ServerHandle();
        EXPECT_TRUE(OstrelSession::SetAttributeDefValue(h, 0, "Duplex", "DuplexTumble"));
        EXPECT_EQ("DuplexTumble", OstrelSession::LookupAttributeDefValue(h, 0, "Duplex"));
        EXPECT_FALSE(OstrelSession::SetAttributeDefValue(h, 0, "Duplex", "Sideways")); // not one of the key's values
        EXPECT_FALSE(OstrelSession::SetAttributeDefValue(nullptr, 0, "Duplex", "None"));

        struct Case {
            const char* text;
            bool accepted;
            const char* stored;
        } cases[] = {{"Yes", true, "yes"}, {"FALSE", true, "no"}, {"1", true, "yes"}, {"no", true, "no"},
                     {"Y", false, "no"},   {"on", false, "no"},   {"yES", false, "no"}};
        for (const auto& c : cases) {
            const std::size_t opened = journal(address, "ATTR_openSession").size();
            EXPECT_EQ(c.accepted, OstrelSession::SetBinaryAttributeDefValue(h, 0, "TonerSave", c.text)) << c.text;
            EXPECT_EQ(c.stored, OstrelSession::LookupAttributeDefValue(h, 0, "TonerSave")) << c.text;
            if (!c.accepted) {
                EXPECT_EQ(opened + 1, journal(address, "ATTR_openSession").size()) << "only the lookup opened one";
            }
        }
        EXPECT_FALSE(OstrelSession::SetBinaryAttributeDefValue(nullptr, 0, "TonerSave", "yes"));
    }
    books.expectBalanced();
}
