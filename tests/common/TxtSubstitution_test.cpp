#include "common/TxtSubstitution.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEvent;
typedef CmdPackages::StatusUpdate::eStatCat Cat;

// Gives the tests a view of the stored entries.
class TableProbe : public TxtSubstitution
{
public:
    using TxtSubstitution::TxtSubstitution;
    explicit TableProbe(const TxtSubstitution& other) : TxtSubstitution(other) {}

    size_t Size() const { return entries.size(); }
    // "stored key|value|type" of the entry for a key, or "" when absent.
    std::string Row(const std::string& key) const
    {
        auto it = entries.find(key);
        return it == entries.end() ? "" : it->first + "|" + it->second.value + "|" + it->second.type;
    }
};

// Collects every update raised on an event while it lives.
class Recorder
{
public:
    explicit Recorder(StatusEvent& event) : _event(event) { _event += Poco::delegate(this, &Recorder::OnStatus); }
    ~Recorder() { _event -= Poco::delegate(this, &Recorder::OnStatus); }

    void OnStatus(const void*, CmdPackages::StatusUpdate& update) { updates.push_back(update); }

    std::vector<CmdPackages::StatusUpdate> updates;

private:
    StatusEvent& _event;
};

std::string Lines(const std::vector<CmdPackages::StatusUpdate>& updates)
{
    std::string text;
    for (const auto& update : updates)
        text += update.FormattedMsg() + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Table

TEST(TxtSubstitutionTable, DefaultTableHoldsExactlyTheBuiltIns)
{
    struct Case { const char* key; const char* value; const char* type; };
    const Case builtIns[] = {
        {"{q}", "\"", "esc"},   {"{cr}", "\n", "esc"},  {"{bs}", "\\", "esc"},   {"{dbs}", "\\\\", "esc"},
        {"{lcb}", "{", "esc"},  {"{rcb}", "}", "esc"},  {"{sep}", "/", "esc"},   {"{JxT}", "", "xlt"},
        {"{TxJ}", "", "xlt"},   {"{TxT}", "", "xlt"},
    };
    TableProbe table;
    ASSERT_EQ(table.Size(), sizeof(builtIns) / sizeof(builtIns[0]));
    for (const auto& c : builtIns)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(table.Row(c.key), std::string(c.key) + "|" + c.value + "|" + c.type);
    }
}

TEST(TxtSubstitutionTable, KeysIgnoreLetterCaseAndKeepFirstText)
{
    TableProbe table;
    table.UpdateSubstitutionTable("{inspath}", "/opt/a", "pub");
    table.UpdateSubstitutionTable("{INSPATH}", "/opt/b", "pri");
    EXPECT_EQ(table.Size(), 11u);
    EXPECT_EQ(table.Row("{InsPath}"), "{inspath}|/opt/b|pri");

    std::string out;
    EXPECT_TRUE(table.ExpandString("{InsPath}/bin", "def", &out));
    EXPECT_EQ(out, "/opt/b/bin");
}

TEST(TxtSubstitutionTable, TwoArgumentUpdateKeepsOrDefaultsType)
{
    TableProbe table;
    EXPECT_TRUE(table.UpdateSubstitutionTable("{fresh}", "x"));
    EXPECT_EQ(table.Row("{fresh}"), "{fresh}|x|pri");
    EXPECT_TRUE(table.UpdateSubstitutionTable("{Q}", "'"));
    EXPECT_EQ(table.Row("{q}"), "{q}|'|esc");
}

TEST(TxtSubstitutionTable, DuplicateEntry)
{
    TableProbe table;
    table.UpdateSubstitutionTable("{src}", "value", "pub");
    table.UpdateSubstitutionTable("{dst}", "old", "esc");

    EXPECT_FALSE(table.DuplicateSubstitutionEntry("{absent}", "{new}"));
    EXPECT_EQ(table.Size(), 12u);
    EXPECT_EQ(table.Row("{new}"), "");

    EXPECT_TRUE(table.DuplicateSubstitutionEntry("{SRC}", "{NewKey}"));
    EXPECT_EQ(table.Row("{newkey}"), "{NewKey}|value|pub");

    EXPECT_TRUE(table.DuplicateSubstitutionEntry("{src}", "{DST}"));
    EXPECT_EQ(table.Row("{dst}"), "{dst}|value|esc");
}

TEST(TxtSubstitutionTable, MergeFirstTableWinsAndSharesItsReporter)
{
    StatusEvent firstEvent, secondEvent;
    TxtSubstitution first(firstEvent), second(secondEvent);
    first.UpdateSubstitutionTable("{k1}", "one", "pub");
    first.UpdateSubstitutionTable("{both}", "first", "pub");
    second.UpdateSubstitutionTable("{k2}", "two", "pub");
    second.UpdateSubstitutionTable("{BOTH}", "second", "pri");

    TableProbe merged(TxtSubstitution(first, second));
    EXPECT_EQ(merged.Row("{k1}"), "{k1}|one|pub");
    EXPECT_EQ(merged.Row("{k2}"), "{k2}|two|pub");
    EXPECT_EQ(merged.Row("{both}"), "{both}|first|pub");

    Recorder onFirst(firstEvent), onSecond(secondEvent);
    EXPECT_FALSE(merged.ExpandString("{nope}", "def", nullptr));
    EXPECT_EQ(onFirst.updates.size(), 1u);
    EXPECT_TRUE(onSecond.updates.empty());
}

TEST(TxtSubstitutionTable, TableUpdateSetsEveryEntry)
{
    TableProbe target;
    target.UpdateSubstitutionTable("{a}", "old", "pri");
    TxtSubstitution source;
    source.UpdateSubstitutionTable("{A}", "new", "pub");
    source.UpdateSubstitutionTable("{b}", "bee", "esc");

    EXPECT_TRUE(target.UpdateSubstitutionTable(source));
    EXPECT_EQ(target.Row("{a}"), "{a}|new|pub");
    EXPECT_EQ(target.Row("{b}"), "{b}|bee|esc");
}

TEST(TxtSubstitutionTable, CopiesShareReporterButNotEntries)
{
    StatusEvent event;
    Recorder recorder(event);
    TxtSubstitution original(event);
    original.UpdateSubstitutionTable("{a}", "1", "pub");

    TxtSubstitution::ContextPtr context = original.CreateNewContext();
    context->UpdateSubstitutionTable("{a}", "2");
    context->UpdateSubstitutionTable("{b}", "3", "pub");
    original.UpdateSubstitutionTable("{c}", "4", "pub");

    std::string out;
    EXPECT_FALSE(original.ExpandString("{a}{b}{c}", "pub", &out));
    EXPECT_EQ(out, "1{b}4");
    EXPECT_FALSE(context->ExpandString("{a}{b}{c}", "pub", &out));
    EXPECT_EQ(out, "23{c}");
    // Both warnings reach the original's event.
    EXPECT_EQ(recorder.updates.size(), 2u);

    TxtSubstitution copy(original);
    TxtSubstitution assigned;
    assigned = original;
    recorder.updates.clear();
    copy.ExpandString("{x}", "def", nullptr);
    assigned.ExpandString("{y}", "def", nullptr);
    EXPECT_EQ(recorder.updates.size(), 2u);
    EXPECT_TRUE(assigned.ExpandString("{a}", "def", &out));
    EXPECT_EQ(out, "1");
}

TEST(TxtSubstitutionTable, DefaultTableReportsOnNullUpdaterOnly)
{
    StatusEvent event;
    Recorder elsewhere(event);
    Recorder nullSide(TxtSubstitution::s_nullupdater.StatusEvent());
    TxtSubstitution table;
    EXPECT_FALSE(table.ExpandString("{undefined}", "def", nullptr));
    EXPECT_TRUE(elsewhere.updates.empty());
    ASSERT_EQ(nullSide.updates.size(), 1u);
    EXPECT_EQ(nullSide.updates[0].category, Cat::warning);
}

// ---------------------------------------------------------------------------
// Profiles and translations

TEST(TxtSubstitutionProfiles, TypeAdmittedByProfile)
{
    struct Case { const char* profile; const char* type; bool admitted; };
    const Case cases[] = {
        {"esc", "esc", true},   {"pub", "esc", false},  {"pub", "pub", true},   {"pri", "pub", false},
        {"all", "pri", true},   {"def", "xlt", true},   {"", "pri", true},      {"esc", "", true},
        {"esc", "def", true},   {"esc", "all", true},   {"~all", "all", false}, {"~all", "def", false},
        {"~all", "", false},    {"~all", "~pub", true}, {"~pri", "pub", true},  {"~pri", "pri", false},
        {"~pub", "pub", false}, {"~esc", "esc", false}, {"~esc", "pri", true},  {"~xlt", "xlt", false},
        {"~xlt", "esc", true},  {"xlt", "xlt", true},   {"bogus", "pub", false}, {"pub", "bogus", false},
        {"ALL", "pub", false},
        // Payload types set by the stdin mode stay usable in input and argument texts.
        {"~pri", "txt", true},  {"~pri", "json", true}, {"~esc", "txt", true},  {"~esc", "json", true},
        {"def", "txt", true},   {"def", "json", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.profile) + " / " + c.type);
        std::string value = "v";
        EXPECT_EQ(TxtSubstitution::s_translation.convert(c.profile, c.type, "{txt}", &value), c.admitted);
        EXPECT_EQ(value, "v");
    }
}

TEST(TxtSubstitutionProfiles, RawTranslationSkipsOnlyTheMaskTest)
{
    std::string value = "v";
    EXPECT_TRUE(TxtSubstitution::s_translation.convert("pub", "esc", "{tx0}", &value));
    EXPECT_TRUE(TxtSubstitution::s_translation.convert("~all", "all", "{tx0}", &value));
    EXPECT_FALSE(TxtSubstitution::s_translation.convert("bogus", "esc", "{tx0}", &value));
    EXPECT_FALSE(TxtSubstitution::s_translation.convert("all", "all", "{TXT}", &value));
    EXPECT_FALSE(TxtSubstitution::s_translation.convert("all", "all", "{nope}", &value));
    EXPECT_EQ(value, "v");
    EXPECT_TRUE(TxtSubstitution::s_translation.convert("all", "all", "{txj}", nullptr));
}

TEST(TxtSubstitutionProfiles, Translations)
{
    struct Case { const char* translation; std::string input; bool ok; std::string output; };
    const Case cases[] = {
        {"{txt}", "a\"b\\c", true, "a\"b\\c"},
        {"{tx0}", "{q}\"", true, "{q}\""},
        {"{jxt}", "\"line\\nnext \\\"q\\\"\"", true, "line\nnext \"q\""},
        {"{jxt}", "42", true, "42"},
        {"{jxt}", "word", true, "word"},
        {"{jxt}", "\"unterminated", false, "\"unterminated"},
        {"{txj}", "a\"b\nc\\d", true, "a\\\"b\\nc\\\\d"},
        {"{txj}", "", true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.translation) + " " + c.input);
        std::string value = c.input;
        EXPECT_EQ(TxtSubstitution::s_translation.convert("all", "pub", c.translation, &value), c.ok);
        EXPECT_EQ(value, c.output);
    }
}

// ---------------------------------------------------------------------------
// Expansion

// A table that reports on an event the test watches.
class ReportingTable : public ::testing::Test
{
protected:
    ReportingTable() : table(event), recorder(event) {}

    StatusEvent event;
    TxtSubstitution table;
    Recorder recorder;
};

class TxtSubstitutionExpand : public ReportingTable
{
protected:
    TxtSubstitutionExpand()
    {
        table.UpdateSubstitutionTable("{inspath}", "/opt/pkg 1", "pri");
        table.UpdateSubstitutionTable("{jsonpackage}", "{\"name\":\"p\"}", "pub");
        table.UpdateSubstitutionTable("{val}", "a\"b\nc", "pub");
        table.UpdateSubstitutionTable("{self}", "{self}", "pub");
        table.UpdateSubstitutionTable("{outer}", "x{q}y", "pub");
        table.UpdateSubstitutionTable("{jstr}", "\"j\\tk\"", "all");
        table.UpdateSubstitutionTable("{bogusxlt}", "", "xlt");
        table.UpdateSubstitutionTable("{badtype}", "zz", "secret");
        table.UpdateSubstitutionTable("{payload}", "{\"n\":1}", "json");
    }
};

TEST_F(TxtSubstitutionExpand, Cases)
{
    struct Case
    {
        const char* text;
        const char* profile;
        const char* output;
        bool result;
        const char* reports; // FormattedMsg lines
    };
    const Case cases[] = {
        {"no tokens here", "def", "no tokens here", true, ""},
        {"", "def", "", true, ""},
        {"{ not a token } {} {a.b} {a/b}", "def", "{ not a token } {} {a.b} {a/b}", true, ""},
        {"cd {INSPATH}{sep}bin", "def", "cd /opt/pkg 1/bin", true, ""},
        {"{{inspath}}", "def", "{/opt/pkg 1}", true, ""},
        {"[{undefined_token_x}]", "def", "[{undefined_token_x}]", false,
         "warning: leaving undefined substitution token ({undefined...)\n"},
        {"{short}", "def", "{short}", false, "warning: leaving undefined substitution token ({short})\n"},
        {"{a^b}", "def", "{a^b}", false, "warning: leaving undefined substitution token ({a^b})\n"},
        {"{q}", "esc", "\"", true, ""},
        {"{q}", "pub", "{q}", false, "warning: unable to convert substitution token ({q})\n"},
        {"{inspath}", "~pri", "{inspath}", false, "warning: unable to convert substitution token ({inspath})\n"},
        {"{self}!", "def", "{self}!", true, "processing: skipping identity substitution ({self})\n"},
        {"{outer}", "def", "x{q}y", true, ""},
        {"{TxJ}{val}|{TxT}{val}", "all", "a\\\"b\\nc|a\"b\nc", true, ""},
        {"{JxT}{jstr}", "def", "j\tk", true, ""},
        {"{bogusxlt}{val}{q}", "all", "{val}{q}", false,
         "warning: unable to convert substitution token ({val})\n"
         "warning: unable to convert substitution token ({q})\n"},
        {"{q}{TxJ}", "bogus", "{q}{TxJ}", false,
         "warning: unable to convert substitution token ({q})\n"
         "warning: unable to convert substitution token ({TxJ})\n"},
        {"{TxJ}{val}", "~xlt", "{TxJ}a\"b\nc", false, "warning: unable to convert substitution token ({TxJ})\n"},
        {"{badtype}", "def", "{badtype}", false, "warning: unable to convert substitution token ({badtype})\n"},
        {"{payload}", "~pri", "{\"n\":1}", true, ""},
        {"{TxJ}{payload}", "~esc", "{\\\"n\\\":1}", true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.text) + " / " + c.profile);
        recorder.updates.clear();
        std::string out = "unchanged";
        EXPECT_EQ(table.ExpandString(c.text, c.profile, &out), c.result);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(Lines(recorder.updates), c.reports);
    }
}

TEST_F(TxtSubstitutionExpand, UsedTokensAreCollectedAsWritten)
{
    std::set<std::string> used = {"{earlier}"};
    std::string out;
    EXPECT_FALSE(table.ExpandString("{INSPATH} {self} {undef} {TxJ}{jsonpackage} {q}", "all", &out, &used));
    const std::set<std::string> expected = {"{earlier}", "{INSPATH}", "{jsonpackage}", "{q}"};
    EXPECT_EQ(used, expected);

    // A defined token whose conversion fails is still recorded.
    used.clear();
    EXPECT_FALSE(table.ExpandString("{q}", "pub", &out, &used));
    EXPECT_EQ(used, std::set<std::string>{"{q}"});
}

TEST_F(TxtSubstitutionExpand, OutputMayBeInputOrNull)
{
    std::string text = "{inspath}/x";
    EXPECT_TRUE(table.ExpandString(text, "def", &text));
    EXPECT_EQ(text, "/opt/pkg 1/x");
    EXPECT_FALSE(table.ExpandString("{undef}", "def", nullptr));
}

TEST_F(TxtSubstitutionExpand, BytesThatAreNotUtf8AreKeptAndTokensStillExpand)
{
    // A signature template or an argument may hold any bytes: nothing is lost.
    std::string out = "unchanged";
    EXPECT_TRUE(table.ExpandString("bad \xff utf-8 {inspath}\xc3", "def", &out));
    EXPECT_EQ(out, "bad \xff utf-8 /opt/pkg 1\xc3");
    EXPECT_TRUE(recorder.updates.empty());
}

// ---------------------------------------------------------------------------
// Quoting and argument lists

TEST(TxtSubstitutionArgs, QuoteString)
{
    struct Case { std::string input; std::string output; };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\"b", "a\\\"b"},
        {"a\\\"b", "a\\\\\\\"b"},
        {"c:\\dir\\", "c:\\dir\\"},
        {"\xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC\"", "\xC3\xA9t\xC3\xA9 \\\"\xE2\x82\xAC\\\""},
        {"\xF0\x9F\x98\x80\\\"", "\xF0\x9F\x98\x80\\\\\\\""},
        // Bytes that are not UTF-8 are kept, not replaced.
        {"\xFF\"\xC3", "\xFF\\\"\xC3"},
    };
    TxtSubstitution table;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        std::string out;
        EXPECT_TRUE(table.QuoteString(c.input, &out));
        EXPECT_EQ(out, c.output);
        std::string same = c.input;
        EXPECT_TRUE(table.QuoteString(same, &same));
        EXPECT_EQ(same, c.output);
    }
    EXPECT_TRUE(table.QuoteString("x", nullptr));
}

TEST(TxtSubstitutionArgs, ConvertArgs)
{
    typedef std::vector<std::string> List;
    struct Case { std::string line; List args; };
    const Case cases[] = {
        {"prog \"a b\" \\\"", {"prog", "a b", "\""}},
        {"  one\t\ttwo   three  ", {"one", "two", "three"}},
        {"a \"\" b", {"a", "", "b"}},
        {"", {}},
        {" \t ", {}},
        {"\"a\tb\" c", {"a\tb", "c"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"never closed  x", {"never closed  x"}},
        {"\"in \\\" quote\"", {"in \" quote"}},
        {"ends\\", {"ends\\"}},
        {"c:\\dir\\sub x", {"c:\\dir\\sub", "x"}},
        {"a\\\\b", {"a\\\\b"}},
        {"\"dir\\\\\" next", {"dir\\", "next"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\xC3\xA9t\xC3\xA9 \"w\xC3\xB6rld \xE2\x82\xAC\"", {"\xC3\xA9t\xC3\xA9", "w\xC3\xB6rld \xE2\x82\xAC"}},
    };
    TxtSubstitution table;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        List args;
        EXPECT_TRUE(table.ConvertArgs(c.line, &args));
        EXPECT_EQ(args, c.args);
    }

    List appended = {"kept"};
    EXPECT_TRUE(table.ConvertArgs("a b", &appended));
    EXPECT_EQ(appended, (List{"kept", "a", "b"}));
    EXPECT_TRUE(table.ConvertArgs("a b", nullptr));
}

class TxtSubstitutionArgList : public ReportingTable
{
protected:
    TxtSubstitutionArgList()
    {
        table.UpdateSubstitutionTable("{inspath}", "/opt/p", "pri");
        table.UpdateSubstitutionTable("{quoted}", "say \"hi\"", "pub");
    }
};

TEST_F(TxtSubstitutionArgList, ExpandArgsQuotesAndDropsFailures)
{
    std::vector<std::string> out;
    std::set<std::string> used;
    EXPECT_TRUE(table.ExpandArgs({"{inspath}/run", "{quoted}", "a{q}b"}, &used, &out));
    EXPECT_EQ(out, (std::vector<std::string>{"/opt/p/run", "say \\\"hi\\\"", "a\\\"b"}));
    EXPECT_EQ(used, (std::set<std::string>{"{inspath}", "{quoted}", "{q}"}));

    out.clear();
    EXPECT_FALSE(table.ExpandArgs({"{inspath}", "--x={undefined}"}, nullptr, &out));
    EXPECT_EQ(out, std::vector<std::string>{"/opt/p"});
    EXPECT_TRUE(table.ExpandArgs({}, nullptr, nullptr));
}

TEST_F(TxtSubstitutionArgList, EscapeArgsAdmitsEscapeTypesOnly)
{
    std::vector<std::string> out;
    std::set<std::string> used;
    EXPECT_TRUE(table.EscapeArgs({"a{q}b", "{lcb}x{rcb}", "c{sep}d"}, &used, &out));
    EXPECT_EQ(out, (std::vector<std::string>{"a\\\"b", "{x}", "c/d"}));
    EXPECT_EQ(used, (std::set<std::string>{"{q}", "{lcb}", "{rcb}", "{sep}"}));

    out.clear();
    recorder.updates.clear();
    EXPECT_FALSE(table.EscapeArgs({"ok", "{inspath}", "{quoted}", "{TxJ}"}, nullptr, &out));
    EXPECT_EQ(out, std::vector<std::string>{"ok"});
    EXPECT_EQ(recorder.updates.size(), 3u);
}

TEST_F(TxtSubstitutionArgList, ResultCountsOnlyThisCallsItems)
{
    // A list that already holds items must not make a dropped argument look
    // like success.
    std::vector<std::string> out = {"earlier"};
    EXPECT_FALSE(table.ExpandArgs({"{inspath}", "{undefined}"}, nullptr, &out));
    EXPECT_EQ(out, (std::vector<std::string>{"earlier", "/opt/p"}));
    EXPECT_FALSE(table.EscapeArgs({"{q}", "{inspath}"}, nullptr, &out));
    EXPECT_EQ(out.size(), 3u);
}

} // namespace
