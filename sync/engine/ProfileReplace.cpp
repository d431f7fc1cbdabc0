// Replacing an ICC profile of the server without losing it.
#include "sync/engine/ProfileReplace.h"

#include "sync/SyncLog.h"

#include "platform/glimmet/GlimmetColor.h"
#include "platform/glimmet/GlimmetSpot.h"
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

// The reference turned to another profile, in the reference's own form;
// empty when there is no profile to turn it to.
std::string movedReference(const std::string& reference, const std::string& profileId)
{
    if (profileId.empty())
        return profileId;
    return !reference.empty() && reference[0] == '%' ? WithPercent(profileId) : WithoutPercent(profileId);
}

const std::string kCurrentSettings = "SYSTEM.SETTINGS.CURRENT";
const std::string kSeparations = "SPOT.MULTICOLORMAP.SEPARATIONS";
// What settings, associations and separation maps name instead of a profile.
const std::string kNoProfile = "NONE";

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

std::vector<std::string> ProfileReferences::SettingsOf(const std::string& profileId)
{
    std::vector<std::string> keys;
    OstrelSession::PropertyList settings;
    if (m_color)
        m_session->RetrieveColorProperties(m_color, kCurrentSettings, &settings);
    for (const auto& setting : settings)
        if (namesProfile(setting.second, profileId))
            keys.push_back(kCurrentSettings + "." + setting.first);
    return keys;
}

bool ProfileReferences::PointSettings(const std::vector<std::string>& keys, const std::string& value)
{
    if (keys.empty())
        return true;
    Poco::JSON::Object::Ptr values = new Poco::JSON::Object;
    for (const std::string& key : keys)
        values->set(key, value);
    // Written as the colour properties are, so that the default follows.
    if (CVelmarSync::UpdateColorProperties(nullptr, std::string(), m_session, "/profilesdesc", "SYSTEM.SETTINGS",
                                           "CURRENT", kCurrentSettings, nullptr, nullptr, values, false, nullptr))
        return true;
    Ombrix::AppLogger().error("ApplyProfiles: can't point the current colour settings at " + value);
    return false;
}

std::vector<std::string> ProfileReferences::SeparationsOf(const std::string& profileId)
{
    m_separations.clear();
    OstrelSession::PropertyList fields; // "SEP1.PROFILE" -> value
    if (m_color)
        m_session->RetrieveColorProperties(m_color, kSeparations, &fields);
    for (const auto& field : fields) {
        const std::size_t dot = field.first.find('.');
        if (dot != std::string::npos)
            m_separations[field.first.substr(0, dot)][field.first.substr(dot + 1)] = field.second;
    }
    std::vector<std::string> separations;
    for (auto& separation : m_separations)
        if (namesProfile(separation.second["PROFILE"], profileId))
            separations.push_back(separation.first);
    return separations;
}

bool ProfileReferences::PointSeparations(const std::vector<std::string>& separations, const std::string& profile)
{
    if (separations.empty())
        return true;
    OstrelServerHandle* server = m_session->ServerHandle();
    OstrelSessionHandle spot{};
    const bool open = OstrelSession::OpenCOLRSession(server, m_session->DeviceName(), "SPOT", "ADMIN", &spot, nullptr);
    bool ok = open;
    for (const std::string& separation : separations) {
        CVelmarSync::TextMap& map = m_separations[separation];
        if (open && ostrel_SPOT_updateMultiColorMapping(&spot, separation.c_str(), map["NAME"].c_str(),
                                                        map["MAP"].c_str(), profile.c_str(), nullptr) == 0) {
            map["PROFILE"] = profile;
        } else {
            Ombrix::AppLogger().error("ApplyProfiles: can't point spot separation " + separation + " at " + profile);
            ok = false;
        }
    }
    if (open)
        OstrelSession::CloseCOLRSession(server, &spot);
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

    // The server refuses to delete a profile that associations name; the
    // current settings and separation maps it would let name a deleted one,
    // so they are parked too, and the profile stays unless they all are.
    const std::vector<std::string> parked = references.AssociationsOf(oldId);
    const std::vector<std::string> parkedSettings = references.SettingsOf(oldId);
    const std::vector<std::string> parkedSeparations = references.SeparationsOf(oldId);
    references.PointAssociations(parked, kNoProfile);
    const bool settingsParked = references.PointSettings(parkedSettings, kNoProfile);
    const bool separationsParked = references.PointSeparations(parkedSeparations, kNoProfile);
    auto unpark = [&](const std::string& profileId) {
        references.PointAssociations(parked, WithPercent(profileId));
        references.PointSettings(parkedSettings, WithPercent(profileId));
        references.PointSeparations(parkedSeparations, WithPercent(profileId));
    };
    std::string found;
    if (!settingsParked || !separationsParked || !CVelmarSync::DeleteProfile(session, fullDescription, &found)) {
        unpark(oldId);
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
            references.MoveMedia(oldId, std::string()); // the rest stays parked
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
    unpark(installed);
    references.MoveMedia(oldId, installed);
    return outcome;
}

} // namespace velmar_profiles
