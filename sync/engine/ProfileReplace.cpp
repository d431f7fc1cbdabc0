// Replacing an ICC profile of the server without losing it.
#include "sync/engine/ProfileReplace.h"

#include "sync/SyncLog.h"

#include "platform/glimmet/GlimmetColor.h"
#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <sstream>

using kvt_common::OstrelSession;

namespace velmar_profiles {

namespace {

// A reference naming the profile by its id, with or without "%".
bool namesProfile(const std::string& reference, const std::string& profileId)
{
    const std::string bare = WithoutPercent(WithoutBOM(reference));
    return !bare.empty() && bare == WithoutPercent(profileId);
}

// The reference turned to another profile, in the reference's own form.
std::string movedReference(const std::string& reference, const std::string& profileId)
{
    return !reference.empty() && reference[0] == '%' ? WithPercent(profileId) : WithoutPercent(profileId);
}

// What the server identifies a profile by and not by its settings.
bool identifying(const std::string& name)
{
    return name == "DESC" || name == "NAME" || name == "TYPE" || name == "LOCKED";
}

} // namespace

ProfileReferences::ProfileReferences(Poco::SharedPtr<OstrelSession> session, OstrelSessionHandle* color)
    : m_session(session), m_color(color)
{
}

void ProfileReferences::ReadAssociations(const std::string& attributePath)
{
    m_associations.clear();
    const std::string key = attributePath + ".ASSOC";
    OstrelSession::PropertyList pairs;
    m_session->RetrieveColorProperties(m_session->DeviceName(), "EDIT", "ADMIN", key, &pairs);
    for (const auto& pair : pairs)
        m_associations[key + "." + pair.first] = pair.second;
}

std::vector<std::string> ProfileReferences::AssociationsOf(const std::string& profileId) const
{
    std::vector<std::string> keys;
    for (const auto& association : m_associations)
        if (namesProfile(association.second, profileId))
            keys.push_back(association.first);
    return keys;
}

bool ProfileReferences::PointAssociations(const std::vector<std::string>& keys, const std::string& value)
{
    bool ok = true;
    for (const std::string& key : keys) {
        if (m_color && ostrel_COLR_setProperty(m_color, key.c_str(), value.c_str(), nullptr) == 0) {
            m_associations[key] = value;
        } else {
            Ombrix::AppLogger().error("ApplyProfiles: can't set profile association " + key + " to " + value);
            ok = false;
        }
    }
    return ok;
}

bool ProfileReferences::readMedia()
{
    if (m_mediaRead)
        return true;
    OstrelServerHandle* server = m_session->ServerHandle();
    int32_t* ids = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    if (!server || PCAT_getMIDs(server, &ids, &names, &count, nullptr) != 0)
        return false;
    for (int32_t i = 0; ids && i < count; ++i) {
        char* front = nullptr;
        char* back = nullptr;
        if (ids[i] >= 0 && PCAT_getColorProfileAssociation(server, ids[i], &front, &back, nullptr) == 0)
            m_media.push_back({ids[i], front ? front : "", back ? back : ""});
        if (front)
            ostrel_free(front);
        if (back)
            ostrel_free(back);
    }
    if (names && count)
        freeStringList(names, count);
    if (ids)
        ostrel_free(ids);
    m_mediaRead = true;
    return true;
}

bool ProfileReferences::MoveMedia(const std::string& oldId, const std::string& newId)
{
    if (!readMedia()) {
        Ombrix::AppLogger().error("ApplyProfiles: can't read the media profile associations");
        return false;
    }
    bool ok = true;
    for (Medium& medium : m_media) {
        const bool front = namesProfile(medium.front, oldId);
        const bool back = namesProfile(medium.back, oldId);
        if (!front && !back)
            continue;
        const std::string newFront = front ? movedReference(medium.front, newId) : medium.front;
        const std::string newBack = back ? movedReference(medium.back, newId) : medium.back;
        if (PCAT_updateColorProfileAssociation(m_session->ServerHandle(), medium.id, newFront.c_str(),
                                               newBack.c_str(), nullptr) != 0) {
            Ombrix::AppLogger().error("ApplyProfiles: can't move the profiles of medium " +
                                      std::to_string(medium.id));
            ok = false;
            continue;
        }
        medium.front = newFront;
        medium.back = newBack;
    }
    return ok;
}

Replacement ReplaceProfile(Poco::SharedPtr<OstrelSession> session, ProfileReferences& references,
                           const std::string& colorType, const std::string& oldId, const std::string& oldData,
                           const std::string& fullDescription, const std::string& name, std::istream& data)
{
    Replacement outcome;
    // What is needed to put the old profile back.
    OstrelSession::PropertyList settings;
    session->RetrieveColorProperties(session->DeviceName(), "EDIT", "ADMIN",
                                     "ICC." + colorType + "." + WithPercent(oldId), &settings);
    std::string oldName = name, oldDescription = fullDescription;
    for (const auto& setting : settings) {
        if (setting.first == "NAME" && !setting.second.empty())
            oldName = setting.second;
        else if (setting.first == "DESC" && !setting.second.empty())
            oldDescription = setting.second;
    }

    // The server refuses to delete a profile that associations name.
    const std::vector<std::string> parked = references.AssociationsOf(oldId);
    references.PointAssociations(parked, "NONE");
    std::string found;
    if (!CVelmarSync::DeleteProfile(session, fullDescription, &found)) {
        references.PointAssociations(parked, WithPercent(oldId));
        outcome.result = ReplaceResult::NotDeleted;
        outcome.profileId = WithoutPercent(oldId);
        return outcome;
    }

    std::string installed;
    if (CVelmarSync::DownloadProfile(session, colorType, name, name, data, &installed) && !installed.empty()) {
        outcome.result = ReplaceResult::Replaced;
    } else {
        std::istringstream oldBytes(oldData);
        installed.clear();
        if (!CVelmarSync::DownloadProfile(session, colorType, oldName, oldDescription, oldBytes, &installed) ||
            installed.empty()) {
            Ombrix::AppLogger().error("ApplyProfiles: the replaced profile could not be put back: " +
                                      oldDescription);
            outcome.result = ReplaceResult::Lost;
            return outcome;
        }
        outcome.result = ReplaceResult::NotInstalled;
        OstrelSessionHandle storage{};
        if (OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage)) {
            const std::string prefix = "ICC." + colorType + "." + WithPercent(installed) + ".";
            for (const auto& setting : settings)
                if (!identifying(setting.first))
                    ostrel_COLR_setProperty(color, (prefix + setting.first).c_str(), setting.second.c_str(), nullptr);
            session->ReleaseColorICCMHandle(color);
        }
    }
    outcome.profileId = WithoutPercent(installed);
    references.PointAssociations(parked, WithPercent(installed));
    references.MoveMedia(oldId, installed);
    return outcome;
}

} // namespace velmar_profiles
