// Merging the package's media catalog into the server, entry by entry: each
// package entry replaces the server's entries of its name unless one of them
// is protected (locked, a template, in use), and the package's media ids are
// translated to the server's for the tray and profile handlers. What a
// replacement deletes is kept in the saved session until the package's entry
// is in or the deleted entries are back.
#include "sync/engine/MediaCatalogApply.h"
#include "sync/engine/MediaListCutter.h"
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"
#include "sync/SyncLog.h"

#include <Poco/Format.h>
#include <Poco/NumberFormatter.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

using kvt_common::OstrelSession;
using namespace velmar_catalog;

namespace {

const uint32_t kDuplicate = OstrelSession::MEDIA_DUPLICATE;
const uint32_t kTemplate = OstrelSession::MEDIA_TEMPLATE;
const uint32_t kInUse = OstrelSession::MEDIA_IN_USE;
const uint32_t kImported = OstrelSession::MEDIA_IMPORTED;
const uint32_t kLocked = OstrelSession::MEDIA_LOCKED;

const char* const kRestoreKind = "media";

// Why an update entry was not imported.
enum class Kept {
    None,          // nothing of it to import
    Locked,        // it, or an entry of its name on the server, is locked
    Template,      // it, or an entry of its name on the server, is a template
    InTray,        // an entry of its name that it would replace is in a tray
    InUse,         // ... is used by a job, a preset or a printer
    UsageUnknown,  // ... could not be asked for its usage
    NotSaved,      // what it would delete could not be kept for putting back
    DeleteRefused, // the server refused to delete an entry of its name
    ImportRefused, // the server refused its import
};

// A failed server call rather than the server's state: the next apply may get through.
bool byFailure(Kept why)
{
    return why >= Kept::UsageUnknown;
}

Kept keptFor(OstrelSession::MediaUse use)
{
    switch (use) {
    case OstrelSession::MediaUse::InTray:
        return Kept::InTray;
    case OstrelSession::MediaUse::InUse:
        return Kept::InUse;
    default:
        return Kept::UsageUnknown;
    }
}

std::vector<std::string> keysOf(const MediaCollection& media)
{
    std::vector<std::string> keys;
    keys.reserve(media.size());
    for (const auto& item : media)
        keys.push_back(nameKey(item.name));
    return keys;
}

// A media list's cutter, made on first use.
velmar_medialist::Cutter& cutterOf(std::unique_ptr<velmar_medialist::Cutter>& cutter, const std::string& text)
{
    if (!cutter)
        cutter.reset(new velmar_medialist::Cutter(text, "Media"));
    return *cutter;
}

// One merge: the lists of the handler and what it did to each update entry.
class CatalogMerge
{
public:
    CatalogMerge(CVelmarSync& engine, Poco::SharedPtr<OstrelSession> session, MediaCollection& update,
                 const std::string& listText)
        : m_engine(engine), m_session(session), m_server(session->ServerHandle()), m_update(update),
          m_listText(listText), m_applied(update.size(), false), m_reasons(update.size(), Kept::None)
    {
    }

    // The current list, with the server's media-list text for putting entries back.
    bool readCurrent()
    {
        if (!m_server || !CVelmarSync::LookupMediaCatalog(m_session, &m_serverText))
            return false;
        return m_serverText.empty() || CVelmarSync::ConvertMediaListText(keyColumns(), m_serverText, &m_current);
    }

    void protectAndPair()
    {
        m_updateKeys = keysOf(m_update);
        m_currentKeys = keysOf(m_current);
        const std::unordered_set<std::string> updateNames(m_updateKeys.begin(), m_updateKeys.end());
        // The replace list takes no attributes: the pairing below reads them
        // from the current entry each one copies.
        std::vector<std::size_t> replaceFrom;
        for (std::size_t c = 0; c < m_current.size(); ++c) {
            const MediaItem& item = m_current[c];
            if (item.flags & (kTemplate | kLocked)) {
                protect(m_currentKeys[c], (item.flags & kLocked) ? Kept::Locked : Kept::Template);
            } else if (updateNames.count(m_currentKeys[c])) {
                m_replace.emplace_back();
                MediaItem& copy = m_replace.back();
                copy.name = item.name;
                copy.mediaID = item.mediaID;
                copy.productID = item.productID;
                copy.flags = item.flags;
                replaceFrom.push_back(c);
                m_replaceKeys.push_back(m_currentKeys[c]);
            }
        }
        for (std::size_t u = 0; u < m_update.size(); ++u)
            if (m_update[u].flags & (kTemplate | kLocked))
                protect(m_updateKeys[u], (m_update[u].flags & kLocked) ? Kept::Locked : Kept::Template);
        checkUsage();
        std::vector<bool> replaced(m_current.size(), false);
        for (std::size_t c : replaceFrom)
            replaced[c] = true;
        m_replaceByName = indexByKey(m_replaceKeys);
        m_currentByName = indexByKey(m_currentKeys);

        // Both pairings below compare the same entries: each pair once.
        std::unordered_map<std::uint64_t, bool> known;
        known.reserve(m_update.size());
        auto same = [&](std::size_t u, std::size_t c) {
            const auto found = known.emplace((static_cast<std::uint64_t>(u) << 32) | c, false);
            if (found.second)
                found.first->second = sameMedia(m_update[u], m_current[c]);
            return found.first->second;
        };
        auto all = [](std::size_t) { return true; };
        for (long c : pairByName(m_updateKeys, all, m_currentByName, m_current.size(), all, same))
            if (c >= 0)
                m_equalCurrent.insert(static_cast<std::size_t>(c));

        // An entry equal to a server entry of its name is applied already:
        // that server entry is neither deleted nor imported again. The
        // replace list is the current list's entries it copies, in order.
        const std::vector<long> pairs = pairByName(
            m_updateKeys, [&](std::size_t u) { return !m_protected.count(m_updateKeys[u]); }, m_currentByName,
            m_current.size(), [&](std::size_t c) { return replaced[c]; }, same);
        for (std::size_t u = 0; u < pairs.size(); ++u)
            if (pairs[u] >= 0) {
                m_applied[u] = true;
                m_kept.insert(m_current[static_cast<std::size_t>(pairs[u])].mediaID);
            }
    }

    void importAll()
    {
        keepRemovals();
        for (std::size_t u = 0; u < m_update.size(); ++u) {
            const std::string& key = m_updateKeys[u];
            if (m_protected.count(key)) {
                notImported(u, m_nameReasons[key]);
                continue;
            }
            if (m_applied[u])
                continue;
            if (m_notSaved.count(key)) {
                notImported(u, Kept::NotSaved);
                continue;
            }
            std::stringstream cut;
            if (!cutUpdateEntry(m_update[u], cut) || cut.str().empty()) {
                notImported(u, Kept::None);
                continue;
            }
            const std::string bytes = cut.str();
            const Kept why = replace(u, bytes);
            if (why == Kept::None) {
                m_update[u].flags |= kImported;
                m_importedNames.insert(key);
                continue;
            }
            notImported(u, why);
        }
        // What is in, or back, is no longer kept.
        std::vector<std::string> done;
        for (const auto& removal : m_removals)
            if (!m_notBack.count(removal.first))
                done.push_back(removal.second.key);
        if (!done.empty())
            m_engine.DropRestore(kRestoreKind, done);
        writeProductIds();
    }

    // The catalog after the import; null when it could not be read. A
    // merge that asked the server for no change finds the catalog it read.
    const MediaCollection* readAfter(MediaCollection* read)
    {
        if (!m_wrote)
            return &m_current;
        return CVelmarSync::LookupMediaCatalog(keyColumns(), m_session, read, nullptr, nullptr) ? read : nullptr;
    }

    bool applied(std::size_t u) const { return m_applied[u]; }
    Kept reason(std::size_t u) const { return m_reasons[u]; }

    // The first replace-list entry of the update entry's name, or null.
    const MediaItem* firstReplaced(std::size_t u) const
    {
        const auto found = m_replaceByName.find(m_updateKeys[u]);
        return found == m_replaceByName.end() || found->second.empty() ? nullptr : &m_replace[found->second[0]];
    }

private:
    // The name keeps the first reason it was protected for, unless that was
    // a failure and a lasting one follows.
    void protect(const std::string& key, Kept why)
    {
        const auto known = m_nameReasons.emplace(key, why);
        if (!known.second && byFailure(known.first->second) && !byFailure(why))
            known.first->second = why;
        m_protected.insert(key);
    }

    // Every replace entry is asked for its usage (PCAT_getPCRowStatus) but
    // those of a name protected for good already; one in use, or whose usage
    // is unknown, protects its name.
    void checkUsage()
    {
        for (std::size_t r = 0; r < m_replace.size(); ++r) {
            MediaItem& item = m_replace[r];
            const auto why = m_nameReasons.find(m_replaceKeys[r]);
            if (why != m_nameReasons.end() && !byFailure(why->second))
                continue;
            const OstrelSession::MediaUse use = OstrelSession::MediaUsage(m_server, item.mediaID);
            if (use == OstrelSession::MediaUse::Free)
                continue;
            item.flags |= kInUse;
            protect(m_replaceKeys[r], keptFor(use));
        }
    }

    // The server's entries of a name that its next replacement deletes: those
    // this merge has not deleted yet, but for those equal to a package entry,
    // which stay. name: the first one's.
    void doomedOf(const std::string& key, std::vector<int32_t>* doomed, std::vector<int32_t>* stay,
                  std::string* name)
    {
        for (std::size_t r : m_replaceByName[key]) {
            const int32_t mid = m_replace[r].mediaID;
            if (m_deleted.count(mid))
                continue;
            if (m_kept.count(mid)) {
                stay->push_back(mid);
                continue;
            }
            if (doomed->empty())
                *name = m_replace[r].name;
            doomed->push_back(mid);
        }
    }

    // Before anything is deleted, what each name's replacement will delete is
    // kept in the saved session, all in one write; a name whose entries
    // cannot be kept is not replaced.
    void keepRemovals()
    {
        if (!m_engine.KeepsRemoved())
            return;
        std::map<std::string, std::vector<int32_t>> importing; // name key -> package ids to import
        for (std::size_t u = 0; u < m_update.size(); ++u)
            if (!m_applied[u] && !m_protected.count(m_updateKeys[u]))
                importing[m_updateKeys[u]].push_back(m_update[u].mediaID);
        Poco::JSON::Object::Ptr items = new Poco::JSON::Object;
        for (const auto& name : importing) {
            std::vector<int32_t> doomed, stay;
            std::string shown;
            doomedOf(name.first, &doomed, &stay, &shown);
            if (doomed.empty())
                continue;
            std::ostringstream replacement;
            Removal removal;
            if (cutterOf(m_packageCutter, m_listText).cut(name.second, {}, replacement))
                removal = record(shown, doomed, stay, replacement.str());
            if (!removal.data) {
                m_notSaved.insert(name.first);
                continue;
            }
            items->set(removal.key, removal.data);
            m_removals.emplace(name.first, removal);
        }
        if (items->size() > 0 && !m_engine.KeepForRestore(kRestoreKind, items)) {
            for (const auto& removal : m_removals)
                m_notSaved.insert(removal.first);
            m_removals.clear();
        }
    }

    // Deletes the server's entries of the update entry's name that it
    // replaces and imports it: Kept::None when it is in. Every entry of the
    // name goes, even after a refusal; one this merge deleted already is not
    // asked for again. When the import does not follow, what went is put back.
    Kept replace(std::size_t u, const std::string& bytes)
    {
        const std::string& key = m_updateKeys[u];
        std::vector<int32_t> doomed, stay;
        std::string name = m_update[u].name;
        doomedOf(key, &doomed, &stay, &name);
        bool refused = false;
        std::size_t deleted = 0;
        for (int32_t mid : doomed) {
            m_wrote = true;
            if (PCAT_deleteRow(m_server, mid, 1, nullptr) == 0) {
                m_deleted.insert(mid);
                ++deleted;
            } else {
                refused = true;
            }
        }
        std::istringstream in(bytes);
        m_wrote = m_wrote || !refused;
        if (!refused && CVelmarSync::DownloadPaperCatalog(m_session, static_cast<int32_t>(bytes.size()), in))
            return Kept::None;
        if (deleted > 0) {
            const auto kept = m_removals.find(key);
            putBack(key, kept != m_removals.end() ? kept->second : record(name, doomed, stay, bytes), deleted);
        }
        return refused ? Kept::DeleteRefused : Kept::ImportRefused;
    }

    // What a replacement removes, as the saved session keeps it.
    struct Removal {
        std::string key;
        std::string name;
        Poco::JSON::Object::Ptr data; // null when it could not be made
    };

    Removal record(const std::string& name, const std::vector<int32_t>& doomed, const std::vector<int32_t>& stay,
                   const std::string& replacement)
    {
        Removal removal;
        removal.name = name;
        std::string ids;
        for (int32_t mid : doomed)
            ids += (ids.empty() ? "" : ", ") + Poco::NumberFormatter::format(mid);
        removal.key = Poco::format("%s (media %s)", name, ids);
        std::ostringstream removed;
        if (!cutterOf(m_serverCutter, m_serverText).cut(doomed, {}, removed) || removed.str().empty())
            return removal;
        Poco::JSON::Array::Ptr others = new Poco::JSON::Array;
        for (int32_t mid : stay)
            others->add(mid);
        removal.data = new Poco::JSON::Object;
        removal.data->set("name", name);
        removal.data->set("media", removed.str());
        removal.data->set("others", others);
        removal.data->set("replacement", replacement);
        return removal;
    }

    void putBack(const std::string& key, const Removal& removal, std::size_t deleted)
    {
        if (removal.data && m_engine.PutBackMedia(m_session, removal.key, removal.data))
            return;
        const bool kept = m_removals.count(key) != 0;
        if (kept)
            m_notBack.insert(key);
        Ombrix::AppLogger().error(
            Poco::format("ApplyMediaCatalog: %z deleted media of the name %s could not be put back%s", deleted,
                         removal.name, std::string(kept ? "; the next run puts them back first" : "")));
    }

    // The entry alone, without colour profiles (their ids are the package
    // server's). The ids are left out when the server may hold an entry of
    // the name under them: one this merge keeps, or one it imported (whose
    // new id can be this entry's package id), so the import cannot merge
    // into that entry.
    bool cutUpdateEntry(const MediaItem& item, std::ostream& out)
    {
        std::map<std::string, std::string> overrides{{"FrontColorProfile", ""},
                                                     {"BackColorProfile", ""},
                                                     {"QOR:FrontColorProfile", ""},
                                                     {"QOR:BackColorProfile", ""}};
        if (m_kept.count(item.mediaID) || m_importedNames.count(nameKey(item.name))) {
            overrides["QOR:MID"] = "";
            overrides["QOR:ZuPaperCatalogID"] = "";
        }
        return cutterOf(m_packageCutter, m_listText).cut({item.mediaID}, overrides, out);
    }

    // Not imported: the entry protects its name from later entries, and the
    // server's entries of the name take its "ProductID".
    void notImported(std::size_t u, Kept why)
    {
        const MediaItem& item = m_update[u];
        const std::string& key = m_updateKeys[u];
        m_reasons[u] = why;
        m_replaceByName[key].push_back(m_replace.size());
        m_replace.push_back(item);
        m_replaceKeys.push_back(key);
        protect(key, why);
        for (std::size_t c : m_currentByName[key])
            m_productIds[c] = item.productID;
    }

    // Each server entry gets the "ProductID" of the last entry of its name
    // that was not imported, written once and only when it differs. An entry
    // equal to a package entry is the package's already.
    void writeProductIds()
    {
        for (const auto& wanted : m_productIds) {
            const MediaItem& current = m_current[wanted.first];
            if (m_deleted.count(current.mediaID) || m_equalCurrent.count(wanted.first) ||
                current.productID == wanted.second)
                continue;
            m_wrote = true;
            PCAT_putPCValue(m_server, m_session->Locale().c_str(), current.mediaID, "ProductID",
                            wanted.second.c_str(), nullptr);
        }
    }

    CVelmarSync& m_engine;
    Poco::SharedPtr<OstrelSession> m_session;
    OstrelServerHandle* m_server;
    MediaCollection& m_update;
    const std::string& m_listText;
    std::string m_serverText;
    MediaCollection m_current;
    std::vector<std::string> m_updateKeys;  // name key of each update entry
    std::vector<std::string> m_currentKeys; // name key of each current entry
    MediaCollection m_replace;
    std::vector<std::string> m_replaceKeys; // name key of each replace entry
    NameIndex m_replaceByName;
    NameIndex m_currentByName;
    std::unordered_set<std::string> m_protected;
    std::unordered_map<std::string, Kept> m_nameReasons; // why each protected name is
    std::vector<bool> m_applied;
    std::vector<Kept> m_reasons; // why each update entry was not imported
    std::set<std::size_t> m_equalCurrent;            // current entries equal to an update entry
    std::map<std::size_t, std::string> m_productIds; // current entry -> "ProductID" to give it
    std::set<int32_t> m_kept;    // replaced entries equal to an update entry
    std::set<int32_t> m_deleted; // deleted by this merge
    std::unordered_set<std::string> m_importedNames;
    std::map<std::string, Removal> m_removals;   // name key -> what its replacement deletes, as kept
    std::unordered_set<std::string> m_notSaved;  // name keys whose entries could not be kept
    std::unordered_set<std::string> m_notBack;   // name keys whose deleted entries stay kept
    bool m_wrote = false; // any deletion, import or value write asked of the server
    std::unique_ptr<velmar_medialist::Cutter> m_packageCutter;
    std::unique_ptr<velmar_medialist::Cutter> m_serverCutter;
};

std::string duplicateNote(const MediaItem& entry, const MediaItem* replaced)
{
    const bool inUpdate = (entry.flags & kDuplicate) != 0;
    const bool onServer = replaced && (replaced->flags & kDuplicate) != 0;
    if (inUpdate && onServer)
        return "(duplicates on both update and Velmar)";
    if (inUpdate)
        return "(duplicates of this entry in update)";
    if (onServer)
        return "(duplicates of this entry on Velmar)";
    return "";
}

// What the line of an entry that a failure kept out says.
std::string failureText(Kept why)
{
    switch (why) {
    case Kept::UsageUnknown:
        return "can't read the usage of the media it replaces";
    case Kept::NotSaved:
        return "can't keep the media it replaces for putting back";
    case Kept::DeleteRefused:
        return "can't delete the media it replaces";
    default:
        return "can't import media";
    }
}

// Why the server's media of the name were kept, for the entry's line.
std::string keptText(Kept why)
{
    switch (why) {
    case Kept::InTray:
        return "in use by a tray";
    case Kept::InUse:
        return "in use";
    default:
        return "locked";
    }
}

// The status and message of one entry's line.
std::pair<std::string, std::string> entryResult(const MediaItem& entry, bool applied, Kept why,
                                                const MediaItem* replaced, const OstrelSession::MediaClaim& compared)
{
    const std::string note = duplicateNote(entry, replaced);
    const bool matched = compared.claimed && compared.claimed->mediaID != 0 && compared.identical;
    if (entry.flags & kLocked)
        return {"warning", "locked media not applied"};
    if (applied)
        return note.empty() ? std::make_pair("success", "media already applied")
                            : std::make_pair("warning", Poco::format("media already applied %s", note));
    if (entry.flags & kImported)
        return note.empty() ? std::make_pair("success", "media updated")
                            : std::make_pair("warning", Poco::format("media updated %s", note));
    // A template the server already holds as it is needs no overwrite: it
    // is protected and matching, not a failure.
    if (replaced && (replaced->flags & kTemplate) && !matched)
        return {"failed", "media can not overwrite a template"};
    const std::string suffix = note.empty() ? note : " " + note;
    if (byFailure(why))
        return {"failed", failureText(why) + suffix};
    if (matched)
        return {"warning", "media " + keptText(why) + ", but matches update" + suffix};
    return {"failed", "media " + keptText(why) + ", and differs from update" + suffix};
}

} // namespace

const char* const CVelmarSync::kUnsettledMedia = "unsettledmedia";

bool CVelmarSync::ApplyMediaCatalog(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                    Poco::SharedPtr<OstrelSession> session, std::istream& package,
                                    const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                    Lookups& lookups, Poco::JSON::Object::Ptr /*profileLookup*/,
                                    Poco::JSON::Object::Ptr mediaIdMap, Poco::Zip::ZipArchive& archive,
                                    ReckoningMap* reckoning)
{
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "ApplyMediaCatalog");
    const std::string listPath = Poco::format("%s/%s", itemPath, std::string("medialist"));
    bool result = false;
    if (iface && settings) {
        std::string listText;
        MediaCollection update;
        std::string problem;
        switch (readPackageMedia(settings, itemPath, package, archive, &listText, &update, &problem)) {
        case PackageMedia::NoDescription:
            report(listPath, "failed", "can't locate media catalog description in package");
            break;
        case PackageMedia::NotInPackage:
            report(listPath, "failed", "media catalog not found in package");
            break;
        case PackageMedia::NotConvertible:
            report(listPath, "failed", "can't convert media catalog data");
            break;
        case PackageMedia::TooLarge:
            report(listPath, "failed", problem);
            break;
        case PackageMedia::Read: {
            if (!session)
                throw Poco::NullPointerException();
            CatalogMerge merge(*this, session, update, listText);
            if (!merge.readCurrent()) {
                report(listPath, "failed", "can't retrieve the current media catalog");
                break;
            }
            merge.protectAndPair();
            merge.importAll();

            MediaCollection read;
            const MediaCollection* after = merge.readAfter(&read);
            const bool readAfter = after != nullptr;
            if (!readAfter) {
                read.clear();
                after = &read;
            }
            const std::vector<OstrelSession::MediaClaim> comparison = OstrelSession::ClaimMediaByName(update, *after);
            auto comparedId = [&](std::size_t u) { return comparison[u].claimed ? comparison[u].claimed->mediaID : 0; };
            if (mediaIdMap)
                for (std::size_t u = 0; u < update.size() && u < comparison.size(); ++u)
                    mediaIdMap->set(Poco::NumberFormatter::format(update[u].mediaID), comparedId(u));
            // A tray would pin the server's entry a failure left in place of
            // the package's, and the next apply could not replace it.
            Poco::JSON::Object::Ptr unsettled = new Poco::JSON::Object;
            for (std::size_t u = 0; u < update.size() && u < comparison.size(); ++u)
                if (byFailure(merge.reason(u)) && !(comparison[u].claimed && comparison[u].identical))
                    unsettled->set(Poco::NumberFormatter::format(update[u].mediaID), true);
            lookups[kUnsettledMedia] = unsettled;

            bool anyFailure = false, anyWarning = false;
            const std::string entryPath = itemPath + "/medialist/media";
            for (std::size_t u = 0; u < update.size() && u < comparison.size(); ++u) {
                const auto line = entryResult(update[u], merge.applied(u), merge.reason(u), merge.firstReplaced(u),
                                              comparison[u]);
                report(entryPath + Poco::NumberFormatter::format(u), line.first, line.second);
                anyWarning = anyWarning || line.first == "warning";
                anyFailure = anyFailure || line.first == "failed";
            }
            if (!readAfter)
                report(listPath, "failed", "can't complete media catalog update");
            else if (anyFailure)
                report(listPath, "failed", "not all media catalog entries updated");
            else if (anyWarning)
                report(listPath, "warning", "not all media entries updated");
            else
                report(listPath, "success", "media catalog entries updated");
            result = readAfter && !anyFailure;
            break;
        }
        }
    }
    if (result)
        report(itemPath, "success", "media catalog entries updated");
    else
        report(itemPath, "failed", "not all media catalog entries updated");
    return result;
}
