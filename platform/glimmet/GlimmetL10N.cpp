// Colour localisation (ostrel_L10N_*).
#include "platform/glimmet/GlimmetL10N.h"
#include "platform/glimmet/ColourStore.h"

using namespace glimmet;

namespace {

ostrel_e_color_status st(int status)
{
    return static_cast<ostrel_e_color_status>(status);
}

bool lookup(osim::Server& server, const std::string& language, const std::string& key, std::string& text)
{
    Profile profile;
    if (!key.empty() && key[0] == '%' && findProfile(server, key, profile)) {
        text = profile.doc->optValue<std::string>("name", "");
        return true;
    }
    osim::Json strings = server.view(kL10nDoc)->getObject("strings");
    if (!strings) {
        return false;
    }
    for (const std::string& lang : {language, std::string("en_US")}) {
        osim::Json table = strings->getObject(lang);
        if (table && table->has(key)) {
            text = textOf(table->get(key));
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

ostrel_e_color_status ostrel_L10N_openSession(OstrelServerHandle* server, const char* deviceName,
                                              const char* language, const char* encoding,
                                              OstrelSessionHandle* handle, void* reserved)
{
    (void)reserved;
    const std::string lang = textArg(language).empty() ? "en_US" : textArg(language);
    const std::string enc = textArg(encoding).empty() ? "UTF8" : textArg(encoding);
    return st(openCall(
        server, "L10N", "ostrel_L10N_openSession", deviceName, handle,
        [&](osim::Call& call) -> int {
            call.arg("language", lang).arg("encoding", enc);
            return 0;
        },
        [&](osim::SubSession& session) {
            session.values["language"] = lang;
            session.values["encoding"] = enc;
        }));
}

ostrel_e_color_status ostrel_L10N_closeSession(OstrelSessionHandle* handle, void* reserved)
{
    (void)reserved;
    return st(osim::closeSession(handle, "L10N", "ostrel_L10N_closeSession"));
}

ostrel_e_color_status ostrel_L10N_getString(OstrelSessionHandle* handle, const char* key, char** text,
                                            void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "L10N", "ostrel_L10N_getString",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        call.arg("key", textArg(key));
        if (!text || textArg(key).empty()) {
            return OSTREL_E_ARGUMENT;
        }
        *text = nullptr;
        std::string found;
        if (!lookup(*session.server, session.values["language"], key, found)) {
            return OSTREL_E_NOT_FOUND;
        }
        const std::string& enc = session.values["encoding"];
        if (enc != "UTF8" && enc != "UTF-8") {
            found = osim::convert(found, "UTF-8", enc);
        }
        *text = osim::allocText(found, session.server);
        return 0;
    }));
}

} // extern "C"
