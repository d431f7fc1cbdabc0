// Bounded, entity-free parsing of media-list documents.
#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/XMLReader.h>
#include <Poco/TextEncoding.h>
#include <Poco/XML/XMLWriter.h>

#include <expat.h>

#include <cstring>
#include <exception>
#include <vector>

namespace velmar_medialist {

namespace {

std::string readBounded(std::istream& in, std::size_t* bytes)
{
    std::string text;
    std::vector<char> block(65536);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (text.size() + got > kMaxDocumentBytes)
            throw Poco::DataFormatException("media list too large");
        text.append(block.data(), got);
    }
    if (bytes)
        *bytes = text.size();
    return text;
}

// Expat reports names as "uri<sep>local<sep>prefix", "uri<sep>local" or
// "local"; it refuses the separator inside a namespace name.
constexpr XML_Char kSeparator = '\t';

void qualifiedName(const XML_Char* name, std::string& out)
{
    const char* local = std::strchr(name, kSeparator);
    if (!local) {
        out.assign(name);
        return;
    }
    ++local;
    const char* prefix = std::strchr(local, kSeparator);
    if (!prefix) {
        out.assign(local);
        return;
    }
    out.assign(prefix + 1);
    out += ':';
    out.append(local, static_cast<std::size_t>(prefix - local));
}

int refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*)
{
    return XML_STATUS_ERROR;
}

int convertWith(void* encoding, const char* bytes)
{
    return static_cast<Poco::TextEncoding*>(encoding)->convert(reinterpret_cast<const unsigned char*>(bytes));
}

} // namespace

// The expat the document parser drives, set up as it sets it up for parse():
// namespaces with prefixes, no external entity of either kind, expat's
// default limits on entity expansion and the encodings POCO knows besides
// expat's own; without the copies its SAX layer makes of every name.
class Scanner
{
public:
    Scanner(const std::string& element, const std::function<void(const ScannedAttributes&)>& visit)
        : m_parser(XML_ParserCreateNS(nullptr, kSeparator)), m_element(element), m_visit(visit)
    {
        if (!m_parser)
            throw Poco::OutOfMemoryException("XML parser");
        XML_SetReturnNSTriplet(m_parser, 1);
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetExternalEntityRefHandler(m_parser, refuseExternalEntity);
        XML_SetUnknownEncodingHandler(m_parser, knownEncoding, this);
        XML_SetUserData(m_parser, this);
        XML_SetStartElementHandler(m_parser, startElement);
    }
    ~Scanner() { XML_ParserFree(m_parser); }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    void parse(const std::string& text)
    {
        // At most kMaxDocumentBytes, so the length fits.
        if (XML_Parse(m_parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK)
            return;
        if (m_failure)
            std::rethrow_exception(m_failure);
        throw Poco::XML::SAXParseException(XML_ErrorString(XML_GetErrorCode(m_parser)), "", "",
                                           static_cast<int>(XML_GetCurrentLineNumber(m_parser)),
                                           static_cast<int>(XML_GetCurrentColumnNumber(m_parser)));
    }

private:
    static void startElement(void* data, const XML_Char* name, const XML_Char** atts)
    {
        Scanner& self = *static_cast<Scanner*>(data);
        qualifiedName(name, self.m_name);
        if (self.m_name != self.m_element)
            return;
        ScannedAttributes& attributes = self.m_attributes;
        int count = 0;
        while (atts[2 * count])
            ++count;
        if (attributes.m_names.size() < static_cast<std::size_t>(count)) {
            attributes.m_names.resize(count);
            attributes.m_values.resize(count);
        }
        for (int i = 0; i < count; ++i) {
            qualifiedName(atts[2 * i], attributes.m_names[i]);
            attributes.m_values[i] = atts[2 * i + 1];
        }
        attributes.m_count = count;
        // Nothing may unwind through expat's own frames.
        try {
            self.m_visit(attributes);
        } catch (...) {
            self.m_failure = std::current_exception();
            XML_StopParser(self.m_parser, XML_FALSE);
        }
    }

    static int knownEncoding(void* data, const XML_Char* name, XML_Encoding* info)
    {
        Scanner& self = *static_cast<Scanner*>(data);
        self.m_encoding = Poco::TextEncoding::find(name);
        if (!self.m_encoding)
            return XML_STATUS_ERROR;
        const Poco::TextEncoding::CharacterMap& map = self.m_encoding->characterMap();
        for (int i = 0; i < 256; ++i)
            info->map[i] = map[i];
        info->data = self.m_encoding.get();
        info->convert = convertWith;
        info->release = nullptr;
        return XML_STATUS_OK;
    }

    XML_Parser m_parser;
    const std::string& m_element;
    const std::function<void(const ScannedAttributes&)>& m_visit;
    std::string m_name;
    ScannedAttributes m_attributes;
    Poco::TextEncoding::Ptr m_encoding;
    std::exception_ptr m_failure;
};

Poco::AutoPtr<Poco::XML::Document> parse(std::istream& in, bool namespaces, std::size_t* bytes)
{
    const std::string text = readBounded(in, bytes);
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::DOMParser::FEATURE_FILTER_WHITESPACE, true);
    // Scanner below reads as this parser does with namespaces on; the two
    // change together.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, namespaces);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    return parser.parseMemory(text.data(), text.size());
}

void scan(std::istream& in, const std::string& element, const std::function<void(const ScannedAttributes&)>& visit,
          std::size_t* bytes)
{
    const std::string text = readBounded(in, bytes);
    Scanner(element, visit).parse(text);
}

void scan(const std::string& text, const std::string& element,
          const std::function<void(const ScannedAttributes&)>& visit)
{
    if (text.size() > kMaxDocumentBytes)
        throw Poco::DataFormatException("media list too large");
    Scanner(element, visit).parse(text);
}

void write(Poco::XML::Document* doc, std::ostream& out)
{
    Poco::XML::DOMWriter writer;
    writer.setNewLine("\n");
    writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.writeNode(out, doc);
}

} // namespace velmar_medialist
