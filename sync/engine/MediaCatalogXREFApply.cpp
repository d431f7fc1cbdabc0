// Applying a package's media cross-reference: each package media id gets the
// server's id of the medium of the same name.
#include "sync/engine/ReaderSupport.h"

using kvt_common::OstrelSession;

bool CVelmarSync::ApplyMediaCatalogXREF(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                        Poco::SharedPtr<OstrelSession> session, std::istream& /*package*/,
                                        const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                        Lookups& /*lookups*/,
                                        Poco::JSON::Object::Ptr /*profileLookup*/, Poco::JSON::Object::Ptr mediaIdMap,
                                        Poco::Zip::ZipArchive& /*archive*/, ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!iface)
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "ApplyMediaCatalogXREF");
    OstrelSessionHandle storage{};
    OstrelSessionHandle* iccm = session->AcquireColorICCMHandle(&storage);
    bool result = false;
    TextMap nameToID;
    if (!settings) {
        report(itemPath, "failed", "malformed manifest");
    } else if (!MakeMediaLUT(session, false, &nameToID)) {
        report(itemPath, "failed", "can't create media lookup table");
    } else {
        result = true;
        for (const auto& member : *settings) {
            const std::string path = itemPath + "/" + member.first;
            const std::string name = OstrelSession::Extract<std::string>(member.second);
            if (name.empty()) {
                report(path, "failed", "missing description");
                result = false;
                continue;
            }
            if (mediaIdMap) {
                const auto found = nameToID.find(name);
                mediaIdMap->set(member.first, found == nameToID.end() ? std::string() : found->second);
            }
            report(path, "success", "cross-reference updated");
        }
        if (result)
            report(itemPath, "success", "media catalog cross-reference updated");
        else
            report(itemPath, "failed", "could not update all media catalog cross-references");
    }
    if (iccm)
        session->ReleaseColorICCMHandle(iccm);
    return result;
}
