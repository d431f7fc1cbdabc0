// The server's paper catalog as a list of media with their flags.
#include "sync/engine/VelmarSync.h"
#include "sync/engine/MediaListDocument.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <unordered_set>

using kvt_common::OstrelSession;

namespace {

// A member as text: JSON rows carry numbers (a "QOR:MID" of the JSON edition)
// where media lists carry text.
std::string asText(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(std::string))
        return value.extract<std::string>();
    try {
        return value.isEmpty() ? std::string() : value.convert<std::string>();
    } catch (...) {
        return {};
    }
}

// A member's text as the attributes hold it, "" when the entry lacks it.
const std::string& memberText(const std::map<std::string, std::string>& attributes, const std::string& name)
{
    static const std::string none;
    const auto found = attributes.find(name);
    return found == attributes.end() ? none : found->second;
}

bool parseNumber(const std::string& text, int& value)
{
    return Poco::NumberParser::tryParse(text, value, ',');
}

// Media items made from entries' attributes, in list order: an entry without
// a name or id is left out, and one whose name is in the list already (in
// any case) is marked a duplicate.
class CatalogBuilder
{
public:
    CatalogBuilder(const std::vector<std::string>& keyNames, OstrelSession::MediaCollection& media,
                   std::map<int32_t, std::string>* ids, std::map<std::string, bool>* names, std::size_t more)
        : m_keyNames(keyNames), m_media(media), m_ids(ids), m_names(names)
    {
        // Names already in the list, in any case: one look-up per entry, not a scan.
        m_seen.reserve(media.size() + more);
        for (const auto& item : media)
            m_seen.insert(Poco::toLower(item.name));
        media.reserve(media.size() + more);
    }

    void add(std::map<std::string, std::string>&& attributes)
    {
        static const std::string catalogIdKey("QOR:ZuPaperCatalogID"), midKey("QOR:MID"),
            publishKey("QOR:Publish"), dimensionKey("Dimension"), lockingKey("LockingLevel"),
            productKey("ProductID");
        std::string name;
        for (const auto& key : m_keyNames) {
            const auto found = attributes.find(key);
            if (found != attributes.end())
                name += found->second;
        }
        const std::string* idText = &memberText(attributes, catalogIdKey);
        if (idText->empty())
            idText = &memberText(attributes, midKey);
        int id = 0;
        if (name.empty() || idText->empty() || !parseNumber(*idText, id))
            return;
        const std::string& publish = memberText(attributes, publishKey);
        int level = 0;
        uint32_t flags = 0;
        if (memberText(attributes, dimensionKey).empty())
            flags |= 0x2;
        if (publish.empty() || !OstrelSession::IsFeatureOff(publish))
            flags |= 0x4;
        const auto locking = attributes.find(lockingKey);
        if (locking != attributes.end() && parseNumber(locking->second, level) && level > 0)
            flags |= 0x40;
        if (!m_seen.insert(Poco::toLower(name)).second) {
            flags |= 0x1;
            if (m_names)
                m_names->insert({name, true});
        }
        if (m_ids)
            m_ids->insert({id, name});
        m_media.emplace_back();
        OstrelSession::MEDIACOLLECTIONITEM& item = m_media.back();
        item.productID = memberText(attributes, productKey);
        item.name = std::move(name);
        item.mediaID = id;
        item.flags = flags;
        item.attributes = std::move(attributes);
    }

private:
    const std::vector<std::string>& m_keyNames;
    OstrelSession::MediaCollection& m_media;
    std::map<int32_t, std::string>* m_ids;
    std::map<std::string, bool>* m_names;
    std::unordered_set<std::string> m_seen;
};

} // namespace

bool CVelmarSync::ConvertMediaCatalog(const std::vector<std::string>& keyNames, Poco::JSON::Array::Ptr entries,
                                      MediaCollection* media,
                                      std::map<int32_t, std::string>* ids, std::map<std::string, bool>* names)
{
    if (!media)
        return false;
    if (!entries)
        throw Poco::NullPointerException();
    CatalogBuilder builder(keyNames, *media, ids, names, entries->size());
    // The entries are read in place: Array::get and Object::get hand out copies.
    for (const Poco::Dynamic::Var& value : *entries) {
        if (value.type() != typeid(Poco::JSON::Object::Ptr))
            continue;
        const Poco::JSON::Object::Ptr& entry = value.extract<Poco::JSON::Object::Ptr>();
        if (!entry)
            continue;
        // Each member is converted once; the members come in key order.
        std::map<std::string, std::string> attributes;
        for (const auto& member : *entry)
            attributes.emplace_hint(attributes.end(), member.first, asText(member.second));
        builder.add(std::move(attributes));
    }
    return true;
}

bool CVelmarSync::ConvertMediaListText(const std::vector<std::string>& keyNames, const std::string& text,
                                       MediaCollection* media, std::map<int32_t, std::string>* ids,
                                       std::map<std::string, bool>* names, const MediaListVisit& visit)
{
    if (!media || text.empty())
        return false;
    // The items the JSON array of the list's elements gives, without the
    // array; a list that does not read adds nothing.
    const std::size_t before = media->size();
    std::map<int32_t, std::string> readIds;
    std::map<std::string, bool> readNames;
    bool visitorThrew = false;
    try {
        CatalogBuilder builder(keyNames, *media, ids ? &readIds : nullptr, names ? &readNames : nullptr, 0);
        velmar_medialist::scan(text, "Media", [&](const velmar_medialist::ScannedAttributes& scanned) {
            if (visit) {
                // What the visitor throws is the caller's; the rest only means no list.
                visitorThrew = true;
                visit(scanned);
                visitorThrew = false;
            }
            const int count = scanned.count();
            if (count == 0)
                return;
            // An element's attribute names differ, as its JSON object's members do.
            std::map<std::string, std::string> attributes;
            for (int i = 0; i < count; ++i)
                attributes.emplace(scanned.name(i), scanned.value(i));
            builder.add(std::move(attributes));
        });
    } catch (...) {
        media->resize(before);
        if (visitorThrew)
            throw;
        return false;
    }
    if (ids)
        ids->insert(readIds.begin(), readIds.end());
    if (names)
        names->insert(readNames.begin(), readNames.end());
    return true;
}

bool CVelmarSync::LookupMediaCatalog(const std::vector<std::string>& keyNames, Poco::SharedPtr<OstrelSession> session,
                                     MediaCollection* media,
                                     std::map<int32_t, std::string>* ids, std::map<std::string, bool>* names)
{
    if (!session)
        return false;
    std::string text;
    if (!LookupMediaCatalog(session, &text))
        return false;
    if (!media)
        return false;
    return text.empty() || ConvertMediaListText(keyNames, text, media, ids, names);
}

