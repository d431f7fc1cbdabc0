// What the paper catalog apply handlers share: the key columns, the package's
// media entries, and the pairing of package entries with equal server entries.
#pragma once

#include "sync/engine/VelmarSync.h"

#include <Poco/Zip/ZipArchive.h>

#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmar_catalog {

typedef kvt_common::OstrelSession::MediaCollection MediaCollection;
typedef kvt_common::OstrelSession::MEDIACOLLECTIONITEM MediaItem;

// Every catalog conversion of the apply uses these, whatever "pcprimarykey" holds.
const std::vector<std::string>& keyColumns();

// Names are the same without regard to case.
std::string nameKey(const std::string& name);

enum class PackageMedia { Read, NoDescription, NotInPackage, NotConvertible, TooLarge };

// The section's media entries: the package's media-list file (named after the
// section) when it holds text, else the "jsonedition" array of the settings.
// text receives the media-list text (up to its first NUL); problem, why a
// media list past the package entry limits is refused.
PackageMedia readPackageMedia(Poco::JSON::Object::Ptr settings, const std::string& itemPath, std::istream& package,
                              Poco::Zip::ZipArchive& archive, std::string* text, MediaCollection* update,
                              std::string* problem = nullptr);

// True when the two entries have equal attributes as the name comparison sees them.
bool sameMedia(const MediaItem& a, const MediaItem& b);

typedef std::unordered_map<std::string, std::vector<std::size_t>> NameIndex;

NameIndex indexByName(const MediaCollection& media);
// The same from name keys already made.
NameIndex indexByKey(const std::vector<std::string>& keys);

// For each update entry taking part, the index of a server entry of the same
// name (server entries of each name key in list order) for which same(u, s)
// holds, each server entry given once, else -1. Only entries for which the
// predicates hold take part.
template <typename UpdateTakes, typename ServerTakes, typename Same>
std::vector<long> pairByName(const std::vector<std::string>& updateKeys, UpdateTakes updateTakes,
                             const NameIndex& serverByName, std::size_t serverSize, ServerTakes serverTakes,
                             Same same)
{
    std::vector<long> pairs(updateKeys.size(), -1);
    std::vector<bool> taken(serverSize, false);
    for (std::size_t u = 0; u < updateKeys.size(); ++u) {
        if (!updateTakes(u))
            continue;
        const auto candidates = serverByName.find(updateKeys[u]);
        if (candidates == serverByName.end())
            continue;
        for (std::size_t s : candidates->second)
            if (!taken[s] && serverTakes(s) && same(u, s)) {
                taken[s] = true;
                pairs[u] = static_cast<long>(s);
                break;
            }
    }
    return pairs;
}

// The same pairing with equal attributes (sameMedia) as the test.
template <typename UpdateTakes, typename ServerTakes>
std::vector<long> pairEqualMedia(const MediaCollection& update, UpdateTakes updateTakes,
                                 const MediaCollection& server, ServerTakes serverTakes)
{
    std::vector<std::string> keys;
    keys.reserve(update.size());
    for (const auto& item : update)
        keys.push_back(nameKey(item.name));
    return pairByName(keys, updateTakes, indexByName(server), server.size(), serverTakes,
                      [&](std::size_t u, std::size_t s) { return sameMedia(update[u], server[s]); });
}

} // namespace velmar_catalog
