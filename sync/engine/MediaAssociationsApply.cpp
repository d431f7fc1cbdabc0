// Applying media colour-profile associations: each medium of the package,
// found on the server through the media id translation, gets its front and
// back profiles in the server's form.
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/Zip/ZipArchive.h>

using kvt_common::OstrelSession;

namespace {

const std::string kOperation = "ApplyMediaCatalogAssociations";

// The comparable form of a profile reference: no byte-order mark, no "%".
std::string comparable(const std::string& reference)
{
    return velmar_profiles::WithoutPercent(velmar_profiles::WithoutBOM(reference));
}

// The media's current sides as one catalog read gave them, where that is
// cheaper than a read per medium. A medium written since is read again.
class KnownSides
{
public:
    KnownSides(OstrelServerHandle* server, const std::string& locale, std::size_t entries)
    {
        const std::size_t kWholeCatalog = 32;
        if (server && entries >= kWholeCatalog)
            OstrelSession::RetrieveMediaRows(server, locale, {"FrontColorProfile", "BackColorProfile"}, &m_rows);
    }
    bool find(int32_t mediaID, std::string* front, std::string* back) const
    {
        const auto row = m_rows.find(mediaID);
        if (row == m_rows.end())
            return false;
        *front = row->second.values[0];
        *back = row->second.values[1];
        return true;
    }
    void forget(int32_t mediaID) { m_rows.erase(mediaID); }

private:
    OstrelSession::MediaRows m_rows;
};

// The medium's current sides; false when the server cannot say.
bool currentSides(OstrelServerHandle* server, const KnownSides& known, int32_t mediaID, std::string* front,
                  std::string* back)
{
    if (known.find(mediaID, front, back))
        return true;
    char* f = nullptr;
    char* b = nullptr;
    const bool ok = PCAT_getColorProfileAssociation(server, mediaID, &f, &b, nullptr) == 0;
    *front = ok && f ? f : "";
    *back = ok && b ? b : "";
    if (f)
        ostrel_free(f);
    if (b)
        ostrel_free(b);
    return ok;
}

bool mediaIdOf(const Poco::JSON::Object::Ptr& map, const std::string& key, int32_t* mediaID)
{
    if (!map->has(key))
        return false;
    try {
        *mediaID = map->get(key).convert<int32_t>();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool CVelmarSync::LookupProfileXFERMediaKey(OstrelSessionHandle* color, Poco::JSON::Object::Ptr table,
                                            const std::string& reference, std::string* result)
{
    if (!color)
        return false;
    std::string translated;
    if (XREFProfileID(table, reference, &translated) && !translated.empty()) {
        if (result)
            *result = translated;
        return true;
    }
    if (!OstrelSession::LookupProfileByDescription(color, reference, nullptr))
        return false;
    if (result)
        *result = reference;
    return true;
}

bool CVelmarSync::ApplyMediaCatalogAssociations(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                                Poco::SharedPtr<OstrelSession> session, std::istream& /*package*/,
                                                const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                                Lookups& lookups, Poco::JSON::Object::Ptr profileLookup,
                                                Poco::JSON::Object::Ptr mediaIdMap,
                                                Poco::Zip::ZipArchive& /*archive*/, ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    OstrelServerHandle* server = session->ServerHandle();
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, reckoning, path, kOperation, status, message);
    };

    profileLookup = lookups["profilelookup"];
    Poco::JSON::Object::Ptr otherLookup = lookups["otherprofilelookup"];
    int failures = 0;
    if (!iface || !server)
        ++failures;
    else if (!settings) {
        report(itemPath, "failed", "malformed manifest");
        ++failures;
    } else if (!color) {
        report(itemPath, "failed", "unable to acquire color session handle");
        ++failures;
    } else if (!mediaIdMap) {
        report(itemPath, "failed", "unable read paper ID translation table");
        ++failures;
    } else if (!profileLookup) {
        report(itemPath, "failed", "profile lookup table unavailable");
        ++failures;
    } else if (!otherLookup) {
        report(itemPath, "failed", "other profile lookup table unavailable");
        ++failures;
    } else {
        KnownSides knownSides(server, session->Locale(), settings->size());
        for (const std::string& key : velmar_profiles::SortedNames(*settings)) {
            const std::string path = itemPath + "/" + key;
            Poco::JSON::Object::Ptr entry = Extract<Poco::JSON::Object::Ptr>(settings->get(key));
            if (!entry) {
                report(path, "failed", "malformed manifest");
                ++failures;
                continue;
            }
            int32_t mediaID = 0;
            // Id 0: the server has no such medium, so nothing may be written to it.
            if (!mediaIdOf(mediaIdMap, key, &mediaID) || mediaID == 0) {
                report(path, "failed", "can't cross-reference paper ID");
                ++failures;
                continue;
            }
            std::string sides[2];
            bool resolved[2] = {true, true};
            OstrelSession::GetValue<std::string>(*entry, "front", sides[0]);
            OstrelSession::GetValue<std::string>(*entry, "back", sides[1]);
            for (int s = 0; s < 2; ++s) {
                if (sides[s].empty())
                    continue;
                resolved[s] = LookupProfileXFERMediaKey(color, profileLookup, sides[s], &sides[s]) ||
                              LookupProfileXFERMediaKey(color, otherLookup, sides[s], &sides[s]);
                // An unknown profile leaves the server's side as it is.
                if (!resolved[s])
                    report(path, "warning", "can't cross-reference profile ID");
            }
            std::string current[2];
            const bool known = currentSides(server, knownSides, mediaID, &current[0], &current[1]);
            if (!known && (!resolved[0] || !resolved[1])) {
                report(path, "failed", "can't update media association");
                ++failures;
                continue;
            }
            for (int s = 0; s < 2; ++s)
                if (!resolved[s])
                    sides[s] = current[s];
            if (known && comparable(sides[0]) == comparable(current[0]) &&
                comparable(sides[1]) == comparable(current[1])) {
                report(path, "success", "media associations already applied");
                continue;
            }
            iface->UpdateDirectiveStatus(directiveId, "updating profile association: " + key, "");
            knownSides.forget(mediaID);
            const char* names[2] = {"FrontColorProfile", "BackColorProfile"};
            for (int s = 0; s < 2; ++s) {
                if (resolved[s] && PCAT_putPCValue(server, session->Locale().c_str(), mediaID, names[s],
                                                   sides[s].c_str(), nullptr) != 0)
                    report(path, "warning", std::string("can't update ") + names[s]);
            }
            if (PCAT_updateColorProfileAssociation(server, mediaID, sides[0].c_str(), sides[1].c_str(), nullptr) !=
                0) {
                report(path, "failed", "can't update media association");
                ++failures;
                continue;
            }
            report(path, "success", "media associations applied");
        }
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
    if (failures == 0) {
        report(itemPath, "success", "media associations applied");
        return true;
    }
    report(itemPath, "failed", "could not update all media associations");
    return false;
}
