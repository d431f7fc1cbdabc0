// The ICCM color handle of one caller, and the color server's users.
#include "sync/session/OstrelSession.h"

#include <Poco/StringTokenizer.h>

namespace kvt_common {

OstrelSessionHandle* OstrelSession::AcquireColorICCMHandle(OstrelSessionHandle* storage)
{
    if (!storage || !m_server)
        return nullptr;
    return OpenCOLRSession(m_server, m_deviceName, "ICCM", "ADMIN", storage) ? storage : nullptr;
}

void OstrelSession::ReleaseColorICCMHandle(OstrelSessionHandle* handle)
{
    // The session's own color session stays open for the session's life.
    if (!handle || !m_server || handle == &m_colorHandle)
        return;
    ostrel_COLR_closeSession(handle, nullptr);
}

bool OstrelSession::GetCOLRUsers(OstrelSessionHandle* color, UserMap* users)
{
    if (!color || !users)
        return false;
    PropertyList pairs;
    if (!RetrieveColorProperties(color, "SYSTEM.USER", &pairs))
        return false;
    bool ok = true;
    for (const auto& pair : pairs) {
        Poco::StringTokenizer parts(pair.first, ".",
                                    Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
        if (parts.count() != 2) {
            ok = false;
            continue;
        }
        auto it = users->find(parts[0]);
        if (it == users->end())
            it = users->emplace(parts[0], USERINFO(parts[0])).first;
        USERINFO& user = it->second;
        const std::string& field = parts[1];
        if (field == "DESC")
            user.DESC = pair.second;
        else if (field == "LEVEL")
            user.LEVEL = pair.second;
        else if (field == "LOCALE")
            user.LOCALE = pair.second;
        else if (field == "APP")
            user.APP = pair.second;
        else if (field == "DATETIME")
            user.DATETIME = pair.second;
    }
    return ok;
}

} // namespace kvt_common
