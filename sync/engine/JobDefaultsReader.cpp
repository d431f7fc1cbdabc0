// Section reader of the job-property defaults.
#include "sync/engine/VelmarSync.h"

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/Exception.h>

bool CVelmarSync::RetrieveJobDefaults(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                      Poco::SharedPtr<kvt_common::OstrelSession> session, std::string itemPath,
                                      const SelectionMap& selection, Poco::Zip::Compress&,
                                      DescriptionMap* descriptions, ReckoningMap* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    ReckoningMap ownReckoning;
    ReckoningMap* rk = reckoning ? reckoning : &ownReckoning;
    auto report = [&](const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, rk, itemPath, "RetrieveJobDefaults", status, message);
    };

    OstrelServerHandle* server = session->ServerHandle();
    OstrelSessionHandle attr{};
    bool open = false;
    char** keys = nullptr;
    char** displayNames = nullptr;
    OstrelAttributeType* types = nullptr;
    int32_t keyCount = 0;
    char** values = nullptr;
    int32_t valueCount = 0;
    bool result = false;

    if (server) {
        open = kvt_common::OstrelSession::OpenAttrSession(server, &attr);
        const int32_t scope = session->LocalisationSelector();
        if (!open) {
            report("failed", "unable to open session");
        } else if (ATTR_getAttributeKeys(&attr, scope, nullptr, &keys, &displayNames, &types, &keyCount, nullptr) !=
                   0) {
            report("failed", "can't read current keys");
        } else if (ATTR_getMultipleDefaults(&attr, scope, keys, &values, keyCount, &valueCount, nullptr) != 0) {
            report("failed", "can't read current settings");
        } else if (valueCount == keyCount) {
            const bool section = LookupSetting(selection, itemPath, LookupSetting(selection, "/", true));
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
            for (int32_t i = 0; keys && values && i < keyCount; ++i) {
                if (!keys[i] || !values[i])
                    continue;
                const std::string path = ChildPath(itemPath, keys[i]);
                if (!LookupSetting(selection, path, section))
                    continue;
                if (descriptions)
                    descriptions->insert({path, keys[i]});
                object->set(keys[i], std::string(values[i]));
            }
            if (data)
                *data = object;
            result = true;
        }
    }
    if (values && valueCount > 0)
        freeStringList(values, valueCount);
    if (keys && keyCount > 0)
        freeStringList(keys, keyCount);
    if (displayNames && keyCount > 0)
        freeStringList(displayNames, keyCount);
    if (types && keyCount > 0)
        ostrel_free(types);
    if (open)
        kvt_common::OstrelSession::CloseAttrSession(server, &attr);
    if (result)
        report("success", "job defaults retrieved");
    else
        report("failed", "not all job defaults were retrieved");
    return result;
}
