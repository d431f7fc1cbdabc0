// The paper catalog's export text, as the package entry "mediacatalogdesc".
#include "sync/engine/ReaderSupport.h"

#include <utility>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveMediaCatalogData(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                           Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                           const std::map<std::string, std::string>& /*selection*/,
                                           Poco::Zip::Compress& package,
                                           std::map<std::string, std::string>* /*descriptions*/,
                                           std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!session->ServerHandle() || !data || data->isEmpty())
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveMediaCatalogData");
    std::string text;
    if (!LookupMediaCatalog(session, &text)) {
        report(itemPath, "failed", "can't read current settings");
        return false;
    }
    if (!velmar_reader::addToPackage(*this, package, itemPath, std::move(text), report))
        return false;
    report(itemPath, "success", "paper catalog retrieved");
    return true;
}
