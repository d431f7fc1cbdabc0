// The color manager's properties, name -> value, into "colorproperties".
#include "sync/engine/ReaderSupport.h"

#include "platform/tavik/TavikMemory.h"

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveColorProperties(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                          Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                          const std::map<std::string, std::string>& selection,
                                          Poco::Zip::Compress& /*package*/,
                                          std::map<std::string, std::string>* descriptions,
                                          std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    if (!session->ServerHandle())
        return false;
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveColorProperties");
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    if (!color) {
        report(itemPath, "failed", "unable to open session");
        return false;
    }
    char** list = nullptr;
    int32_t count = 0;
    bool result = false;
    if (ostrel_COLR_getProperties(color, "", &list, &count, nullptr) != 0 || !list) {
        report(itemPath, "failed", "can't read current settings");
    } else {
        const bool section = velmar_reader::sectionTaken(selection, itemPath);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (int32_t i = 0; i < count; ++i) {
            if (!list[i])
                continue;
            const std::string text(list[i]);
            const std::size_t eq = text.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string name = text.substr(0, eq);
            const std::string path = ChildPath(itemPath, name);
            if (!LookupSetting(selection, path, section))
                continue;
            velmar_reader::describe(descriptions, path, name);
            object->set(name, text.substr(eq + 1));
        }
        report(itemPath, "success", "color properties retrieved");
        if (data)
            *data = object;
        result = true;
    }
    if (list && count)
        freeStringList(list, count);
    session->ReleaseColorICCMHandle(color);
    return result;
}
