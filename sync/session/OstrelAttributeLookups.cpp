// Attribute lookups through temporary ATTR sub-sessions, and translations.
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"

namespace kvt_common {

namespace {

// Runs fn on a temporary ATTR sub-session; closed on every path once opened.
template <typename Fn>
std::string withAttrSession(OstrelServerHandle* server, Fn fn)
{
    if (!server)
        return "";
    OstrelSessionHandle attr{};
    if (!OstrelSession::OpenAttrSession(server, &attr))
        return "";
    std::string result;
    try {
        result = fn(&attr);
    } catch (...) {
        OstrelSession::CloseAttrSession(server, &attr);
        throw;
    }
    OstrelSession::CloseAttrSession(server, &attr);
    return result;
}

} // namespace

std::string OstrelSession::LookupKeyAttributeValue(OstrelServerHandle* server, int32_t scope, const std::string& key,
                                                   const std::string& attribute)
{
    return withAttrSession(server, [&](OstrelSessionHandle* attr) {
        std::string result;
        OstrelKey* found = nullptr;
        if (ATTR_getAttributeKey(attr, scope, key.c_str(), &found, 0, nullptr) == 0 && found) {
            const OstrelAttributes* list = found->attributes;
            for (int32_t i = 0; list && list->names && i < list->count; ++i) {
                if (list->names[i] && attribute == list->names[i]) {
                    result = list->values && list->values[i] ? list->values[i] : "";
                    break;
                }
            }
        }
        if (found)
            ATTR_freeKey(server, found, nullptr);
        return result;
    });
}

std::string OstrelSession::LookupTranslation(OstrelServerHandle* server, OstrelSessionHandle* locl,
                                             const std::string& key, std::string context)
{
    std::string result = key;
    if (!server || !locl)
        return result;
    char* text = nullptr;
    const int rc = context.empty() ? LOCL_getString(locl, key.c_str(), &text, nullptr)
                                   : LOCL_getStringWithContext(locl, context.c_str(), key.c_str(), &text, nullptr);
    if (rc == 0 && text)
        result = text;
    if (text)
        ostrel_free(text);
    return result;
}

std::string OstrelSession::LookupAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name)
{
    return withAttrSession(server, [&](OstrelSessionHandle* attr) {
        std::string result;
        char* text = nullptr;
        if (ATTR_getDefault(attr, scope, name.c_str(), &text, nullptr) == 0 && text)
            result = text;
        if (text)
            ostrel_free(text);
        return result;
    });
}

} // namespace kvt_common
