// Profile key -> description of every profile, as the color manager lists
// them, into "profilesxref".
#include "sync/engine/ReaderSupport.h"

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveAllProfilesXREF(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                          Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                          const std::map<std::string, std::string>& /*selection*/,
                                          Poco::Zip::Compress& /*package*/,
                                          std::map<std::string, std::string>* /*descriptions*/,
                                          std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveAllProfilesXREF");
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    bool result = false;
    OstrelSession::PropertyList pairs;
    if (!session->ServerHandle() || !color || session->DeviceName().empty() || !data) {
        // closing failure below
    } else if (!session->RetrieveColorProperties(session->DeviceName(), "EDIT", "ADMIN", "ICC.ALL", &pairs)) {
        report(itemPath, "failed", "can't retrieve profile properties");
    } else {
        result = true;
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (const auto& pair : pairs) {
            const std::size_t dot = pair.first.find('.');
            if (dot == std::string::npos || pair.first.compare(dot + 1, std::string::npos, "DESC") != 0)
                continue;
            if (dot < 2 || pair.first[0] != '%')
                continue;
            const std::string key = pair.first.substr(1, dot - 1);
            if (object->has(key))
                continue;
            if (pair.second.empty()) {
                report(itemPath, "failed", "can't lookup profile description");
                result = false;
            }
            object->set(key, pair.second);
        }
        *data = object;
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
    if (result)
        report(itemPath, "success", "profile cross-reference completed");
    else
        report(itemPath, "failed", "profile cross-reference incomplete");
    return result;
}
