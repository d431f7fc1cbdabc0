#include "sync/session/OstrelUpdate.h"

#include "common/JSONSugar.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

namespace kvt_common {

namespace {

void setText(Poco::JSON::Object& object, const char* name, const char* value)
{
    if (value)
        object.set(name, std::string(value));
}

void store(const Poco::JSON::Object::Ptr& object, std::string* text)
{
    if (text)
        *text = JSONSugar::condense(object);
}

} // namespace

bool OstrelUpdate::OpenUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return server && handle && UPDATE_openSession(server, handle, nullptr) == 0;
}

bool OstrelUpdate::CloseUpdateSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    if (!server || !handle)
        return false;
    UPDATE_closeSession(handle, nullptr);
    return true;
}

bool OstrelUpdate::ConvertUpdateItem(const OstrelUpdateItem* item, std::string* text)
{
    if (!item)
        return false;
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    setText(*object, "UpdateID", item->UpdateID);
    setText(*object, "UpdateTitle", item->UpdateTitle);
    setText(*object, "ShortDescription", item->ShortDescription);
    setText(*object, "DetailedDescription", item->DetailedDescription);
    setText(*object, "InfoURL", item->InfoURL);
    object->set("Severity", item->Severity);
    object->set("Status", item->Status);
    object->set("Action", item->Action);
    object->set("Type", item->Type);
    object->set("Exclusion", item->Exclusion);
    object->set("Code", item->Code);
    object->set("Size", item->Size);
    Poco::JSON::Array::Ptr dependencies = new Poco::JSON::Array;
    if (item->dependencies && item->dependencies->texts) {
        for (int32_t i = 0; i < item->dependencies->count; ++i) {
            if (item->dependencies->texts[i])
                dependencies->add(std::string(item->dependencies->texts[i]));
        }
    }
    object->set("Dependencies", dependencies);
    store(object, text);
    return true;
}

bool OstrelUpdate::ConvertHistoryItem(const OstrelUpdateHistoryItem& item, std::string* text)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    setText(*object, "update_id", item.update_id);
    setText(*object, "type", item.type);
    setText(*object, "title", item.title);
    setText(*object, "install_date", item.install_date);
    setText(*object, "size", item.size);
    setText(*object, "short_description", item.short_description);
    store(object, text);
    return true;
}

} // namespace kvt_common
