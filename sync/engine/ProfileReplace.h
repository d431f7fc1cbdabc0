// Replacing an ICC profile of the server so that the server is never left
// without it: what names the old profile is parked, the old profile deleted,
// the new one installed, and only then is everything pointed at the new one;
// when the install fails the old bytes, settings and references are put back.
#pragma once

#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace velmar_profiles {

// The profile associations of one colour type (full property key -> value,
// as the server holds them) and the profile sides of the media, kept in step
// with what is written.
class ProfileReferences
{
public:
    ProfileReferences(Poco::SharedPtr<kvt_common::OstrelSession> session, OstrelSessionHandle* color);
    ProfileReferences(const ProfileReferences&) = delete;
    ProfileReferences& operator=(const ProfileReferences&) = delete;

    // The associations of a colour type, read afresh.
    void ReadAssociations(const std::string& attributePath);
    const CVelmarSync::TextMap& Associations() const { return m_associations; }
    // Keys of the associations that name the profile.
    std::vector<std::string> AssociationsOf(const std::string& profileId) const;
    // Writes the value under each key; false when a write was refused.
    bool PointAssociations(const std::vector<std::string>& keys, const std::string& value);
    // Media sides that name the old profile by id name the new one (none
    // when newId is empty); false when the media could not be read or a
    // write was refused.
    bool MoveMedia(const std::string& oldId, const std::string& newId);
    // Keys of the current colour settings that name the profile.
    std::vector<std::string> SettingsOf(const std::string& profileId);
    // Writes the value (with its colour default) under each key; false when
    // a write was refused.
    bool PointSettings(const std::vector<std::string>& keys, const std::string& value);
    // Spot separations ("SEP1" ...) whose map names the profile.
    std::vector<std::string> SeparationsOf(const std::string& profileId);
    // Points each separation's map at the profile; false when one was refused.
    bool PointSeparations(const std::vector<std::string>& separations, const std::string& profile);

private:
    struct Medium {
        int32_t id;
        std::string front;
        std::string back;
    };
    bool readMedia();

    Poco::SharedPtr<kvt_common::OstrelSession> m_session;
    OstrelSessionHandle* m_color;
    CVelmarSync::TextMap m_associations;
    // The separation maps as last read: "SEP1" -> field -> value.
    std::map<std::string, CVelmarSync::TextMap> m_separations;
    bool m_mediaRead = false;
    std::vector<Medium> m_media;
};

enum class ReplaceResult {
    Replaced,      // the new profile holds the description; references moved to it
    NotDeleted,    // the old profile stays as it was
    NotInstalled,  // the old profile is back (under a new id), references moved to it
    Lost           // neither the new nor the old profile could be installed; nothing names it
};

struct Replacement {
    ReplaceResult result = ReplaceResult::NotDeleted;
    std::string profileId; // the profile that now holds the description, without "%"
};

// Replaces the server profile oldId (whose data is oldData) by the data of
// the package profile, installed under name and description.
Replacement ReplaceProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, ProfileReferences& references,
                           const std::string& colorType, const std::string& oldId, const std::string& oldData,
                           const std::string& fullDescription, const std::string& name, std::istream& data);

} // namespace velmar_profiles
