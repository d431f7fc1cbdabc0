// The paper catalog: rows as JSON, media ids, usage, comparison and deletion by name.
#include "sync/session/OstrelSession.h"

#include "sync/session/CatalogRows.h"
#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/String.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kvt_common {

namespace OstrelSessionCheckUsageByMediaByName {
Poco::Mutex mutex;
std::set<int32_t> lut;
} // namespace OstrelSessionCheckUsageByMediaByName
namespace CheckUsageByMediaByNameSpace {
std::set<int32_t> lut;
Poco::Mutex mutex;
} // namespace CheckUsageByMediaByNameSpace

namespace {

// Runs its function when the scope ends, by return or by exception.
class ScopeExit
{
public:
    explicit ScopeExit(std::function<void()> run) : m_run(std::move(run)) {}
    ~ScopeExit() { m_run(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> m_run;
};

void fillInUse(Poco::Mutex& mutex, std::set<int32_t>& lut)
{
    Poco::Mutex::ScopedLock lock(mutex);
    if (lut.empty())
        lut = {PC_STATUS_IN_JOB, PC_STATUS_IN_TRAY,  PC_STATUS_IN_PRESET,
               PC_STATUS_IN_PRINTER, PC_STATUS_IN_QUEUE, PC_STATUS_PRINTING};
}

// Members the name comparison leaves out: colour profiles and ids, bare or
// with "QOR:". Tested by length and text: it runs for every member compared.
bool ignoredKey(const std::string& key)
{
    const char* text = key.c_str();
    std::size_t length = key.size();
    if (length > 4 && key.compare(0, 4, "QOR:") == 0) {
        text += 4;
        length -= 4;
    }
    auto is = [&](const char* name) { return std::memcmp(text, name, length) == 0; };
    switch (length) {
    case 3:
        return is("MID");
    case 4:
        return is("MGID");
    case 6:
        return is("TrayNo");
    case 9:
        return is("EngineMID");
    case 16:
        return is("BackColorProfile");
    case 17:
        return is("FrontColorProfile");
    default:
        return false;
    }
}

// In use, or its status cannot be read.
bool inUse(OstrelServerHandle* server, int32_t mid, const std::set<int32_t>& statuses)
{
    PC_Status status = PC_STATUS_AVAILABLE;
    return PCAT_getPCRowStatus(server, mid, &status, nullptr) != 0 || statuses.count(status) != 0;
}

std::set<std::string> lowerNames(const OstrelSession::MediaCollection& media)
{
    std::set<std::string> names;
    for (const auto& item : media)
        names.insert(Poco::toLower(item.name));
    return names;
}

// Runs fn on every catalog medium (ascending id) named by the list in any case; then every list
// name not yet in the result enters it with false. False when the catalog cannot be listed.
template <typename Fn>
bool forCatalogMedia(OstrelServerHandle* server, const OstrelSession::MediaCollection& media,
                     std::map<std::string, bool>* out, Fn fn)
{
    OstrelSession::MediaIdMap catalog;
    if (!server || !OstrelSession::MakeMediaMap(server, &catalog))
        return false;
    std::map<std::string, bool> scratch;
    std::map<std::string, bool>& result = out ? *out : scratch;
    const std::set<std::string> wanted = lowerNames(media);
    for (const auto& entry : catalog)
        if (wanted.count(Poco::toLower(entry.second)))
            fn(entry.first, entry.second, result);
    for (const auto& item : media)
        result.emplace(item.name, false);
    return true;
}

} // namespace

bool OstrelSession::GetMediaAttribute(OstrelServerHandle* server, const std::string& locale, int32_t mediaID,
                                      const std::string& key, std::string* value)
{
    if (!server)
        return false;
    char* text = nullptr;
    const bool ok = PCAT_getPCValue(server, locale.c_str(), mediaID, key.c_str(), &text, nullptr) == 0 && text;
    if (ok && value)
        *value = text;
    if (text)
        ostrel_free(text);
    return ok;
}

bool OstrelSession::GetMediaCatalog(OstrelServerHandle* server, const std::string& locale, Poco::JSON::Array* rows)
{
    return GetMediaCatalog(server, locale, [rows](const Poco::JSON::Object::Ptr& row) {
        if (rows)
            rows->add(row);
    });
}

bool OstrelSession::GetMediaCatalog(OstrelServerHandle* server, const std::string& locale,
                                    const std::function<void(const Poco::JSON::Object::Ptr&)>& each)
{
    if (!server)
        return false;

    char** columns = nullptr;
    char** displayNames = nullptr;
    int32_t columnCount = 0;
    if (PCAT_getVisibleColumnNames(server, locale.c_str(), &columns, &displayNames, &columnCount, nullptr) != 0)
        return false;
    CatalogRows read;
    char** ppdKeys = nullptr;
    int32_t ppdCount = 0;
    bool ok = true;
    // Released however the rows end: the caller's handling of a row may throw.
    const ScopeExit release([&] {
        if (columns && columnCount)
            freeStringList(columns, columnCount);
        if (displayNames && columnCount)
            freeStringList(displayNames, columnCount);
        if (ppdKeys && ppdCount)
            freeStringList(ppdKeys, ppdCount);
    });
    if (columns && displayNames) {
        ok = read.Read(server, locale, columns, columnCount);
        const int32_t* mids = read.mids;
        const PCAT_Row* records = read.records;
        const int32_t rowCount = read.count;
        if (ok && mids && read.names && read.statuses && records && rowCount > 0) {
            PCAT_getPPDKeys(server, &ppdKeys, &ppdCount, nullptr);
            const int32_t firstCount = records[0].values ? records[0].count : 0;
            const int32_t used = std::min(columnCount, firstCount);
            for (int32_t r = 0; r < rowCount; ++r) {
                const PCAT_Row& record = records[r];
                // A shorter later row gives only the values it has.
                const int32_t have = record.values ? std::min(used, record.count) : 0;
                Poco::JSON::Object::Ptr row = new Poco::JSON::Object;
                for (int32_t c = 0; c < have; ++c)
                    if (columns[c])
                        row->set(columns[c], std::string(record.values[c] ? record.values[c] : ""));
                if (!row->has("QOR:MID"))
                    row->set("QOR:MID", mids[r]);
                std::string publish;
                if (GetMediaAttribute(server, locale, mids[r], "Publish", &publish))
                    row->set("QOR:Publish", publish);
                char** ppdValues = nullptr;
                int32_t valueCount = 0;
                if (ppdKeys && ppdCount > 0 &&
                    PCAT_getPPDValues(server, mids[r], &ppdValues, &valueCount, nullptr) == 0) {
                    Poco::JSON::Object::Ptr ppd = new Poco::JSON::Object;
                    for (int32_t k = 0; ppdValues && k < std::min(ppdCount, valueCount); ++k)
                        if (ppdKeys[k])
                            ppd->set(ppdKeys[k], std::string(ppdValues[k] ? ppdValues[k] : ""));
                    row->set("PPDSettings", ppd);
                }
                if (ppdValues && valueCount)
                    freeStringList(ppdValues, valueCount);
                each(row);
            }
        }
    }
    return ok;
}

namespace {

// One listing of the catalog's media ids; fn(mid, name) for each named one.
template <typename Fn>
bool listMedia(OstrelServerHandle* server, Fn fn)
{
    int32_t* mids = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    const bool ok = PCAT_getMIDs(server, &mids, &names, &count, nullptr) == 0;
    if (ok && mids && names)
        for (int32_t i = 0; i < count; ++i)
            if (names[i] && !fn(mids[i], names[i]))
                break;
    if (mids)
        ostrel_free(mids);
    if (names && count)
        freeStringList(names, count);
    return ok;
}

} // namespace

bool OstrelSession::MakeMediaMap(OstrelServerHandle* server, MediaIdMap* media)
{
    if (!server)
        return false;
    return listMedia(server, [&](int32_t mid, const char* name) {
        if (!media)
            return false;
        media->emplace(mid, name);
        return true;
    });
}

bool OstrelSession::AnyMedia(OstrelServerHandle* server, bool* any)
{
    if (!server || !any)
        return false;
    *any = false;
    return listMedia(server, [&](int32_t, const char*) {
        *any = true;
        return false;
    });
}

bool OstrelSession::CheckUsageByMediaByName(OstrelServerHandle* server, MediaCollection& media)
{
    if (!server)
        return false;
    for (auto& item : media)
        if (MediaUsage(server, item.mediaID) != MediaUse::Free)
            item.flags |= MEDIA_IN_USE;
    return true;
}

OstrelSession::MediaUse OstrelSession::MediaUsage(OstrelServerHandle* server, int32_t mediaID)
{
    // Only the row status says whether a medium is used: no catalog read
    // promises it.
    fillInUse(CheckUsageByMediaByNameSpace::mutex, CheckUsageByMediaByNameSpace::lut);
    PC_Status status = PC_STATUS_AVAILABLE;
    if (!server || PCAT_getPCRowStatus(server, mediaID, &status, nullptr) != 0)
        return MediaUse::Unknown;
    if (!CheckUsageByMediaByNameSpace::lut.count(status))
        return MediaUse::Free;
    return status == PC_STATUS_IN_TRAY ? MediaUse::InTray : MediaUse::InUse;
}

bool OstrelSession::CheckUsageByMediaByName(OstrelServerHandle* server, const MediaCollection& media,
                                            std::map<std::string, bool>* inUseByName)
{
    if (server)
        fillInUse(OstrelSessionCheckUsageByMediaByName::mutex, OstrelSessionCheckUsageByMediaByName::lut);
    return forCatalogMedia(server, media, inUseByName, [&](int32_t mid, const std::string& name, auto& result) {
        if (inUse(server, mid, OstrelSessionCheckUsageByMediaByName::lut))
            result.emplace(name, true);
    });
}

bool OstrelSession::SameMediaAttributes(const MEDIACOLLECTIONITEM& a, const MEDIACOLLECTIONITEM& b)
{
    // Both maps are in key order: walked side by side, the compared members
    // of each must pair off exactly.
    auto next = [&](std::map<std::string, std::string>::const_iterator it,
                    std::map<std::string, std::string>::const_iterator end) {
        while (it != end && ignoredKey(it->first))
            ++it;
        return it;
    };
    auto ia = next(a.attributes.begin(), a.attributes.end());
    auto ib = next(b.attributes.begin(), b.attributes.end());
    while (ia != a.attributes.end() && ib != b.attributes.end()) {
        if (ia->first != ib->first || ia->second != ib->second)
            return false;
        ia = next(++ia, a.attributes.end());
        ib = next(++ib, b.attributes.end());
    }
    return ia == a.attributes.end() && ib == b.attributes.end();
}

std::vector<OstrelSession::MediaClaim> OstrelSession::ClaimMediaByName(const MediaCollection& update,
                                                                       const MediaCollection& current)
{
    // Current entries by name in any case, in list order.
    std::unordered_map<std::string, std::vector<const MEDIACOLLECTIONITEM*>> byName;
    byName.reserve(current.size());
    for (const auto& item : current)
        byName[Poco::toLower(item.name)].push_back(&item);
    std::unordered_set<int32_t> taken;
    taken.reserve(update.size());
    std::vector<MediaClaim> claims(update.size());
    for (std::size_t u = 0; u < update.size(); ++u) {
        const MEDIACOLLECTIONITEM& wanted = update[u];
        const MEDIACOLLECTIONITEM* firstFree = nullptr;
        const MEDIACOLLECTIONITEM* identical = nullptr;
        const auto candidates = byName.find(Poco::toLower(wanted.name));
        if (candidates != byName.end())
            for (const MEDIACOLLECTIONITEM* candidate : candidates->second) {
                if (taken.count(candidate->mediaID))
                    continue;
                if (!firstFree)
                    firstFree = candidate;
                if (SameMediaAttributes(wanted, *candidate)) {
                    identical = candidate;
                    break;
                }
            }
        MediaClaim& claim = claims[u];
        claim.claimed = identical ? identical : firstFree;
        claim.identical = identical != nullptr;
        if (claim.claimed)
            taken.insert(claim.claimed->mediaID);
    }
    return claims;
}

bool OstrelSession::CompareMediaByName(const MediaCollection& update, const MediaCollection& current,
                                       MediaCollection* result)
{
    const std::vector<MediaClaim> claims = ClaimMediaByName(update, current);
    MediaCollection scratch;
    MediaCollection& out = result ? *result : scratch;
    out.reserve(out.size() + update.size());
    for (std::size_t u = 0; u < update.size(); ++u) {
        out.push_back(update[u]);
        MEDIACOLLECTIONITEM& copy = out.back();
        copy.mediaID = claims[u].claimed ? claims[u].claimed->mediaID : 0;
        if (claims[u].identical)
            copy.flags |= MEDIA_MATCHED;
        else
            copy.flags &= ~static_cast<uint32_t>(MEDIA_MATCHED);
    }
    return true;
}

bool OstrelSession::DeleteMediaByName(OstrelServerHandle* server, const MediaCollection& media,
                                      std::map<std::string, bool>* deleted)
{
    bool all = true;
    const bool listed = forCatalogMedia(server, media, deleted, [&](int32_t mid, const std::string& name, auto& result) {
        const bool gone = PCAT_deleteRow(server, mid, 0, nullptr) == 0;
        all = all && gone;
        result.emplace(name, gone);
    });
    return listed && all;
}

} // namespace kvt_common
