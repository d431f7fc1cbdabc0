// Elements of one name of an XML document as JSON attribute objects.
#include "sync/engine/VelmarSync.h"
#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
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
        // A scan, not a document: the same entries as AddEntry gives for each
        // element node, without building the tree first.
        velmar_medialist::scan(
            in, element,
            [&array](const velmar_medialist::ScannedAttributes& attributes) {
                const int count = attributes.count();
                if (count == 0)
                    return;
                Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
                for (int i = 0; i < count; ++i)
                    entry->set(attributes.name(i), Poco::Dynamic::Var(attributes.value(i)));
                array.add(entry);
            },
            &bytes);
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
