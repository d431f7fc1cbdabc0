// Media cut out of a media list parsed once.
#include "sync/engine/MediaListCutter.h"

#include "sync/engine/MediaListDocument.h"

#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/NumberParser.h>

#include <set>
#include <sstream>

namespace velmar_medialist {

Cutter::Cutter(const std::string& text, const std::string& element)
{
    try {
        std::istringstream in(text);
        m_doc = parse(in, false);
    } catch (...) {
        m_doc = nullptr;
        return;
    }
    // Every element of the name leaves the tree and waits, indexed by id,
    // until a cut puts it back under its parent for one write.
    std::vector<Poco::XML::Element*> found;
    Poco::XML::NodeIterator it(m_doc, Poco::XML::NodeFilter::SHOW_ELEMENT);
    for (Poco::XML::Node* node = it.nextNode(); node; node = it.nextNode())
        if (node->nodeName() == element)
            found.push_back(static_cast<Poco::XML::Element*>(node));
    for (Poco::XML::Element* e : found) {
        Poco::XML::Node* parent = e->parentNode();
        Entry entry{Poco::AutoPtr<Poco::XML::Element>(e, true), parent};
        if (parent)
            parent->removeChild(e);
        std::string id = e->getAttribute("QOR:ZuPaperCatalogID");
        if (id.empty())
            id = e->getAttribute("QOR:MID");
        int value = 0;
        if (!id.empty() && Poco::NumberParser::tryParse(id, value, ','))
            m_byId[value].push_back(entry);
    }
}

Cutter::~Cutter() = default;

bool Cutter::cut(const std::vector<int32_t>& ids, const std::map<std::string, std::string>& overrides,
                 std::ostream& out)
{
    if (!m_doc)
        return true;
    std::vector<Entry*> chosen;
    for (int32_t id : std::set<int32_t>(ids.begin(), ids.end())) {
        auto found = m_byId.find(id);
        if (found != m_byId.end())
            for (Entry& entry : found->second)
                if (entry.parent)
                    chosen.push_back(&entry);
    }
    if (chosen.empty())
        return true;
    for (Entry* entry : chosen) {
        for (const auto& attribute : overrides)
            if (entry->element->hasAttribute(attribute.first))
                entry->element->setAttribute(attribute.first, attribute.second);
        entry->parent->appendChild(entry->element);
    }
    bool ok = true;
    try {
        write(m_doc, out);
    } catch (...) {
        ok = false;
    }
    for (Entry* entry : chosen)
        entry->parent->removeChild(entry->element);
    return ok && out.good();
}

} // namespace velmar_medialist
