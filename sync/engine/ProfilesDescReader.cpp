// The selected properties of every ICC profile, into "profilesdesc".
#include "sync/engine/ReaderSupport.h"

#include <Poco/JSON/Stringifier.h>

#include <sstream>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveAllProfilesDesc(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                          Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                          const std::map<std::string, std::string>& selection,
                                          Poco::Zip::Compress& /*package*/,
                                          std::map<std::string, std::string>* descriptions,
                                          std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveAllProfilesDesc");
    ProfileDB profiles;
    if (session->ServerHandle() && !RetrieveAllProfiles(session, &profiles))
        report(itemPath, "failed", "can't read current settings");
    else if (session->ServerHandle()) {
        static const std::string kMark = "\xEF\xBB\xBF";
        const bool section = velmar_reader::sectionTaken(selection, itemPath);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (const auto& type : profiles) {
            const std::string typePath = ChildPath(itemPath, type.first);
            const bool typeTaken = LookupSetting(selection, typePath, section);
            Poco::JSON::Object::Ptr typeObject = new Poco::JSON::Object;
            for (const auto& profile : type.second) {
                const std::string profilePath = ChildPath(typePath, profile.first);
                const bool profileTaken = LookupSetting(selection, profilePath, typeTaken);
                if (!profileTaken)
                    continue;
                Poco::JSON::Object profileObject;
                for (const auto& property : profile.second) {
                    if (!LookupSetting(selection, ChildPath(profilePath, property.first), profileTaken))
                        continue;
                    std::string value = property.second;
                    if (value.compare(0, kMark.size(), kMark) == 0)
                        value.erase(0, kMark.size());
                    profileObject.set(property.first, value);
                }
                if (profileObject.size() == 0)
                    continue;
                std::ostringstream text;
                Poco::JSON::Stringifier::condense(profileObject, text);
                typeObject->set(profile.first, text.str());
                velmar_reader::describe(descriptions, profilePath, profile.first);
            }
            if (typeObject->size() == 0)
                continue;
            object->set(type.first, typeObject);
            velmar_reader::describe(descriptions, typePath, type.first);
        }
        if (object->size() > 0 && data)
            *data = object;
        report(itemPath, "success", "profile descriptions retrieved");
        return true;
    }
    report(itemPath, "failed", "not all profile descriptions were retrieved");
    return false;
}
