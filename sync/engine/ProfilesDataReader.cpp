// The data of every profile the description reader stored, as package files
// profilesdesc/<type>/<profile>; locked and not uploadable profiles stay off.
#include "sync/engine/ReaderSupport.h"

#include <utility>

using kvt_common::OstrelSession;

namespace {
// Profiles of a few MiB come in a call or two instead of one per 8 KiB.
const std::size_t kProfileBlock = std::size_t(1) << 20;
} // namespace

bool CVelmarSync::RetrieveAllProfileData(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                         Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                         const std::map<std::string, std::string>& /*selection*/,
                                         Poco::Zip::Compress& package,
                                         std::map<std::string, std::string>* /*descriptions*/,
                                         std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveAllProfileData");
    if (!iface || !data || data->isEmpty()) {
        report(itemPath, "failed", "not all profile data was retrieved");
        return false;
    }
    Poco::JSON::Object::Ptr object = Extract<Poco::JSON::Object::Ptr>(*data);
    if (!object) {
        report(itemPath, "failed", "Malformed manifest");
        report(itemPath, "failed", "not all profile data was retrieved");
        return false;
    }
    bool result = true;
    for (const auto& type : *object) {
        const std::string typePath = ChildPath(itemPath, type.first);
        Poco::JSON::Object::Ptr profiles = Extract<Poco::JSON::Object::Ptr>(type.second);
        if (!profiles) {
            report(typePath, "failed", "Malformed manifest");
            result = false;
            continue;
        }
        bool typeOk = true;
        for (const auto& profile : *profiles) {
            const std::string profilePath = ChildPath(typePath, profile.first);
            Poco::JSON::Object::Ptr properties;
            if (profile.second.isEmpty() || !OstrelSession::ParseJSON<Poco::JSON::Object::Ptr>(profile.second, properties) ||
                !properties) {
                report(profilePath, "failed", "Malformed manifest");
                typeOk = false;
                continue;
            }
            std::string locked, uploadable;
            if (OstrelSession::GetValue<std::string>(*properties, "LOCKED", locked) && !locked.empty() &&
                locked != "NO") {
                report(profilePath, "warning", "profile is locked");
                continue;
            }
            if (OstrelSession::GetValue<std::string>(*properties, "UPLOADABLE", uploadable) && uploadable == "NO") {
                report(profilePath, "warning", "profile not uploadable");
                continue;
            }
            iface->UpdateDirectiveStatus(directiveId, "retrieving profile: " + profile.first, "");
            // Read in large blocks into a buffer an earlier profile gave back.
            std::string bytes = PackageFileBuffer(package);
            if (bytes.capacity() < kProfileBlock)
                bytes.reserve(kProfileBlock);
            if (!UploadProfile(session, profile.first, bytes, kProfileBlock)) {
                report(profilePath, "failed", "failed to upload profile from Velmar");
                typeOk = false;
                continue;
            }
            if (!velmar_reader::addToPackage(*this, package, profilePath, std::move(bytes), report)) {
                typeOk = false;
                continue;
            }
            report(profilePath, "success", "uploaded profile from Velmar");
        }
        if (typeOk) {
            report(typePath, "success", "profiles were retrieved from the Velmar");
        } else {
            report(typePath, "failed", "not all profiles were retrieved from the Velmar");
            result = false;
        }
    }
    if (result)
        report(itemPath, "success", "profile data retrieved");
    else
        report(itemPath, "failed", "not all profile data was retrieved");
    return result;
}
