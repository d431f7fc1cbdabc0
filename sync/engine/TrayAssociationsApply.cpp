// Loading the server's trays with the media the package's trays held, by way
// of the media id translation of the catalog merge; every other tray is
// emptied.
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <set>
#include <vector>

using kvt_common::OstrelSession;

namespace {

bool parseInt(const std::string& text, int& value)
{
    return Poco::NumberParser::tryParse(text, value, ',');
}

// The server's media id for a package media id; empty when the merge left
// none (a value of 0: the server has no such medium).
std::string translateMediaId(Poco::JSON::Object::Ptr mediaIdMap, const std::string& packageId)
{
    if (!mediaIdMap || !mediaIdMap->has(packageId))
        return {};
    const Poco::Dynamic::Var value = mediaIdMap->get(packageId);
    std::string text;
    try {
        if (value.isEmpty() || !(value.isString() || value.isInteger()))
            return {};
        text = value.convert<std::string>();
    } catch (...) {
        return {};
    }
    int id = 0;
    return parseInt(text, id) && id == 0 ? std::string() : text;
}

} // namespace

bool CVelmarSync::ApplyTrayAssociations(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                        Poco::SharedPtr<OstrelSession> session, std::istream& /*package*/,
                                        const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                        Lookups& lookups, Poco::JSON::Object::Ptr /*profileLookup*/,
                                        Poco::JSON::Object::Ptr mediaIdMap, Poco::Zip::ZipArchive& /*archive*/,
                                        ReckoningMap* reckoning)
{
    OstrelServerHandle* server = session ? session->ServerHandle() : nullptr;
    if (!server)
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "ApplyTrayAssociations");
    if (!settings) {
        report(itemPath, "failed", "malformed manifest");
        return false;
    }
    PCAT_TrayInfo** records = nullptr;
    int32_t count = 0;
    if (PCAT_getAllTrayInfo(server, "en_US", &records, &count, nullptr) != 0) {
        report(itemPath, "failed", "can't retrieve tray information");
        return false;
    }
    // Package media the catalog merge could not bring over for a failed server call.
    Poco::JSON::Object::Ptr unsettled = lookups[kUnsettledMedia];
    std::set<int32_t> open;
    for (int32_t i = 0; records && i < count; ++i)
        if (records[i])
            open.insert(records[i]->trayNo);

    // Members in the byte order of their keys, so "10" comes before "2".
    std::vector<std::string> keys;
    settings->getNames(keys);
    std::sort(keys.begin(), keys.end());
    int failures = 0;
    for (const std::string& key : keys) {
        const std::string entryPath = ChildPath(itemPath, key);
        Poco::JSON::Object::Ptr tray = OstrelSession::Extract<Poco::JSON::Object::Ptr>(settings->get(key));
        if (!tray) {
            report(entryPath, "failed", "malformed manifest");
            ++failures;
            continue;
        }
        std::string mid;
        int mediaId = 0;
        if (!OstrelSession::GetValue<std::string>(*tray, "MID", mid) || !parseInt(mid, mediaId))
            continue;
        if (mediaId >= 0 && unsettled && unsettled->has(Poco::NumberFormatter::format(mediaId))) {
            // Moved onto the server's old entry of the name, the tray would keep
            // it in use, and the next apply could not replace it.
            int trayNo = 0;
            if (parseInt(key, trayNo))
                open.erase(trayNo);
            report(entryPath, "failed", "media not updated, tray keeps its media");
            ++failures;
            continue;
        }
        if (mediaId >= 0) {
            mid = translateMediaId(mediaIdMap, Poco::NumberFormatter::format(mediaId));
            if (mid.empty()) {
                report(entryPath, "failed", "can't cross-reference media catalog ID");
                ++failures;
                continue;
            }
        }
        if (!parseInt(mid, mediaId)) {
            report(entryPath, "failed", "can't parse media ID");
            ++failures;
            continue;
        }
        int trayNo = 0;
        if (!parseInt(key, trayNo)) {
            report(entryPath, "failed", "can't parse tray ID");
            ++failures;
            continue;
        }
        if (iface)
            iface->UpdateDirectiveStatus(directiveId, "updating tray number association: " + key, "");
        // The server may be busy with the tray for a moment: one retry at once.
        const bool assigned = PCAT_assignTrayInTable(server, trayNo, mediaId, nullptr) == 0 ||
                              PCAT_assignTrayInTable(server, trayNo, mediaId, nullptr) == 0;
        // A tray the package names is no leftover: when it refuses the new media it keeps what it holds.
        open.erase(trayNo);
        if (!assigned) {
            report(entryPath, "failed", "can't assign media to tray");
            ++failures;
            continue;
        }
        report(entryPath, "success", "tray association applied");
    }
    for (int32_t trayNo : open)
        PCAT_assignTrayInTable(server, trayNo, -1, nullptr);
    if (records && count)
        PCAT_freeTrayInfo(records, count);

    if (failures == 0) {
        report(itemPath, "success", "tray association applied");
        return true;
    }
    report(itemPath, "failed", "could not update all tray associations");
    return false;
}
