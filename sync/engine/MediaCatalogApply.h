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

enum class PackageMedia { Read, NoDescription, NotInPackage, NotConvertible };

// The section's media entries: the package's media-list file (named after the
// section) when it holds text, else the "jsonedition" array of the settings.
// text receives the media-list text (up to its first NUL).
PackageMedia readPackageMedia(Poco::JSON::Object::Ptr settings, const std::string& itemPath, std::istream& package,
                              Poco::Zip::ZipArchive& archive, std::string* text, MediaCollection* update);

// True when the two entries have equal attributes as the name comparison sees them.
bool sameMedia(const MediaItem& a, const MediaItem& b);

// For each update entry taking part, the index of a server entry of the same
// name with equal attributes (each server entry given once, in list order),
// else -1. Only entries for which the predicates hold take part.
template <typename UpdateTakes, typename ServerTakes>
std::vector<long> pairEqualMedia(const MediaCollection& update, UpdateTakes updateTakes,
                                 const MediaCollection& server, ServerTakes serverTakes);

std::unordered_map<std::string, std::vector<std::size_t>> indexByName(const MediaCollection& media);

template <typename UpdateTakes, typename ServerTakes>
std::vector<long> pairEqualMedia(const MediaCollection& update, UpdateTakes updateTakes,
                                 const MediaCollection& server, ServerTakes serverTakes)
{
    std::vector<long> pairs(update.size(), -1);
    auto byName = indexByName(server);
    std::vector<bool> taken(server.size(), false);
    for (std::size_t u = 0; u < update.size(); ++u) {
        if (!updateTakes(u))
            continue;
        const auto candidates = byName.find(nameKey(update[u].name));
        if (candidates == byName.end())
            continue;
        for (std::size_t s : candidates->second)
            if (!taken[s] && serverTakes(s) && sameMedia(update[u], server[s])) {
                taken[s] = true;
                pairs[u] = static_cast<long>(s);
                break;
            }
    }
    return pairs;
}

} // namespace velmar_catalog
