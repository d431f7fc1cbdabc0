// Bounded, entity-free parsing of media-list documents.
#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>
#include <Poco/XML/XMLWriter.h>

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

// The same reader settings for the document and the scan, so both see the
// same elements, names and attributes and fail on the same input.
template <typename Parser> void configure(Parser& parser, bool namespaces)
{
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, namespaces);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
}

class ElementVisitor : public Poco::XML::DefaultHandler
{
public:
    ElementVisitor(const std::string& element, const std::function<void(const Poco::XML::Attributes&)>& visit)
        : m_element(element), m_visit(visit)
    {
    }

    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&, const Poco::XML::XMLString& qname,
                      const Poco::XML::Attributes& attributes) override
    {
        if (qname == m_element)
            m_visit(attributes);
    }

private:
    const std::string& m_element;
    const std::function<void(const Poco::XML::Attributes&)>& m_visit;
};

} // namespace

Poco::AutoPtr<Poco::XML::Document> parse(std::istream& in, bool namespaces, std::size_t* bytes)
{
    const std::string text = readBounded(in, bytes);
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::DOMParser::FEATURE_FILTER_WHITESPACE, true);
    configure(parser, namespaces);
    return parser.parseMemory(text.data(), text.size());
}

void scan(std::istream& in, const std::string& element,
          const std::function<void(const Poco::XML::Attributes&)>& visit, std::size_t* bytes)
{
    const std::string text = readBounded(in, bytes);
    // The document parser reads with prefixes, so its names are qualified.
    Poco::XML::SAXParser parser;
    configure(parser, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    ElementVisitor visitor(element, visit);
    parser.setContentHandler(&visitor);
    parser.parseMemoryNP(text.data(), text.size());
}

void write(Poco::XML::Document* doc, std::ostream& out)
{
    Poco::XML::DOMWriter writer;
    writer.setNewLine("\n");
    writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.writeNode(out, doc);
}

} // namespace velmar_medialist
