// Elements of one name of an XML document as JSON attribute objects.
#include "sync/engine/VelmarSync.h"
#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/JSON/Object.h>

CVelmarSync::MediaList::MediaList(std::istream& in, const std::string& element) : entries(new Poco::JSON::Array)
{
    if (!ReadMedialist(in, element, entries.get()))
        entries = nullptr;
}

bool CVelmarSync::MediaList::ReadMedialist(std::istream& in, const std::string& element, Poco::JSON::Array* out)
{
    Poco::JSON::Array dropped;
    Poco::JSON::Array& array = out ? *out : dropped;
    try {
        std::size_t bytes = 0;
        Poco::AutoPtr<Poco::XML::Document> doc = velmar_medialist::parse(in, true, &bytes);
        Poco::XML::NodeIterator it(doc, Poco::XML::NodeFilter::SHOW_ELEMENT);
        for (Poco::XML::Node* node = it.nextNode(); node; node = it.nextNode())
            if (node->nodeName() == element)
                AddEntry(node, &array);
        return in.eof() && bytes > 0;
    } catch (...) {
        array.clear();
        return false;
    }
}

bool CVelmarSync::MediaList::AddEntry(Poco::XML::Node* node, Poco::JSON::Array* out)
{
    if (!node || !out)
        return false;
    Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = node->attributes();
    if (!attributes || attributes->length() == 0)
        return false;
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    for (unsigned long i = 0; i < attributes->length(); ++i) {
        Poco::XML::Node* a = attributes->item(i);
        entry->set(a->nodeName(), a->nodeValue());
    }
    out->add(entry);
    return true;
}
