// One media list parsed once, from which the media of given ids are cut out
// one import at a time: each cut costs the size of the media written, not of
// the whole list.
#pragma once

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmar_medialist {

class Cutter
{
public:
    // Parses the text (entity-free, bounded; see parse()). A text that is not
    // a media list leaves the cutter empty: every cut gives no output.
    Cutter(const std::string& text, const std::string& element);
    Cutter(const Cutter&) = delete;
    Cutter& operator=(const Cutter&) = delete;
    ~Cutter();

    bool parsed() const { return !m_doc.isNull(); }
    // Writes the list holding only the elements whose id ("QOR:ZuPaperCatalogID",
    // else "QOR:MID") is one of the ids, each with the attributes of overrides it
    // already has set to the given texts (the overrides stay on the element).
    // Nothing is written when no element has one of the ids; false on a write
    // failure.
    bool cut(const std::vector<int32_t>& ids, const std::map<std::string, std::string>& overrides,
             std::ostream& out);

private:
    struct Entry {
        Poco::AutoPtr<Poco::XML::Element> element;
        Poco::XML::Node* parent;
    };
    Poco::AutoPtr<Poco::XML::Document> m_doc;
    std::unordered_map<int32_t, std::vector<Entry>> m_byId;
};

} // namespace velmar_medialist
