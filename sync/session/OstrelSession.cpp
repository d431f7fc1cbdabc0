#include "sync/session/OstrelSession.h"
#include "sync/SyncLog.h"

#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikInit.h"
#include "platform/tavik/TavikLP.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstring>

namespace kvt_common {

Poco::Mutex OstrelSession::s_Mutex;

bool OstrelSession::insensitivecomp::operator()(const std::string& a, const std::string& b) const
{
    return Poco::icompare(a, b) < 0;
}

void OstrelSession::ReleaseOstrelMemory::release(char* block)
{
    if (block)
        ostrel_free(block);
}

const std::vector<std::string>& OstrelSession::QueueEndings()
{
    static const std::vector<std::string> endings{"hold", "print", "direct"};
    return endings;
}

OstrelSession::OstrelSession(OstrelServerHandle* server, bool owner) : m_owner(owner)
{
    if (!server)
        return;
    setUp(server);
    // A handle the session could not take on would be lost to everyone: an owner ends it.
    if (!m_server && m_owner)
        INIT_disconnect(server, nullptr);
}

void OstrelSession::setUp(OstrelServerHandle* server)
{
    std::vector<std::string> devices;
    if (!QueryDeviceNames(server, &devices) || devices.front().empty())
        return;
    const std::string device = devices.front();

    std::set<std::string> queues;
    if (LookupQueues(server, &queues)) {
        for (const auto& ending : QueueEndings()) {
            auto it = FindQueue(queues, ending);
            if (it != queues.end()) {
                m_queueName = *it;
                m_queueKind = ending;
                break;
            }
        }
    }

    char* encoding = nullptr;
    char* locale = nullptr;
    const bool texts = LOCL_getDefaultEncoding(server, &encoding, nullptr) == 0 &&
                       LOCL_getDefaultLocale(server, &locale, nullptr) == 0;
    if (texts) {
        m_encoding = encoding && *encoding ? encoding : "MacRoman";
        m_locale = locale && *locale ? locale : "en";
    }
    if (encoding)
        ostrel_free(encoding);
    if (locale)
        ostrel_free(locale);
    if (!texts)
        return;

    m_server = server;
    m_colorOpen = OpenCOLRSession(server, device, "ICCM", "ADMIN", &m_colorHandle);
    m_localisation = 0;
    m_deviceName = device;
    m_deviceNames = devices;
}

OstrelSession::~OstrelSession()
{
    try {
        if (m_colorOpen && m_server)
            ostrel_COLR_closeSession(&m_colorHandle, nullptr);
        if (m_owner && m_server && INIT_handleIsValid(m_server, nullptr) == 0)
            INIT_disconnect(m_server, nullptr);
    } catch (...) {
    }
}

bool OstrelSession::QueryDeviceNames(OstrelServerHandle* server, std::vector<std::string>* names)
{
    if (!server)
        return false;
    char** list = nullptr;
    int32_t count = 0;
    DEV_getPrettyDeviceNameList(server, &list, &count, nullptr);
    const bool ok = list && count >= 1;
    if (ok && names)
        for (int32_t i = 0; i < count; ++i)
            names->push_back(list[i] ? list[i] : "");
    if (list && count)
        freeStringList(list, count);
    return ok;
}

bool OstrelSession::LookupQueues(OstrelServerHandle* server, std::set<std::string>* names)
{
    if (!server)
        return false;
    OstrelSessionHandle lp{};
    if (LP_openSession(server, &lp, nullptr) != 0)
        return false;
    char** list = nullptr;
    int32_t count = 0;
    const bool ok = LP_getLogicalPrinterNameList(&lp, &list, &count, nullptr) == 0;
    if (ok && names)
        for (int32_t i = 0; list && i < count; ++i)
            names->insert(list[i] ? list[i] : "");
    if (list && count)
        freeStringList(list, count);
    LP_closeSession(&lp, nullptr);
    return ok;
}

std::set<std::string>::const_iterator OstrelSession::FindQueue(const std::set<std::string>& names,
                                                               const std::string& ending)
{
    return std::find_if(names.begin(), names.end(), [&](const std::string& name) {
        return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    });
}

bool OstrelSession::OpenCOLRSession(OstrelServerHandle* server, const std::string& device,
                                    const std::string& resource, const std::string& access,
                                    OstrelSessionHandle* handle, ostrel_e_color_status* status)
{
    if (!server || !handle)
        return false;
    std::memset(handle, 0, sizeof(*handle));
    ostrel_e_color_status rc = ostrel_COLR_openSession(server, device.c_str(), resource.c_str(), access.c_str(), "",
                                                       "", "", handle, nullptr);
    if (status)
        *status = rc;
    if (rc != 0)
        return false;
    static const OstrelSessionHandle zero{};
    if (std::memcmp(handle, &zero, sizeof(zero)) == 0) {
        if (status)
            *status = ostrel_color_no_handle;
        return false;
    }
    return true;
}

bool OstrelSession::CloseCOLRSession(OstrelServerHandle* server, OstrelSessionHandle* handle)
{
    if (!server || !handle)
        return false;
    ostrel_COLR_closeSession(handle, nullptr);
    return true;
}

void OstrelSession::Abort()
{
    Poco::Mutex::ScopedLock lock(s_Mutex);
    Ombrix::AppLogger().warning("Aborting / disconnecting Ostrel connection");
    if (m_server && INIT_handleIsValid(m_server, nullptr) == 0)
        INIT_forceDisconnect(m_server);
}

std::string OstrelSession::ValidateString(const std::string& text)
{
    std::string out = text;
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0)
        out.erase(0, 3);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 && u != 8 && u != 9 && u != 10 && u != 12 && u != 13)
            c = ' ';
    }
    return out;
}

} // namespace kvt_common
