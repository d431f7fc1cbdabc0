// Media id -> media name of the paper catalog, into "mediacatalogxref".
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/NumberFormatter.h>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveMediaCatalogXREF(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                           Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                           const std::map<std::string, std::string>& /*selection*/,
                                           Poco::Zip::Compress& /*package*/,
                                           std::map<std::string, std::string>* /*descriptions*/,
                                           std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveMediaCatalogXREF");
    int32_t* mids = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    bool result = false;
    if (session->ServerHandle()) {
        if (PCAT_getMIDs(session->ServerHandle(), &mids, &names, &count, nullptr) != 0) {
            report(itemPath, "failed", "can't read current settings");
        } else {
            const int32_t usable = (mids && names) ? count : 0;
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
            for (int32_t i = 0; i < usable; ++i)
                if (mids[i] >= 0)
                    object->set(Poco::NumberFormatter::format(mids[i]), std::string(names[i] ? names[i] : ""));
            if (data)
                *data = object;
            result = true;
        }
    }
    if (count > 0) {
        if (names)
            freeStringList(names, count);
        if (mids)
            ostrel_free(mids);
    }
    if (result)
        report(itemPath, "success", "media catalog cross-reference completed");
    else
        report(itemPath, "failed", "media catalog cross-reference incomplete");
    return result;
}
