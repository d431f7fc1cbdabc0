// The attribute tree: comparison, the attribute JSON in its three carriers,
// the compact form and the accounting aliases.
#include "sync/session/OstrelSession.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <vector>

using kvt_common::OstrelSession;
typedef OstrelSession::OstrelAttr Attr;
typedef OstrelSession::OstrelAttrs Attrs;
typedef OstrelSession::OstrelAttrsPtr AttrsPtr;

namespace {

AttrsPtr tree(std::initializer_list<std::pair<const std::string, Attr>> entries)
{
    return new Attrs(entries);
}

// A tree with a nested level: a (1, locked), b (2) with children x (y) and an empty group e.
AttrsPtr sample()
{
    AttrsPtr t = tree({{"a", Attr("1", true)}, {"b", Attr("2", false, tree({{"x", Attr("y")}}))}});
    (*t)["e"] = Attr("", false, new Attrs);
    return t;
}

std::string textForm(const Attrs& attrs)
{
    return OstrelSession::ConvertAttributesToDynamicJSONATTRSString(attrs).extract<std::string>();
}

std::string compact(const Attrs& attrs)
{
    std::ostringstream out;
    OstrelSession::ConvertAttributesToCompactDynamicJSON(attrs).extract<Poco::JSON::Object::Ptr>()->stringify(out);
    return out.str();
}

class Capture : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

} // namespace

TEST(AttributeTree, CompareIgnoresLockedFlagsOnly)
{
    const AttrsPtr base = sample();
    struct Case {
        const char* what;
        AttrsPtr other;
        bool equal;
    } cases[] = {
        {"same", sample(), true},
        {"locked flag differs", [] { auto t = sample(); (*t)["a"].locked = false; return t; }(), true},
        {"value differs", [] { auto t = sample(); (*t)["a"].value = "1 "; return t; }(), false},
        {"nested value differs", [] { auto t = sample(); (*t)["b"].nested = tree({{"x", Attr("Y")}}); return t; }(), false},
        {"nested only on one side", [] { auto t = sample(); (*t)["e"].nested = nullptr; return t; }(), false},
        {"extra name", [] { auto t = sample(); (*t)["c"] = Attr("3"); return t; }(), false},
        {"missing name", [] { auto t = sample(); t->erase("a"); return t; }(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, OstrelSession::CompareAttributes(*base, *c.other)) << c.what;
        EXPECT_EQ(c.equal, OstrelSession::CompareAttributes(*c.other, *base)) << c.what;
    }
    EXPECT_TRUE(OstrelSession::CompareAttributes(Attrs(), Attrs()));
    EXPECT_FALSE(OstrelSession::CompareAttributes(*base, Attrs()));
    EXPECT_FALSE(OstrelSession::CompareAttributes(Attrs(), *base));
}

TEST(AttributeTree, TextFormIsOneOrderedLineAndReadsBack)
{
    AttrsPtr t = tree({{"b", Attr("2")}, {"a", Attr("1", true)}});
    EXPECT_EQ(R"({"a":{"locked":true,"value":"1"},"b":{"locked":false,"value":"2"}})", textForm(*t));
    EXPECT_EQ("{}", textForm(Attrs()));

    // Control bytes and a byte-order mark survive the attribute JSON.
    const std::string raw = "\xEF\xBB\xBFon\x07\x1B\tx";
    AttrsPtr original = sample();
    (*original)["raw"] = Attr(raw);
    Attrs back;
    ASSERT_TRUE(OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(textForm(*original), &back));
    EXPECT_EQ(raw, back["raw"].value);
    EXPECT_TRUE(back["a"].locked);
    ASSERT_TRUE(back["b"].nested);
    EXPECT_EQ("y", (*back["b"].nested)["x"].value);
    // An empty nested tree is written as {} and reads back as none: the trees then differ.
    EXPECT_NE(std::string::npos, textForm(*original).find(R"("e":{"attrs":{},)"));
    EXPECT_TRUE(back["e"].nested.isNull());
    EXPECT_FALSE(OstrelSession::CompareAttributes(*original, back));

    // The object form and the Value form carry the same tree.
    Attrs viaObject, viaValue;
    EXPECT_TRUE(OstrelSession::ConvertDynamicJSONATTRStoAttributes(
        OstrelSession::ConvertAttributesToDynamicJSONATTRS(*original), &viaObject));
    EXPECT_TRUE(OstrelSession::ConvertJSONATTRStoAttributes(OstrelSession::ConvertAttributesToJSONATTRS(*original),
                                                            &viaValue));
    EXPECT_TRUE(OstrelSession::CompareAttributes(back, viaObject));
    EXPECT_TRUE(OstrelSession::CompareAttributes(back, viaValue));
    EXPECT_TRUE(viaValue["a"].locked);
    EXPECT_EQ(raw, viaValue["raw"].value);
}

TEST(AttributeTree, ReadersFillWhatTheyCanAndRefuseWhatIsNotAnObject)
{
    Attrs out;
    out["kept"] = Attr("k");
    out["m"] = Attr("old", true, tree({{"z", Attr("z")}}));
    const std::string text =
        R"({"m":{"value":7},"n":{"locked":"false"},"o":"not an object","p":{"locked":true,"attrs":[]}})";
    ASSERT_TRUE(OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(text, &out));
    EXPECT_EQ("k", out["kept"].value);
    EXPECT_EQ("7", out["m"].value); // replaced whole, nested pointer included
    EXPECT_FALSE(out["m"].locked);
    EXPECT_TRUE(out["m"].nested.isNull());
    EXPECT_EQ("", out["n"].value);
    EXPECT_FALSE(out["n"].locked);
    EXPECT_EQ(0u, out.count("o"));
    EXPECT_TRUE(out["p"].locked);
    EXPECT_TRUE(out["p"].nested.isNull());
    EXPECT_EQ(4u, out.size());

    Attrs empty;
    EXPECT_TRUE(OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(std::string("{}"), &empty));
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(std::string("{}"), nullptr));
    int n = 0;
    for (const Poco::Dynamic::Var& bad :
         {Poco::Dynamic::Var(), Poco::Dynamic::Var(std::string("[]")), Poco::Dynamic::Var(std::string("\"text\"")),
          Poco::Dynamic::Var(std::string("{\"a\":")), Poco::Dynamic::Var(std::string("")), Poco::Dynamic::Var(5),
          Poco::Dynamic::Var(Poco::JSON::Object::Ptr())}) {
        Attrs untouched;
        EXPECT_FALSE(OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(bad, &untouched)) << "case " << n++;
        EXPECT_TRUE(untouched.empty());
    }
    EXPECT_FALSE(OstrelSession::ConvertDynamicJSONATTRStoAttributes(std::string("{}"), &out));
}

TEST(AttributeTree, CompactFormCleansValuesAndFoldsGroupValues)
{
    AttrsPtr t = tree({{"n", Attr("x", true, tree({{"y", Attr("z")}}))},
                       {"g", Attr("", false, tree({{"y", Attr("z")}}))},
                       {"s", Attr("\xEF\xBB\xBF" "a\x07" "b\x1B" "c\td\ne\rf\x08")}});
    EXPECT_EQ(R"({"g":{"y":"z"},"n":{"$$":"x","y":"z"},"s":"a b c\td\ne\rf\b"})", compact(*t));
    // "$$" replaces a nested attribute of that name.
    AttrsPtr clash = tree({{"n", Attr("outer", false, tree({{"$$", Attr("inner")}}))}});
    EXPECT_EQ(R"({"n":{"$$":"outer"}})", compact(*clash));
}

TEST(AttributeTree, ValueMapsBecomeObjectsOfTexts)
{
    std::map<std::string, Value> inner = {{"k", Value("v")}};
    std::map<std::string, Value> map = {{"a", Value(inner)}, {"b", Value(Dynamic::Any(5))}};
    std::ostringstream out;
    OstrelSession::ConvertJSONToDynamicJSON(map).extract<Poco::JSON::Object::Ptr>()->stringify(out);
    EXPECT_EQ(R"({"a":{"k":"v"},"b":"5"})", out.str());
}

TEST(AttributeTree, AliasesShareTheSourceEntryAndMissingCopiesAreLogged)
{
    Poco::AutoPtr<Capture> capture(new Capture);
    Poco::Logger& root = Poco::Logger::root();
    Poco::AutoPtr<Poco::Channel> previous(root.getChannel());
    root.setChannel(capture);

    AttrsPtr group = tree({{"x", Attr("1")}});
    Attrs log = {{"copies printed", Attr("3", true)}, {"title", Attr("T", false, group)}, {"username", Attr("u")}};
    OstrelSession::AddAliasAttributes("job 7", &log);
    EXPECT_EQ("3", log["NumCopies"].value);
    EXPECT_TRUE(log["NumCopies"].locked);
    EXPECT_EQ(group.get(), log["Title"].nested.get());
    EXPECT_EQ("u", log["Username"].value);
    EXPECT_EQ(0u, log.count("Status"));
    EXPECT_TRUE(capture->lines.empty());

    Attrs none = {{"status", Attr("done")}};
    OstrelSession::AddAliasAttributes("job 8", &none);
    EXPECT_EQ("done", none["Status"].value);
    OstrelSession::AddAliasAttributes("job 9", nullptr);
    root.setChannel(previous);
    ASSERT_EQ(2u, capture->lines.size());
    EXPECT_EQ("job 8: NumCopies not found in accounting log", capture->lines[0]);
    EXPECT_EQ("job 9: NumCopies not found in accounting log", capture->lines[1]);
}
