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

std::string textOf(const Poco::JSON::Object& object, const std::string& name)
{
    return object.has(name) ? asText(object.get(name)) : std::string();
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
    for (const auto& item : *media)
        seen.insert(Poco::toLower(item.name));
    for (std::size_t i = 0; i < entries->size(); ++i) {
        Poco::JSON::Object::Ptr entry = OstrelSession::Extract<Poco::JSON::Object::Ptr>(entries->get(i));
        if (!entry)
            continue;
        std::map<std::string, std::string> attributes;
        for (const auto& member : *entry)
            attributes[member.first] = asText(member.second);
        std::string name;
        for (const auto& key : keyNames) {
            const auto found = attributes.find(key);
            if (found != attributes.end())
                name += found->second;
        }
        std::string idText = textOf(*entry, "QOR:ZuPaperCatalogID");
        if (idText.empty())
            idText = textOf(*entry, "QOR:MID");
        int id = 0;
        if (name.empty() || idText.empty() || !parseNumber(idText, id))
            continue;
        const std::string publish = textOf(*entry, "QOR:Publish");
        int level = 0;
        uint32_t flags = 0;
        if (textOf(*entry, "Dimension").empty())
            flags |= 0x2;
        if (publish.empty() || !OstrelSession::IsFeatureOff(publish))
            flags |= 0x4;
        if (entry->has("LockingLevel") && parseNumber(textOf(*entry, "LockingLevel"), level) && level > 0)
            flags |= 0x40;
        if (!seen.insert(Poco::toLower(name)).second) {
            flags |= 0x1;
            if (names)
                names->insert({name, true});
        }
        MediaCollection::value_type item;
        item.name = name;
        item.mediaID = id;
        item.productID = textOf(*entry, "ProductID");
        item.flags = flags;
        item.attributes = attributes;
        media->push_back(item);
        if (ids)
            ids->insert({id, name});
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

