// Which medium each paper tray holds, into "trayassociations".
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"

#include <Poco/NumberFormatter.h>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveTrayAssociations(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                           Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                           const std::map<std::string, std::string>& selection,
                                           Poco::Zip::Compress& /*package*/,
                                           std::map<std::string, std::string>* descriptions,
                                           std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    if (data)
        *data = object;
    if (!session->ServerHandle())
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveTrayAssociations");
    PCAT_TrayInfo** records = nullptr;
    int32_t count = 0;
    if (PCAT_getAllTrayInfo(session->ServerHandle(), "en_US", &records, &count, nullptr) != 0) {
        report(itemPath, "failed", "can't read current settings");
        return false;
    }
    if (!records)
        count = 0;
    const bool section = velmar_reader::sectionTaken(selection, itemPath);
    for (int32_t i = 0; i < count; ++i) {
        const PCAT_TrayInfo* record = records[i];
        if (!record)
            continue;
        const std::string key = Poco::NumberFormatter::format(record->trayNo);
        const std::string path = ChildPath(itemPath, key);
        if (!LookupSetting(selection, path, section))
            continue;
        // A tray without a name or display name keeps an empty text for it.
        Poco::JSON::Object::Ptr tray = new Poco::JSON::Object;
        tray->set("trayno", key);
        tray->set("trayname", std::string(record->trayName ? record->trayName : ""));
        tray->set("traydisp", std::string(record->trayDisp ? record->trayDisp : ""));
        tray->set("MID", Poco::NumberFormatter::format(record->mid));
        velmar_reader::describe(descriptions, path, key);
        object->set(key, tray);
    }
    report(itemPath, "success", "tray associations retrieved");
    if (records && count)
        PCAT_freeTrayInfo(records, count);
    return true;
}
