// Server texts to UTF-8: the converter cache, ICU conversion with buffer
// growth, and MIBenum numbers.
#include "sync/session/OstrelSession.h"
#include "sync/session/UTF8Converter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using kvt_common::OstrelSession;
using namespace QORSTRINGCONVERT;

TEST(UTF8Converter, CacheSharesOneConverterPerEncodingAndReadsNumbers)
{
    auto a = OstrelSession::LookupUTF8Converter("MacRoman");
    auto b = OstrelSession::LookupUTF8Converter("MacRoman");
    EXPECT_EQ(a.get(), b.get());
    // 2027 is "macintosh"; cached under the number's text.
    auto byNumber = OstrelSession::LookupUTF8Converter("2027");
    EXPECT_NE(a.get(), byNumber.get());
    EXPECT_EQ(byNumber.get(), OstrelSession::LookupUTF8Converter("2027").get());
    for (auto* c : {a.get(), byNumber.get()}) {
        EXPECT_EQ("Caf\xC3\xA9 \xC3\xA4 \xE2\x80\x93 Z\xC3\xBCrich", c->Convert("Caf\x8E \x8A \xD0 Z\x9Frich"));
        EXPECT_EQ("plain ascii", c->Convert("plain ascii"));
    }
}

TEST(UTF8Converter, UnknownCharsetEmptyTextAndNoImplementationKeepOrEmpty)
{
    EXPECT_EQ("caf\x8E", OstrelSession::LookupUTF8Converter("no-such-charset")->Convert("caf\x8E"));
    EXPECT_EQ("caf\x8E", OstrelSession::LookupUTF8Converter("")->Convert("caf\x8E"));
    EXPECT_EQ("", OstrelSession::LookupUTF8Converter("macintosh")->Convert(""));
    UTF8Converter none;
    EXPECT_EQ("", none.Convert("text"));
}

TEST(UTF8Converter, LongTextIsConvertedWholeAndBuffersShrinkAgain)
{
    ICUUTF8Converter c("macintosh", 1024, 1024);
    // 1500 two-byte characters: 1500 UTF-16 units, 3000 UTF-8 bytes.
    const std::string in(1500, '\x8A');
    std::string expected;
    for (int i = 0; i < 1500; ++i)
        expected += "\xC3\xA4";
    EXPECT_EQ(expected, c.Convert(in));
    EXPECT_EQ(1024u, c.WideBufferSize());
    EXPECT_EQ(1024u, c.ByteBufferSize());
    EXPECT_EQ("\xC3\xA4", c.Convert("\x8A"));

    EXPECT_EQ(expected, ConvertToUTF8(in, "macintosh"));
    EXPECT_EQ("", ConvertToUTF8("", "macintosh"));
}

TEST(MIBEnumSet, NumbersMapToRegistryNames)
{
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"106", "UTF-8"}, {"1,015", "UTF-16"}, {"2027", "macintosh"}, {"3", "US-ASCII"},
        {"2260", "CP50220"}, {"utf8", ""},  {"1", ""},           {"107", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, MIBEnumSet::LookupMimename(c.text)) << c.text;
    EXPECT_EQ(257u, MIBEnumSet::m_LUT.size());
    EXPECT_EQ(std::string("static struct{ int n; std::string name; } table[] =\n{\n\t{ 3, \"US-ASCII\" },\n};\n"),
              MIBEnumSet::MakeDefaultLookupTable({{3, "US-ASCII"}}));
    EXPECT_NE(std::string::npos, MIBEnumSet::ListConverterNames().find("\n    "));
}

// The table is process-wide: whichever source comes first decides it.
TEST(MIBEnumSet, RegistryFileReadFirstWinsOverBuiltInRows)
{
    const char* registry = "<registry><registry id='character-sets'>"
                           "<record><name>utf-8-lower</name><value>106</value></record>"
                           "<record><name>odd</name><value>x</value></record>"
                           "<record><name></name><value>5</value></record>"
                           "</registry></registry>";
    pid_t pid = ::fork();
    if (pid == 0) {
        MIBEnumSet::m_LUT.clear(); // as in a fresh process
        std::istringstream in(registry);
        MIBEnumSet table(in);
        bool ok = MIBEnumSet::LookupMimename(106) == "utf-8-lower" && MIBEnumSet::LookupMimename(0) == "odd" &&
                  MIBEnumSet::LookupMimename(5) == "" && MIBEnumSet::LookupMimename(2027) == "";
        // A missing file later changes nothing.
        MIBEnumSet again("/no/such/registry.xml");
        ok = ok && MIBEnumSet::LookupMimename(106) == "utf-8-lower";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Read after the built-in rows, the file changes nothing.
    MIBEnumSet::LookupMimename(3);
    std::istringstream in(registry);
    MIBEnumSet table(in);
    EXPECT_EQ("UTF-8", MIBEnumSet::LookupMimename(106));
    // Malformed XML leaves the built-in rows.
    std::istringstream bad("<registry><record>");
    MIBEnumSet::PopulateLookupTable(bad);
    EXPECT_EQ("UTF-8", MIBEnumSet::LookupMimename(106));
}
