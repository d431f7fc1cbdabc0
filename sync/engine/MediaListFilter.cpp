// Media lists cut down to the media to import, written back as XML.
#include "sync/engine/MediaListDocument.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <functional>

namespace {

// Visits the elements of one name; the next node is taken before the visitor
// may remove the current one.
void eachElement(Poco::XML::Document* doc, const std::string& element,
                 const std::function<void(Poco::XML::Element*)>& visit)
{
    Poco::XML::NodeIterator it(doc, Poco::XML::NodeFilter::SHOW_ELEMENT);
    Poco::XML::Node* node = it.nextNode();
    while (node) {
        Poco::XML::Node* next = it.nextNode();
        if (node->nodeName() == element)
            visit(static_cast<Poco::XML::Element*>(node));
        node = next;
    }
}

void removeElement(Poco::XML::Element* e)
{
    if (e->parentNode())
        e->parentNode()->removeChild(e);
}

} // namespace

std::string CVelmarSync::MediaList::GetAttributeValue(Poco::XML::Node* node, const std::string& name)
{
    if (!node)
        return {};
    Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = node->attributes();
    if (!attributes)
        return {};
    Poco::XML::Node* a = attributes->getNamedItem(name);
    return a ? a->nodeValue() : std::string();
}

bool CVelmarSync::MediaList::FilterMedialist(std::istream& in, std::ostream& out, const std::string& element,
                                             int32_t mediaId,
                                             const std::map<int32_t, std::map<std::string, std::string>>& overrides)
{
    try {
        Poco::AutoPtr<Poco::XML::Document> doc = velmar_medialist::parse(in, false);
        const auto found = overrides.find(mediaId);
        eachElement(doc, element, [&](Poco::XML::Element* e) {
            std::string id = e->getAttribute("QOR:ZuPaperCatalogID");
            if (id.empty())
                id = e->getAttribute("QOR:MID");
            int value = 0;
            if (id.empty() || !Poco::NumberParser::tryParse(id, value, ',') || value != mediaId) {
                removeElement(e);
                return;
            }
            if (found == overrides.end())
                return;
            for (const auto& attribute : found->second)
                if (e->hasAttribute(attribute.first))
                    e->setAttribute(attribute.first, attribute.second);
        });
        velmar_medialist::write(doc, out);
        return true;
    } catch (...) {
        return false;
    }
}

bool CVelmarSync::MediaList::FilterMedialist(std::istream& in, std::ostream& out, const std::string& element,
                                             const std::vector<std::string>& keyNames,
                                             const MediaCollection& media)
{
    try {
        Poco::AutoPtr<Poco::XML::Document> doc = velmar_medialist::parse(in, false);
        eachElement(doc, element, [&](Poco::XML::Element* e) {
            std::string name;
            for (const auto& key : keyNames)
                name += e->getAttribute(key);
            for (const auto& item : media)
                if (Poco::icompare(item.name, name) == 0) {
                    removeElement(e);
                    return;
                }
        });
        velmar_medialist::write(doc, out);
        return true;
    } catch (...) {
        return false;
    }
}
