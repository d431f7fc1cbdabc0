// Colour sessions and colour properties (ostrel_COLR_*).
#include "platform/glimmet/GlimmetColor.h"
#include "platform/glimmet/ColourStore.h"

using namespace glimmet;

namespace {

ostrel_e_color_status st(int status)
{
    return static_cast<ostrel_e_color_status>(status);
}

// Texts below a key: ("name", value) with the name relative to the key (full
// for the empty key); false when the colour manager knows no such group.
bool propertiesBelow(osim::Server& server, const std::string& key, PropertyMap& out)
{
    if (key == "ICC.ALL") {
        out = allProfileProperties(server);
        return true;
    }
    PropertyMap found = collectProperties(server, key);
    if (!knownGroup(server, key, found)) {
        return false;
    }
    for (const auto& entry : found) {
        out[key.empty() ? entry.first : entry.first.substr(key.size() + 1)] = entry.second;
    }
    return true;
}

// getProperties ("name=value") and getList ("name") share everything else.
int listBelow(OstrelSessionHandle* handle, const char* function, const char* key, char*** list, int32_t* count,
              bool withValues)
{
    return osim::onSession(handle, "COLR", function, [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("key", textArg(key));
        if (!list || !count) {
            return OSTREL_E_ARGUMENT;
        }
        *list = nullptr;
        *count = 0;
        PropertyMap props;
        if (!propertiesBelow(*session.server, textArg(key), props)) {
            return OSTREL_E_NOT_FOUND;
        }
        std::vector<std::string> texts;
        texts.reserve(props.size());
        for (const auto& prop : props) {
            texts.push_back(withValues ? prop.first + "=" + prop.second : prop.first);
        }
        *list = giveList(texts, count, session.server);
        call.arg("count", static_cast<std::int64_t>(*count));
        return 0;
    });
}

} // namespace

extern "C" {

ostrel_e_color_status ostrel_COLR_openSession(OstrelServerHandle* server, const char* deviceName,
                                              const char* colorResource, const char* accessLevel, const char* user,
                                              const char* password, const char* application,
                                              OstrelSessionHandle* handle, void* reserved)
{
    (void)user;
    (void)password;
    (void)application;
    (void)reserved;
    const std::string resource = textArg(colorResource), access = textArg(accessLevel);
    return st(openCall(
        server, "COLR", "ostrel_COLR_openSession", deviceName, handle,
        [&](osim::Call& call) -> int {
            call.arg("resource", resource).arg("access", access);
            bool known = resource == "ICCM" || resource == "EDIT" || resource == "SPOT";
            return known && !access.empty() ? 0 : OSTREL_E_ARGUMENT;
        },
        [&](osim::SubSession& session) {
            session.values["resource"] = resource;
            session.values["access"] = access;
        }));
}

ostrel_e_color_status ostrel_COLR_closeSession(OstrelSessionHandle* handle, void* reserved)
{
    (void)reserved;
    return st(osim::closeSession(handle, "COLR", "ostrel_COLR_closeSession"));
}

ostrel_e_color_status ostrel_COLR_getProperties(OstrelSessionHandle* handle, const char* key, char*** list,
                                                int32_t* count, void* reserved)
{
    (void)reserved;
    return st(listBelow(handle, "ostrel_COLR_getProperties", key, list, count, true));
}

ostrel_e_color_status ostrel_COLR_getProperty(OstrelSessionHandle* handle, const char* key, char** value,
                                              void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "COLR", "ostrel_COLR_getProperty",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("key", textArg(key));
        if (!value || textArg(key).empty()) {
            return OSTREL_E_ARGUMENT;
        }
        *value = nullptr;
        std::string text;
        if (!readProperty(*session.server, key, text)) {
            return OSTREL_E_NOT_FOUND;
        }
        *value = osim::allocText(text, session.server);
        return 0;
    }));
}

ostrel_e_color_status ostrel_COLR_getList(OstrelSessionHandle* handle, const char* key, char*** names,
                                          int32_t* count, void* reserved)
{
    (void)reserved;
    return st(listBelow(handle, "ostrel_COLR_getList", key, names, count, false));
}

ostrel_e_color_status ostrel_COLR_setProperty(OstrelSessionHandle* handle, const char* key, const char* value,
                                              void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "COLR", "ostrel_COLR_setProperty",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("key", textArg(key)).arg("value", textArg(value));
        if (textArg(key).empty() || !value) {
            return OSTREL_E_ARGUMENT;
        }
        if (!mayWrite(session)) {
            return OSTREL_E_AUTH;
        }
        return writeProperty(*session.server, key, value);
    }));
}

ostrel_e_color_status ostrel_COLR_getEvents2(OstrelServerHandle* server, ostrel_ColorEventCallback callback,
                                             void* user, OstrelNotificationBlock* registration)
{
    return st(osim::registerEvents(server, "COLR", "ostrel_COLR_getEvents2", callback != nullptr, registration,
                                   [callback, user](const std::shared_ptr<osim::Server>&, const osim::Json& event) {
        std::string key = event->optValue<std::string>("key", "");
        std::string value = event->optValue<std::string>("value", "");
        std::string profile = event->optValue<std::string>("profile", "");
        ostrel_OstrelExtendedColorEvent record{};
        record.eventType = event->optValue<int>("type", 1);
        record.key = key.c_str();
        record.value = value.c_str();
        record.profileId = profile.c_str();
        callback(&record, user);
    }));
}

} // extern "C"
