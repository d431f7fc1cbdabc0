// Clearing the server's paper catalog before the package's media are merged
// into it, so that an apply replaces the catalog. Locked entries, entries in
// use and (unless "all" was asked for) templates survive; so do entries equal
// to a package entry, which the merge would only bring back.
#include "sync/engine/MediaCatalogApply.h"
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"
#include "sync/SyncLog.h"

#include <Poco/Format.h>

#include <set>

using kvt_common::OstrelSession;
using namespace velmar_catalog;

namespace {

// The ids of server entries equal to an entry of the package (none when the
// package's media cannot be read: the merge reports that itself). problem:
// why the package's media list is refused as too large.
std::set<int32_t> equalToPackage(Poco::JSON::Object::Ptr settings, const std::string& itemPath,
                                 std::istream& package, Poco::Zip::ZipArchive& archive,
                                 const MediaCollection& current, const std::set<int32_t>& kept, std::string* problem)
{
    std::set<int32_t> ids;
    MediaCollection update;
    if (readPackageMedia(settings, itemPath, package, archive, nullptr, &update, problem) != PackageMedia::Read)
        return ids;
    const std::vector<long> pairs = pairEqualMedia(
        update, [](std::size_t) { return true; }, current,
        [&](std::size_t s) { return !kept.count(current[s].mediaID); });
    for (long s : pairs)
        if (s >= 0)
            ids.insert(current[static_cast<std::size_t>(s)].mediaID);
    return ids;
}

} // namespace

bool CVelmarSync::DeleteMediaCatalog(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                     Poco::SharedPtr<OstrelSession> session, std::istream& package,
                                     const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                     Lookups& lookups, Poco::JSON::Object::Ptr /*profileLookup*/,
                                     Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& archive,
                                     ReckoningMap* reckoning)
{
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "DeleteMediaCatalog");
    if (!iface || !settings) {
        report(itemPath, "warning", "can't delete all previous media catalog entries");
        return false;
    }
    if (!session)
        throw Poco::NullPointerException();
    const std::string listPath = Poco::format("%s/%s", itemPath, std::string("medialist"));

    bool protectTemplates = true;
    Poco::JSON::Object::Ptr config = lookups["cfgsettings"];
    if (config && config->optValue<std::string>("DeleteMediaCatalog", "false") == "all") {
        Ombrix::AppLogger().information("Delete ALL option enabled (delete templates)");
        protectTemplates = false;
    }

    MediaCollection current;
    if (!LookupMediaCatalog(keyColumns(), session, &current, nullptr, nullptr)) {
        report(listPath, "failed", "can't retrieve the current media catalog");
        report(itemPath, "warning", "can't delete all previous media catalog entries");
        return false;
    }

    std::set<int32_t> kept;
    MediaCollection others;
    for (const auto& item : current) {
        if ((item.flags & OstrelSession::MEDIA_LOCKED) || (protectTemplates && (item.flags & OstrelSession::MEDIA_TEMPLATE)))
            kept.insert(item.mediaID);
        else
            others.push_back(item);
    }
    OstrelSession::CheckUsageByMediaByName(session->ServerHandle(), others);
    for (const auto& item : others)
        if (item.flags & OstrelSession::MEDIA_IN_USE)
            kept.insert(item.mediaID);
    std::string refusedList;
    const std::set<int32_t> spared = equalToPackage(settings, itemPath, package, archive, current, kept, &refusedList);
    // No catalog would take the place of the one deleted.
    if (!refusedList.empty()) {
        report(listPath, "failed", refusedList);
        report(itemPath, "warning", "can't delete all previous media catalog entries");
        return false;
    }

    bool refused = false;
    for (const auto& item : current) {
        if (kept.count(item.mediaID) || spared.count(item.mediaID))
            continue;
        if (PCAT_deleteRow(session->ServerHandle(), item.mediaID, 1, nullptr) != 0)
            refused = true;
    }

    MediaCollection after;
    bool cleared = LookupMediaCatalog(keyColumns(), session, &after, nullptr, nullptr) && !refused;
    for (const auto& item : after)
        cleared = cleared && spared.count(item.mediaID) != 0;
    if (cleared)
        report(listPath, "success", "media catalog deleted");
    else
        report(listPath, "warning", "can't delete all previous media catalog entries");
    report(itemPath, "success", "media catalog deleted");
    return true;
}
