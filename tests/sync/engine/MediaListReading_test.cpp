// Reading a media list into attribute objects gives what the document path
// (parse, then every element node of the name through AddEntry) gives, for
// good, odd and hostile input alike.
#include "sync/engine/MediaListDocument.h"
#include "sync/engine/VelmarSync.h"

#include "tests/support/TestFiles.h"

#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// How the list was read before the scan: through the whole document.
bool readThroughDocument(std::istream& in, const std::string& element, Poco::JSON::Array* out)
{
    try {
        std::size_t bytes = 0;
        Poco::AutoPtr<Poco::XML::Document> doc = velmar_medialist::parse(in, true, &bytes);
        Poco::XML::NodeIterator it(doc, Poco::XML::NodeFilter::SHOW_ELEMENT);
        for (Poco::XML::Node* node = it.nextNode(); node; node = it.nextNode())
            if (node->nodeName() == element)
                CVelmarSync::MediaList::AddEntry(node, out);
        return in.eof() && bytes > 0;
    } catch (...) {
        out->clear();
        return false;
    }
}

std::string text(const Poco::JSON::Array& array)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(array, out);
    return out.str();
}

// An entry already in the array shows whether a failure clears it.
Poco::JSON::Array::Ptr seeded()
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    Poco::JSON::Object::Ptr before = new Poco::JSON::Object;
    before->set("before", std::string("yes"));
    array->add(before);
    return array;
}

// root: the document element, where &e9; expands to 10^9 "ha".
std::string laughs(const std::string& root)
{
    std::string dtd = "<!DOCTYPE L [<!ENTITY e0 \"ha\">";
    for (int i = 1; i < 10; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]>" + root;
}

// Each byte as one UTF-16 unit (so Latin-1 text keeps its characters), after
// the byte order mark.
std::string utf16(const std::string& latin1, bool bigEndian)
{
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : latin1) {
        const char units[2] = {bigEndian ? '\0' : c, bigEndian ? c : '\0'};
        out.append(units, 2);
    }
    return out;
}

} // namespace

TEST(MediaListReading, SameEntriesAsThroughTheDocument)
{
    kvt_test::TempDir dir;
    const std::string secret = dir.path() + "/secret.txt";
    kvt_test::WriteFile(secret, "do not read");
    kvt_test::WriteFile(dir.path() + "/secret.dtd", "<!ENTITY leak \"do not read\">");
    const std::string url = "file://" + secret;

    const struct {
        const char* name;
        std::string xml;
        const char* element;
        bool read;
        std::size_t entries; // besides the seeded one
    } cases[] = {
        {"plain list",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaList>\n  <Media ID=\"1\" N=\"Gloss\" D=\"A4\"/>\n"
         "  <Media ID=\"2\" N=\"Matt\" D=\"\"/>\n  <Other ID=\"3\"/>\n</MediaList>\n",
         "Media", true, 2},
        {"nested elements of the name",
         "<L><Media a=\"1\"><Media b=\"2\"><X><Media c=\"3\"/></X></Media></Media><Media d=\"4\"/></L>", "Media", true,
         4},
        {"the root is of the name", "<Media a=\"1\"><Media b=\"2\"/></Media>", "Media", true, 2},
        {"prefixes and a default namespace",
         "<m:L xmlns:m=\"urn:m\" xmlns=\"urn:d\" xmlns:q=\"urn:q\"><Media q:MID=\"1\" N=\"a\"/>"
         "<m:Media m:MID=\"2\" N=\"b\"/><q:Media xmlns:r=\"urn:r\" r:x=\"3\"/></m:L>",
         "Media", true, 1},
        {"a prefixed element name", "<m:L xmlns:m=\"urn:m\"><Media a=\"1\"/><m:Media m:b=\"2\"/></m:L>", "m:Media",
         true, 1},
        {"the local name alone", "<m:L xmlns:m=\"urn:m\"><m:Media a=\"1\"/></m:L>", "Media", true, 0},
        {"namespace declarations as attributes",
         "<L><Media xmlns=\"urn:d\" xmlns:p=\"urn:p\" p:a=\"1\" b=\"2\"/><Media xmlns=\"urn:x\"/>"
         "<Media xmlns:p=\"urn:p\"/></L>",
         "Media", true, 1},
        {"references in values",
         "<!DOCTYPE L [<!ENTITY e \"v&#38;#38;lue\"><!ENTITY n \"&e;-&#x4E;\">]>"
         "<L><Media a=\"&lt;&amp;&gt;&quot;&apos;\" b=\"&#65;&#x42;&#x20AC;&#128512;\" c=\"&e;\" d=\"&n;\"/></L>",
         "Media", true, 1},
        {"white space in values",
         "<L><Media a=\"x\ny\tz\r\nw\" b=\"&#10;&#9;&#13;\" c=\"  two  spaces  \" d=\"\"/></L>", "Media", true,
         1},
        {"declared attribute types and defaults",
         "<!DOCTYPE L [<!ATTLIST Media id ID #IMPLIED t NMTOKENS #IMPLIED def CDATA \"d\" fix CDATA #FIXED "
         "\"f\">]><L><Media id=\"  i1  \" t=\"  a   b  \"/><Media def=\"mine\"/><Media/></L>",
         "Media", true, 3},
        {"elements without attributes", "<L><Media/><Media></Media><Media>text</Media><Media a=\"1\"/></L>",
         "Media", true, 1},
        {"no element of the name", "<L><Other a=\"1\"/></L>", "Media", true, 0},
        {"comments, instructions and sections",
         "<?xml version=\"1.0\"?><!-- c --><?pi x?><L><![CDATA[<Media a=\"1\"/>]]><!-- <Media b=\"2\"/> -->"
         "<Media c=\"3\"/></L>",
         "Media", true, 1},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><L><Media a=\"caf\xE9\"/></L>", "Media",
         true, 1},
        {"byte order mark", "\xEF\xBB\xBF<L><Media a=\"1\"/></L>", "Media", true, 1},
        {"unfinished document", "<MediaList><Media a=\"1\"/><Media", "Media", false, 0},
        {"mismatched tags", "<L><Media a=\"1\"></L></Media>", "Media", false, 0},
        {"an unbound prefix", "<L><Media a=\"1\"/><Media QOR:MID=\"1\"/></L>", "Media", false, 0},
        {"a repeated attribute", "<L><Media a=\"1\" a=\"2\"/></L>", "Media", false, 0},
        {"the same attribute by two prefixes",
         "<L xmlns:p=\"urn:x\" xmlns:q=\"urn:x\"><Media p:a=\"1\" q:a=\"2\"/></L>", "Media", false, 0},
        {"an entity giving a bare ampersand", "<!DOCTYPE L [<!ENTITY e \"v&#38;lue\">]><L><Media a=\"&e;\"/></L>",
         "Media", false, 0},
        {"an undeclared entity", "<L><Media a=\"&nope;\"/></L>", "Media", false, 0},
        {"a bad character reference", "<L><Media a=\"&#0;\"/></L>", "Media", false, 0},
        {"text after the root", "<L><Media a=\"1\"/></L>tail", "Media", false, 0},
        {"a second root", "<L><Media a=\"1\"/></L><L/>", "Media", false, 0},
        {"malformed bytes", "<L><Media a=\"\xC3\x28\"/></L>", "Media", false, 0},
        {"empty input", "", "Media", false, 0},
        {"white space only", " \n\t", "Media", false, 0},
        {"an external entity in content",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE L [<!ENTITY s SYSTEM \"" + url +
             "\">]>\n<L><Media N=\"x\">&s;</Media></L>\n",
         "Media", false, 0},
        {"an external entity in a value", "<!DOCTYPE L [<!ENTITY s SYSTEM \"" + url + "\">]><L><Media a=\"&s;\"/></L>",
         "Media", false, 0},
        // Entities the unread declarations would give come out empty.
        {"an external subset",
         "<!DOCTYPE L SYSTEM \"file://" + dir.path() + "/secret.dtd\"><L><Media a=\"&leak;\"/></L>", "Media", true,
         1},
        {"an external parameter entity",
         "<!DOCTYPE L [<!ENTITY % p SYSTEM \"file://" + dir.path() + "/secret.dtd\"> %p;]><L><Media a=\"&leak;\"/></L>",
         "Media", true, 1},
        {"entity expansion", laughs("<L><Media a=\"&e9;\"/></L>"), "Media", false, 0},
        {"entity expansion in content", laughs("<L><Media a=\"1\">&e9;</Media></L>"), "Media", false, 0},
        {"UTF-16", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><L><Media a=\"caf\xE9\"/></L>", false),
         "Media", true, 1},
        {"UTF-16 big-endian, undeclared", utf16("<L><p:Media xmlns:p=\"urn:p\" p:a=\"\xE9\"/></L>", true),
         "p:Media", true, 1},
        {"an encoding only POCO knows",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><L><Media a=\"\x80\x9C caf\xE9\"/></L>", "Media", true,
         1},
        {"another encoding only POCO knows",
         "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><L><Media a=\"\xA4\xBD\"/></L>", "Media", true, 1},
        {"a multi-byte encoding only POCO knows", "<?xml version=\"1.0\" encoding=\"UTF-32\"?><L><Media a=\"1\"/></L>",
         "Media", false, 0},
        {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?><L><Media a=\"1\"/></L>", "Media", false,
         0},
        {"the xml prefix", "<L><Media xml:lang=\"en\" xml:space=\"preserve\" a=\"1\"/></L>", "Media", true, 1},
        {"a tab in a namespace name", "<L xmlns:p=\"urn:a&#9;b\"><Media p:a=\"1\"/></L>", "Media", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream oldIn(c.xml);
        std::istringstream newIn(c.xml);
        Poco::JSON::Array::Ptr before = seeded();
        Poco::JSON::Array::Ptr after = seeded();
        const bool oldRead = readThroughDocument(oldIn, c.element, before);
        const bool newRead = CVelmarSync::MediaList::ReadMedialist(newIn, c.element, after);
        EXPECT_EQ(oldRead, newRead);
        EXPECT_EQ(text(*before), text(*after));
        EXPECT_EQ(c.read, newRead);
        EXPECT_EQ(c.read ? c.entries + 1 : 0u, after->size()) << text(*after);
        EXPECT_EQ(std::string::npos, text(*after).find("do not read"));
    }
}
