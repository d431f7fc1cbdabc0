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

Poco::JSON::Object::Ptr historyObject(const OstrelUpdateHistoryItem& item)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    setText(*object, "update_id", item.update_id);
    setText(*object, "type", item.type);
    setText(*object, "title", item.title);
    setText(*object, "install_date", item.install_date);
    setText(*object, "size", item.size);
    setText(*object, "short_description", item.short_description);
    return object;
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
    store(historyObject(item), text);
    return true;
}

bool OstrelUpdate::ConvertHistory(const OstrelUpdateHistoryItem* items, int32_t count, std::string* text)
{
    const bool valid = count >= 0 && (items || count == 0);
    Poco::JSON::Array::Ptr history = new Poco::JSON::Array;
    for (int32_t i = 0; valid && i < count; ++i)
        history->add(historyObject(items[i]));
    if (text)
        *text = JSONSugar::condense(Poco::Dynamic::Var(history));
    return valid;
}

} // namespace kvt_common
