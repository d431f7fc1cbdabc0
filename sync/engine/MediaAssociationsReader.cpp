// The front and back color profiles of each medium, into "mediaassociations".
#include "sync/engine/ReaderSupport.h"

#include "platform/snedd/SneddCatalog.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/NumberFormatter.h>

using kvt_common::OstrelSession;

bool CVelmarSync::RetrieveMediaAssociations(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                            Poco::SharedPtr<OstrelSession> session, std::string itemPath,
                                            const std::map<std::string, std::string>& selection,
                                            Poco::Zip::Compress& /*package*/,
                                            std::map<std::string, std::string>* /*descriptions*/,
                                            std::map<std::string, std::string>* reckoning, Poco::Dynamic::Var* data)
{
    if (!session)
        throw Poco::NullPointerException();
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "RetrieveMediaAssociations");
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    int32_t* mids = nullptr;
    char** names = nullptr;
    int32_t count = 0;
    char* front = nullptr;
    char* back = nullptr;
    auto releasePair = [&] {
        if (front)
            ostrel_free(front);
        if (back)
            ostrel_free(back);
        front = back = nullptr;
    };
    bool result = false;
    if (!session->ServerHandle()) {
        // nothing reported
    } else if (PCAT_getMIDs(session->ServerHandle(), &mids, &names, &count, nullptr) != 0) {
        report(itemPath, "failed", "can't read current settings");
    } else if (!color) {
        report(itemPath, "failed", "unable to acquire color session handle");
    } else {
        const int32_t usable = (mids && names) ? count : 0;
        const bool section = velmar_reader::sectionTaken(selection, itemPath);
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (int32_t i = 0; i < usable; ++i) {
            if (mids[i] < 0)
                continue;
            const std::string key = Poco::NumberFormatter::format(mids[i]);
            const std::string path = ChildPath(itemPath, key);
            releasePair();
            if (PCAT_getColorProfileAssociation(session->ServerHandle(), mids[i], &front, &back, nullptr) != 0)
                continue;
            if (!LookupSetting(selection, path, section))
                continue;
            Poco::JSON::Object::Ptr medium = new Poco::JSON::Object;
            medium->set("name", std::string(names[i] ? names[i] : ""));
            std::string id;
            if (front && MakeProfileID(color, front, &id))
                medium->set("front", id);
            if (back && MakeProfileID(color, back, &id))
                medium->set("back", id);
            object->set(key, medium);
        }
        report(itemPath, "success", "profile associations retrieved");
        if (data)
            *data = object;
        result = true;
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
    if (names && count)
        freeStringList(names, count);
    if (mids)
        ostrel_free(mids);
    releasePair();
    return result;
}
