// The server's paper catalog as a list of media with their flags.
#include "sync/engine/VelmarSync.h"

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

} // namespace

bool CVelmarSync::ConvertMediaCatalog(const std::vector<std::string>& keyNames, Poco::JSON::Array::Ptr entries,
                                      MediaCollection* media,
                                      std::map<int32_t, std::string>* ids, std::map<std::string, bool>* names)
{
    if (!media)
        return false;
    if (!entries)
        throw Poco::NullPointerException();
    // Names already in the list, in any case: one look-up per entry, not a scan.
    std::unordered_set<std::string> seen;
    seen.reserve(media->size() + entries->size());
    for (const auto& item : *media)
        seen.insert(Poco::toLower(item.name));
    static const std::string catalogIdKey("QOR:ZuPaperCatalogID"), midKey("QOR:MID"), publishKey("QOR:Publish"),
        dimensionKey("Dimension"), lockingKey("LockingLevel"), productKey("ProductID");
    media->reserve(media->size() + entries->size());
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
        std::string name;
        for (const auto& key : keyNames) {
            const auto found = attributes.find(key);
            if (found != attributes.end())
                name += found->second;
        }
        const std::string* idText = &memberText(attributes, catalogIdKey);
        if (idText->empty())
            idText = &memberText(attributes, midKey);
        int id = 0;
        if (name.empty() || idText->empty() || !parseNumber(*idText, id))
            continue;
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
        if (!seen.insert(Poco::toLower(name)).second) {
            flags |= 0x1;
            if (names)
                names->insert({name, true});
        }
        if (ids)
            ids->insert({id, name});
        media->emplace_back();
        MediaCollection::value_type& item = media->back();
        item.productID = memberText(attributes, productKey);
        item.name = std::move(name);
        item.mediaID = id;
        item.flags = flags;
        item.attributes = std::move(attributes);
    }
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
    Poco::JSON::Array::Ptr entries = new Poco::JSON::Array;
    if (!text.empty() && !ConvertMediaCatalog(text, &entries))
        return false;
    return ConvertMediaCatalog(keyNames, entries, media, ids, names);
}

