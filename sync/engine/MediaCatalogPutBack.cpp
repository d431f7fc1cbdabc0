// Putting back the server's media entries that the merge deleted to replace
// them and did not replace (the import was refused, the server went away, the
// program was killed): the saved session keeps them from before the deletion
// until the package's entry is in or they are back.
#include "sync/engine/MediaCatalogApply.h"
#include "sync/engine/MediaListCutter.h"
#include "sync/SaveSyncState.h"

#include <set>
#include <sstream>

using kvt_common::OstrelSession;
using namespace velmar_catalog;

namespace {

// The entries of a media list as the merge sees them; none for no text.
bool mediaOf(const std::string& text, MediaCollection* media)
{
    return text.empty() || CVelmarSync::ConvertMediaListText(keyColumns(), text, media);
}

} // namespace

bool CVelmarSync::PutBackMedia(Poco::SharedPtr<OstrelSession> session, const std::string& /*key*/,
                               const Poco::Dynamic::Var& data)
{
    Poco::JSON::Object::Ptr record = OstrelSession::Extract<Poco::JSON::Object::Ptr>(data);
    if (!record || !session || !session->ServerHandle())
        return false;
    const std::string removedText = record->optValue<std::string>("media", "");
    MediaCollection removed, replacement, current;
    if (!mediaOf(removedText, &removed) || !mediaOf(record->optValue<std::string>("replacement", ""), &replacement))
        return false;
    if (!LookupMediaCatalog(keyColumns(), session, &current, nullptr, nullptr))
        return false;

    // The package's entry went in: what it replaced is not wanted back.
    for (const auto& wanted : replacement)
        for (const auto& item : current)
            if (sameMedia(wanted, item))
                return true;

    // An entry is back when the server still holds it under its id (it was
    // never deleted) or holds it as it was under a new one; the entries of
    // the name that the merge kept are no such copy.
    std::set<int32_t> others;
    if (Poco::JSON::Array::Ptr stay = record->getArray("others"))
        for (std::size_t i = 0; i < stay->size(); ++i)
            others.insert(stay->getElement<int32_t>(static_cast<unsigned>(i)));
    std::vector<bool> taken(current.size(), false);
    std::vector<bool> back(removed.size(), false);
    for (std::size_t r = 0; r < removed.size(); ++r)
        for (std::size_t c = 0; c < current.size() && !back[r]; ++c)
            if (!taken[c] && current[c].mediaID == removed[r].mediaID &&
                nameKey(current[c].name) == nameKey(removed[r].name))
                taken[c] = back[r] = true;
    std::vector<int32_t> missing;
    for (std::size_t r = 0; r < removed.size(); ++r) {
        for (std::size_t c = 0; c < current.size() && !back[r]; ++c)
            if (!taken[c] && !others.count(current[c].mediaID) && sameMedia(removed[r], current[c]))
                taken[c] = back[r] = true;
        if (!back[r])
            missing.push_back(removed[r].mediaID);
    }
    if (missing.empty())
        return true;

    velmar_medialist::Cutter cutter(removedText, "Media");
    std::ostringstream cut;
    if (!cutter.cut(missing, {}, cut) || cut.str().empty())
        return false;
    const std::string bytes = cut.str();
    std::istringstream in(bytes);
    return DownloadPaperCatalog(session, static_cast<int32_t>(bytes.size()), in);
}

// The merge keeps what all its replacements delete in one write of the saved
// session, and drops it in one: a write per name would rewrite the growing
// session once for every name.
bool CVelmarSync::KeepForRestore(const std::string& kind, const Poco::JSON::Object::Ptr& items)
{
    return !m_saveSyncState || m_saveSyncState->KeepForRestore(kind, items);
}

void CVelmarSync::DropRestore(const std::string& kind, const std::vector<std::string>& keys)
{
    if (m_saveSyncState) {
        m_saveSyncState->DropRestore(kind, keys);
    }
}
