// Every ICC profile of the server with its name and description, a profile's
// data, and profile ids from descriptions.
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include "platform/glimmet/GlimmetL10N.h"
#include "platform/tavik/TavikMemory.h"

using kvt_common::OstrelSession;

namespace {

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A profile's data read in a colour session of its own.
template <class Out>
bool readProfile(Poco::SharedPtr<OstrelSession> session, const std::string& profileId, Out& out, std::size_t blockSize)
{
    return velmar_profiles::InColourSession(session, [&](OstrelSessionHandle* iccm) {
        return OstrelSession::UploadProfile(iccm, profileId, out, blockSize);
    });
}

} // namespace

bool CVelmarSync::RetrieveAllProfiles(Poco::SharedPtr<OstrelSession> session, ProfileDB* profiles)
{
    if (!session)
        throw Poco::NullPointerException();
    OstrelServerHandle* server = session->ServerHandle();
    if (!server)
        return false;
    OstrelSessionHandle storage{};
    OstrelSessionHandle* iccm = session->AcquireColorICCMHandle(&storage);
    if (!iccm)
        return false;
    bool result = false;
    OstrelSessionHandle l10n{};
    bool l10nOpen = false;
    OstrelSession::PropertyList pairs;
    ProfileDB db;
    if (!session->DeviceName().empty() &&
        session->RetrieveColorProperties(session->DeviceName(), "EDIT", "ADMIN", "ICC.ALL", &pairs) &&
        OstrelSession::MakeProfileDB(pairs, &db) &&
        (l10nOpen = OstrelSession::OpenL10NSession(server, session->DeviceName(), &l10n))) {
        for (auto& type : db) {
            for (auto& profile : type.second) {
                std::string name = profile.first;
                const std::string key = profile.first.compare(0, 1, "%") == 0 ? profile.first : "%" + profile.first;
                char* text = nullptr;
                ostrel_L10N_getString(&l10n, key.c_str(), &text, nullptr);
                if (text) {
                    name = text;
                    ostrel_free(text);
                }
                std::string description;
                if (!session->RetrieveLocalizedProfileDescription(iccm, profile.first, "en_US", &description))
                    description.clear();
                auto& properties = profile.second;
                if (description.empty())
                    properties["DESC"]; // a profile without one gets an empty "DESC"
                else
                    properties["DESC"] = description;
                properties["NAME"] = name;
            }
        }
        if (profiles)
            *profiles = db;
        result = true;
    }
    if (l10nOpen)
        OstrelSession::CloseL10NSession(server, &l10n);
    session->ReleaseColorICCMHandle(iccm);
    return result;
}

bool CVelmarSync::UploadProfile(Poco::SharedPtr<OstrelSession> session, const std::string& profileId,
                                std::ostream& out, std::size_t blockSize)
{
    return readProfile(session, profileId, out, blockSize);
}

bool CVelmarSync::UploadProfile(Poco::SharedPtr<OstrelSession> session, const std::string& profileId,
                                std::string& out, std::size_t blockSize)
{
    return readProfile(session, profileId, out, blockSize);
}

bool CVelmarSync::MakeProfileID(OstrelSessionHandle* iccm, const std::string& description, std::string* profileId)
{
    if (!iccm || description.empty())
        return false;
    std::string id = description;
    std::string found;
    if (OstrelSession::LookupProfileByDescription(iccm, description, &found) && !found.empty())
        id = found;
    if (id.compare(0, 1, "%") == 0)
        id.erase(0, 1);
    if (profileId)
        *profileId = id;
    return true;
}

bool CVelmarSync::LookupServerTranslation(OstrelServerHandle* /*server*/, OstrelSessionHandle* l10n,
                                          OstrelSessionHandle* /*second*/, const std::string& key, std::string* text)
{
    if (!l10n)
        return false;
    char* found = nullptr;
    std::string result = key;
    if (ostrel_L10N_getString(l10n, key.c_str(), &found, nullptr) == 0 && found) {
        result = found;
        if (result.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
            result.erase(0, kByteOrderMark.size());
    }
    if (found)
        ostrel_free(found);
    if (text)
        *text = result;
    return true;
}

void CVelmarSync::OstrelFree(void* block)
{
    if (block)
        ostrel_free(block);
}
