// Colour defaults (ostrel_CLDF_*).
#include "platform/glimmet/GlimmetDefaults.h"
#include "platform/glimmet/ColourStore.h"

#include <algorithm>

using namespace glimmet;

namespace {

ostrel_ColorDefaultStatus st(int status)
{
    return static_cast<ostrel_ColorDefaultStatus>(status);
}

// The values a property offers; false for a property the server lacks.
bool defaultValues(osim::Server& server, const std::string& name, std::vector<std::string>& out)
{
    osim::Json keys = server.view(kDefaultsDoc)->getObject("keys");
    osim::Json key = keys ? keys->getObject(name) : nullptr;
    if (!key) {
        return false;
    }
    out.clear();
    std::string profileType = key->optValue<std::string>("profileType", "");
    if (!profileType.empty()) {
        // Profile choices follow the profiles the server has.
        out.push_back("NONE");
        for (const Profile& profile : allProfiles(server)) {
            if (profile.doc->optValue<std::string>("type", "") == profileType) {
                out.push_back(std::to_string(profile.number));
            }
        }
        return true;
    }
    if (osim::JsonArray values = key->getArray("values")) {
        for (std::size_t i = 0; i < values->size(); ++i) {
            out.push_back(textOf(values->get(static_cast<unsigned>(i))));
        }
    }
    return true;
}

void select(osim::SubSession& session, const std::string& name, std::vector<std::string> values)
{
    session.values["key"] = name;
    session.values["next"] = "0";
    session.state = std::make_shared<std::vector<std::string>>(std::move(values));
}

} // namespace

extern "C" {

ostrel_ColorDefaultStatus ostrel_CLDF_openSession(OstrelServerHandle* server, const char* deviceName,
                                                  const char* user, const char* password, const char* application,
                                                  const char* locale, ostrel_ColorDefaultSettings settings,
                                                  OstrelSessionHandle* handle, void* reserved)
{
    (void)user;
    (void)password;
    (void)application;
    (void)locale;
    (void)reserved;
    return st(openCall(
        server, "CLDF", "ostrel_CLDF_openSession", deviceName, handle,
        [&](osim::Call& call) -> int {
            call.arg("settings", static_cast<std::int64_t>(settings));
            return settings == ostrel_cldf_current ? 0 : OSTREL_E_ARGUMENT;
        },
        [](osim::SubSession&) {}));
}

ostrel_ColorDefaultStatus ostrel_CLDF_closeSession(OstrelSessionHandle* handle, void* reserved)
{
    (void)reserved;
    return st(osim::closeSession(handle, "CLDF", "ostrel_CLDF_closeSession"));
}

ostrel_ColorDefaultStatus ostrel_CLDF_setCurrentKey(OstrelSessionHandle* handle, const char* name, void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "CLDF", "ostrel_CLDF_setCurrentKey",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("name", textArg(name));
        std::vector<std::string> values;
        if (textArg(name).empty()) {
            return OSTREL_E_ARGUMENT;
        }
        if (!defaultValues(*session.server, name, values)) {
            return ostrel_cldf_end;
        }
        select(session, name, std::move(values));
        return 0;
    }));
}

ostrel_ColorDefaultStatus ostrel_CLDF_getNextValue(OstrelSessionHandle* handle, char** value, void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "CLDF", "ostrel_CLDF_getNextValue",
                               [&](osim::SubSession& session, osim::Call&) -> int {
        if (!value) {
            return OSTREL_E_ARGUMENT;
        }
        *value = nullptr;
        auto values = std::static_pointer_cast<std::vector<std::string>>(session.state);
        if (!values) {
            return OSTREL_E_ARGUMENT; // no property selected
        }
        std::size_t next = std::stoul(session.values["next"]);
        if (next >= values->size()) {
            return ostrel_cldf_end;
        }
        session.values["next"] = std::to_string(next + 1);
        *value = osim::allocText((*values)[next], session.server);
        return 0;
    }));
}

ostrel_ColorDefaultStatus ostrel_CLDF_setCurrentKey_setDefaultValue(OstrelSessionHandle* handle, const char* name,
                                                                    const char* value, void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "CLDF", "ostrel_CLDF_setCurrentKey_setDefaultValue",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("name", textArg(name)).arg("value", textArg(value));
        if (textArg(name).empty() || !value) {
            return OSTREL_E_ARGUMENT;
        }
        std::vector<std::string> values;
        if (!defaultValues(*session.server, name, values) ||
            std::find(values.begin(), values.end(), value) == values.end()) {
            return ostrel_cldf_end;
        }
        session.server->update(kDefaultsDoc, [&](osim::Json& doc) {
            osim::Json keys = doc->getObject("keys");
            osim::Json key = keys ? keys->getObject(name) : nullptr;
            if (!key || key->optValue<std::string>("default", "") == value) {
                return false;
            }
            key->set("default", std::string(value));
            return true;
        });
        select(session, name, std::move(values));
        return 0;
    }));
}

ostrel_ColorDefaultStatus ostrel_CLDF_getDefaultValue(OstrelSessionHandle* handle, const char* name, char** value,
                                                      void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "CLDF", "ostrel_CLDF_getDefaultValue",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("name", textArg(name));
        if (textArg(name).empty() || !value) {
            return OSTREL_E_ARGUMENT;
        }
        *value = nullptr;
        std::vector<std::string> values;
        if (!defaultValues(*session.server, name, values)) {
            return ostrel_cldf_end;
        }
        osim::Json keys = session.server->view(kDefaultsDoc)->getObject("keys");
        osim::Json key = keys ? keys->getObject(name) : nullptr;
        *value = osim::allocText(key ? key->optValue<std::string>("default", "") : "", session.server);
        select(session, name, std::move(values));
        return 0;
    }));
}

} // extern "C"
