// Encoding, locale and localised strings (server.json "encoding", "locale",
// "strings": {"<locale>": {"<context>": {key: text}}}, "" the context-free).
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikServerSide.h"
#include "platform/tavik/internal/SimLists.h"

namespace {

const char* const kFamily = "LOCL";

OstrelStatus serverText(OstrelServerHandle* server, char** out, const char* function, const char* member)
{
    return osim::onServer(server, function, [&](const std::shared_ptr<osim::Server>& srv, osim::Call&) {
        if (!out)
            return int(OSTREL_E_ARGUMENT);
        *out = osim::allocText(tavik::member(srv->read("server.json"), member), srv);
        return 0;
    });
}

// The strings of a locale, else of its language ("en" for "en_US").
osim::Json stringsOf(osim::Server& srv, const std::string& locale)
{
    osim::Json strings = srv.read("server.json")->getObject("strings");
    if (!strings)
        return nullptr;
    if (osim::Json exact = strings->getObject(locale))
        return exact;
    return strings->getObject(locale.substr(0, locale.find('_')));
}

OstrelStatus lookup(OstrelSessionHandle* session, const char* context, const char* key, char** text,
                    const char* function)
{
    return osim::onSession(session, kFamily, function, [&](osim::SubSession& sub, osim::Call& call) {
        if (!key || !text)
            return int(OSTREL_E_ARGUMENT);
        *text = nullptr;
        // Texts in and out are in the session's encoding; the documents keep UTF-8.
        const std::string encoding = sub.values["encoding"];
        std::string name = osim::convert(key, encoding, "UTF-8");
        std::string ctx = osim::convert(tavik::str(context), encoding, "UTF-8");
        call.arg("key", name).arg("context", ctx);
        osim::Json strings = stringsOf(*sub.server, sub.values["locale"]);
        osim::Json table = strings ? strings->getObject(ctx) : nullptr;
        if (!table || !table->has(name))
            return int(OSTREL_E_NOT_FOUND);
        *text = osim::allocText(osim::convert(tavik::member(table, name), "UTF-8", encoding), sub.server);
        return 0;
    });
}

} // namespace

extern "C" {

OstrelStatus LOCL_openSession(OstrelServerHandle* server, int32_t selector, const char* locale,
                              const char* encoding, OstrelSessionHandle* session, void*)
{
    return osim::onServer(server, "LOCL_openSession", [&](const std::shared_ptr<osim::Server>& srv, osim::Call& call) {
        if (!session)
            return int(OSTREL_E_ARGUMENT);
        osim::Json doc = srv->read("server.json");
        osim::JsonArray devices = doc->getArray("devices");
        int32_t deviceCount = devices ? static_cast<int32_t>(devices->size()) : 0;
        call.arg("selector", std::int64_t(selector)).arg("locale", tavik::str(locale));
        if (selector < 0 || (selector > 0 && selector >= deviceCount))
            return int(OSTREL_E_ARGUMENT);
        std::string loc = tavik::str(locale);
        std::string enc = tavik::str(encoding);
        auto sub = osim::openSubSession(session, server, kFamily);
        if (!sub)
            return int(OSTREL_E_HANDLE);
        sub->values["locale"] = loc.empty() ? tavik::member(doc, "locale") : loc;
        sub->values["encoding"] = enc.empty() ? srv->encoding() : enc;
        return 0;
    });
}

OstrelStatus LOCL_closeSession(OstrelSessionHandle* session, void*)
{
    return osim::closeSession(session, kFamily, "LOCL_closeSession");
}

OstrelStatus LOCL_getDefaultEncoding(OstrelServerHandle* server, char** encoding, void*)
{
    return serverText(server, encoding, "LOCL_getDefaultEncoding", "encoding");
}

OstrelStatus LOCL_getDefaultLocale(OstrelServerHandle* server, char** locale, void*)
{
    return serverText(server, locale, "LOCL_getDefaultLocale", "locale");
}

OstrelStatus LOCL_getString(OstrelSessionHandle* session, const char* key, char** text, void*)
{
    return lookup(session, nullptr, key, text, "LOCL_getString");
}

OstrelStatus LOCL_getStringWithContext(OstrelSessionHandle* session, const char* context, const char* key,
                                       char** text, void*)
{
    return lookup(session, context, key, text, "LOCL_getStringWithContext");
}

} // extern "C"
