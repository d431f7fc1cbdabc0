// Bounded, entity-free parsing of media-list documents.
#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/Exception.h>
#include <Poco/SAX/XMLReader.h>
#include <Poco/XML/XMLWriter.h>

#include <string>
#include <vector>

namespace velmar_medialist {

Poco::AutoPtr<Poco::XML::Document> parse(std::istream& in, bool namespaces, std::size_t* bytes)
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
    Poco::XML::DOMParser parser;
    parser.setFeature(Poco::XML::DOMParser::FEATURE_FILTER_WHITESPACE, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, namespaces);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    return parser.parseMemory(text.data(), text.size());
}

void write(Poco::XML::Document* doc, std::ostream& out)
{
    Poco::XML::DOMWriter writer;
    writer.setNewLine("\n");
    writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
    writer.writeNode(out, doc);
}

} // namespace velmar_medialist
