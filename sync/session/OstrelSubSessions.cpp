// Sub-session wrappers, features, server time and color properties.
#include "sync/session/OstrelSession.h"

#include "platform/glimmet/GlimmetL10N.h"
#include "platform/quorl/QuorlResman.h"
#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikFeat.h"
#include "platform/tavik/TavikFiles.h"
#include "platform/tavik/TavikJobs.h"
#include "platform/tavik/TavikLP.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

#include <Poco/UTF8String.h>

namespace kvt_common {

namespace {

// An open that checks its pointers first; true exactly when the framework's open returns 0.
template <typename Open>
bool openWith(OstrelServerHandle* server, OstrelSessionHandle* handle, Open call)
{
    return server && handle && call() == 0;
}

template <typename Close>
bool closeWith(OstrelServerHandle* server, OstrelSessionHandle* handle, Close call)
{
    if (!server || !handle)
        return false;
    call(handle, nullptr);
    return true;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> words)
{
    const std::string lower = Poco::UTF8::toLower(value);
    for (const char* w : words)
        if (lower == w)
            return true;
    return false;
}

// Reads a pair of parallel text lists into the map; the first of a name (any case) stays.
template <typename Get>
bool readPairs(OstrelServerHandle* server, OstrelSession::FeatureMap* out, Get get)
{
    if (!server)
        return false;
    char** names = nullptr;
    char** values = nullptr;
    int32_t count = 0;
    const bool ok = get(server, &names, &values, &count, nullptr) == 0;
    if (ok && out && names && values)
        for (int32_t i = 0; i < count; ++i)
            out->emplace(names[i] ? names[i] : "", values[i] ? values[i] : "");
    if (names && count)
        freeStringList(names, count);
    if (values && count)
        freeStringList(values, count);
    return ok;
}

} // namespace

bool OstrelSession::OpenLPSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return LP_openSession(server, handle, nullptr); });
}
bool OstrelSession::CloseLPSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, LP_closeSession);
}
bool OstrelSession::OpenRESMANSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return RESMAN_openSession(server, handle, nullptr); });
}
bool OstrelSession::CloseRESMANSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, RESMAN_closeSession);
}
bool OstrelSession::OpenLoclSession(OstrelServerHandle* server, int32_t selector, const std::string& locale,
                                    OstrelSessionHandle* handle)
{
    return openWith(server, handle,
                [&] { return LOCL_openSession(server, selector, locale.c_str(), "UTF8", handle, nullptr); });
}
bool OstrelSession::CloseLoclSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, LOCL_closeSession);
}
bool OstrelSession::OpenL10NSession(OstrelServerHandle* server, const std::string& name, OstrelSessionHandle* handle)
{
    return !name.empty() &&
           openWith(server, handle,
                [&] { return ostrel_L10N_openSession(server, name.c_str(), "en_US", "UTF8", handle, nullptr); });
}
bool OstrelSession::CloseL10NSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, ostrel_L10N_closeSession);
}
bool OstrelSession::OpenCLDFSession(OstrelServerHandle* server, const std::string& name, OstrelSessionHandle* handle,
                                    ostrel_ColorDefaultSettings settings, ostrel_ColorDefaultStatus* status)
{
    return !name.empty() && openWith(server, handle, [&] {
        ostrel_ColorDefaultStatus rc = ostrel_CLDF_openSession(server, name.c_str(), nullptr, nullptr, nullptr,
                                                               nullptr, settings, handle, nullptr);
        if (status)
            *status = rc;
        return rc;
    });
}
bool OstrelSession::CloseCLDFSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, ostrel_CLDF_closeSession);
}
bool OstrelSession::OpenFTSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return FT_openSession(server, handle, nullptr); });
}
bool OstrelSession::CloseFTSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, FT_closeSession);
}
bool OstrelSession::OpenDLSession(OstrelServerHandle* server, const std::string& destination, const std::string& name,
                                  const std::string& third, OstrelSessionHandle* handle)
{
    return !destination.empty() && openWith(server, handle, [&] {
        return DL_openSession(server, destination.c_str(), name.c_str(), third.c_str(), handle, nullptr);
    });
}
bool OstrelSession::CloseDLSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, DL_closeSession);
}
bool OstrelSession::OpenAcctSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return ACCT_openSession(server, handle, nullptr); });
}
bool OstrelSession::CloseAcctSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, ACCT_closeSession);
}
bool OstrelSession::OpenAttrSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return ATTR_openSession(server, handle, nullptr); });
}
bool OstrelSession::CloseAttrSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, ATTR_closeSession);
}
bool OstrelJob::OpenJobSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return openWith(server, handle, [&] { return JOBM_openSession(server, handle, nullptr); });
}
bool OstrelJob::CloseJobSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    return closeWith(server, handle, JOBM_closeSession);
}

bool OstrelSession::RetrieveFeatures(OstrelServerHandle* server, FeatureMap* features)
{
    return readPairs(server, features, FEAT_getFeatureList);
}

bool OstrelSession::RetrieveFeatureOptions(OstrelServerHandle* server, FeatureMap* features)
{
    return readPairs(server, features, FEAT_getFeatureOptions);
}

bool OstrelSession::IsFeatureOn(const std::string& value)
{
    return oneOf(value, {"yes", "1", "true"});
}

bool OstrelSession::IsFeatureOff(const std::string& value)
{
    return oneOf(value, {"no", "0", "false"});
}

bool OstrelSession::IsFeatureEnabled(const std::string& value)
{
    return oneOf(value, {"yes", "1", "3"});
}

double OstrelSession::CurrentTime() const
{
    return CurrentTime(m_server);
}

double OstrelSession::CurrentTime(OstrelServerHandle* server)
{
    if (!server)
        return 0;
    OstrelServerInfo* info = nullptr;
    double result = 0;
    if (SERVER_getInfo(server, &info, nullptr) == 0 && info)
        result = static_cast<double>(info->serverTime);
    if (info)
        SERVER_freeInfo(server, info, nullptr);
    return result;
}

// ---- Color properties ----

namespace {

// Runs fn on a temporary color session of the session's server.
template <typename Fn>
bool withColorSession(OstrelServerHandle* server, const std::string& device, const std::string& resource,
                      const std::string& access, Fn fn)
{
    if (!server)
        return false;
    OstrelSessionHandle color{};
    if (!OstrelSession::OpenCOLRSession(server, device, resource, access, &color))
        return false;
    const bool ok = fn(&color);
    ostrel_COLR_closeSession(&color, nullptr);
    return ok;
}

} // namespace

bool OstrelSession::RetrieveColorProperties(const std::string& device, const std::string& resource,
                                            const std::string& access, const std::string& key, PropertyList* pairs)
{
    return withColorSession(m_server, device, resource, access,
                            [&](OstrelSessionHandle* c) { return RetrieveColorProperties(c, key, pairs); });
}

bool OstrelSession::RetrieveColorProperty(const std::string& device, const std::string& resource,
                                          const std::string& access, const std::string& key, std::string* value)
{
    return withColorSession(m_server, device, resource, access,
                            [&](OstrelSessionHandle* c) { return RetrieveColorProperty(c, key, value); });
}

bool OstrelSession::RetrieveColorPropertyList(const std::string& device, const std::string& resource,
                                              const std::string& access, const std::string& key,
                                              std::set<std::string>* names)
{
    return withColorSession(m_server, device, resource, access,
                            [&](OstrelSessionHandle* c) { return RetrieveColorPropertyList(c, key, names); });
}

bool OstrelSession::RetrieveColorProperties(OstrelSessionHandle* color, const std::string& key, PropertyList* pairs)
{
    if (!m_server || !color)
        return false;
    char** list = nullptr;
    int32_t count = 0;
    const bool ok = ostrel_COLR_getProperties(color, key.c_str(), &list, &count, nullptr) == 0;
    if (ok && pairs)
        for (int32_t i = 0; list && i < count; ++i) {
            const std::string text = list[i] ? list[i] : "";
            const auto eq = text.find('=');
            if (eq != std::string::npos)
                pairs->emplace_back(text.substr(0, eq), text.substr(eq + 1));
        }
    if (list && count)
        freeStringList(list, count);
    return ok;
}

bool OstrelSession::RetrieveColorProperty(OstrelSessionHandle* color, const std::string& key, std::string* value)
{
    if (!m_server || !color)
        return false;
    char* text = nullptr;
    const bool ok = ostrel_COLR_getProperty(color, key.c_str(), &text, nullptr) == 0 && text;
    if (ok && value)
        *value = text;
    if (text)
        ostrel_free(text);
    return ok;
}

bool OstrelSession::RetrieveColorPropertyList(OstrelSessionHandle* color, const std::string& key,
                                              std::set<std::string>* names)
{
    if (!m_server || !color)
        return false;
    char** list = nullptr;
    int32_t count = 0;
    const int rc = ostrel_COLR_getList(color, key.c_str(), &list, &count, nullptr);
    // An empty list counts as a list.
    const bool ok = rc == 0 && (list || count == 0);
    if (ok && names)
        for (int32_t i = 0; list && i < count; ++i)
            names->insert(list[i] ? list[i] : "");
    if (list && count)
        freeStringList(list, count);
    return ok;
}

} // namespace kvt_common
