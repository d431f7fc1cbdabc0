#include "sync/session/OstrelInformation.h"
#include "sync/SyncLog.h"
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/MD5Engine.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/UTF8String.h>

namespace kvt_common {

namespace {

const std::vector<std::string>& selectedAttributes()
{
    static const std::vector<std::string> names{"ModelName",    "QORSYSVERNUM",     "QORSYSVER", "PCFileName",
                                                "Manufacturer", "eth0_mac_address", "NickName"};
    return names;
}

// The first quoted (or blank-trimmed) piece of a default's text.
std::string firstPiece(const std::string& text)
{
    Poco::StringTokenizer pieces(text, "\"", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    return pieces.count() ? pieces[0] : std::string();
}

// The server's text encoding, as the session reads it.
std::string serverEncoding(OstrelServerHandle* server)
{
    char* text = nullptr;
    std::string encoding;
    if (server && LOCL_getDefaultEncoding(server, &text, nullptr) == 0 && text)
        encoding = text;
    if (text)
        ostrel_free(text);
    return encoding.empty() ? "MacRoman" : encoding;
}

// Framework objects of one information read, released on every way out.
struct Taken {
    OstrelServerHandle* server;
    char* productId = nullptr;
    OstrelServerInfo* info = nullptr;
    char** devices = nullptr;
    int32_t deviceCount = 0;
    ~Taken()
    {
        if (productId)
            ostrel_free(productId);
        if (info)
            SERVER_freeInfo(server, info, nullptr);
        if (devices && deviceCount)
            freeStringList(devices, deviceCount);
    }
};

// Runs fn inside a temporary ATTR sub-session; false when none opens.
template <typename Fn>
bool inAttrSession(OstrelServerHandle* server, Fn fn)
{
    OstrelSessionHandle attr{};
    if (!server || !OstrelSession::OpenAttrSession(server, &attr))
        return false;
    const bool ok = fn(&attr);
    OstrelSession::CloseAttrSession(server, &attr);
    return ok;
}

} // namespace

bool OstrelInformation::GetVelmarInformation(OstrelServerHandle* server, Poco::JSON::Object* out)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    bool failed = false;
    try {
        Taken taken{server};
        // Server texts come in the server's encoding; the information is UTF-8.
        auto utf8 = OstrelSession::LookupUTF8Converter(serverEncoding(server));
        auto text = [&](const char* t) { return t ? utf8->Convert(t) : std::string(); };

        if (SERVER_getProductID(server, &taken.productId, nullptr) != 0 || !taken.productId)
            failed = true;

        if (SERVER_getInfo(server, &taken.info, nullptr) == 0 && taken.info) {
            result->set("servername", text(taken.info->serverName));
            result->set("serialnumber", text(taken.info->serialNumber));
            result->set("buildversion", text(taken.info->buildVersion));
        } else {
            failed = true;
        }

        std::map<std::string, std::string> defaults;
        if (!GetSelectedAttrDefaults(server, 0, selectedAttributes(), &defaults)) {
            // One missing default leaves "attributes" empty.
            failed = true;
            defaults.clear();
        }
        Poco::JSON::Object::Ptr attributes = new Poco::JSON::Object;
        for (const auto& entry : defaults) {
            std::string value = firstPiece(utf8->Convert(entry.second));
            if (entry.first == "PCFileName")
                value = value + " (" + OstrelSession::EncryptPCFilename(value) + ")";
            attributes->set(entry.first, value);
        }
        result->set("attributes", attributes);

        std::vector<std::string> displayNames;
        if (!OstrelSession::QueryDeviceNames(server, &displayNames)) {
            failed = true;
            displayNames.clear();
        }
        Poco::JSON::Array::Ptr devnames = new Poco::JSON::Array;
        if (DEV_getDeviceNameList(server, &taken.devices, &taken.deviceCount, nullptr) == 0 && taken.devices) {
            for (int32_t i = 0; i < taken.deviceCount; ++i)
                devnames->add(text(taken.devices[i]));
        } else {
            failed = true;
        }
        for (const auto& name : displayNames)
            devnames->add(utf8->Convert(name));
        result->set("devnames", devnames);

        OstrelSession::FeatureMap features;
        if (!OstrelSession::RetrieveFeatures(server, &features)) {
            failed = true;
            features.clear();
        }
        Poco::JSON::Object::Ptr featureObject = new Poco::JSON::Object;
        for (const auto& feature : features)
            featureObject->set(utf8->Convert(feature.first), utf8->Convert(feature.second));
        result->set("features", featureObject);
    } catch (...) {
        failed = true;
    }
    if (out)
        *out = *result;
    return !failed;
}

bool OstrelInformation::GetSelectedAttrDefaults(OstrelSessionHandle* attrSession, int scope,
                                                const std::vector<std::string>& names,
                                                std::map<std::string, std::string>* out)
{
    if (!attrSession)
        return false;
    bool all = true;
    for (const auto& name : names) {
        std::string text;
        if (GetAttrDefault(attrSession, scope, name, &text)) {
            if (out)
                out->emplace(name, text);
        } else {
            all = false;
        }
    }
    return all;
}

bool OstrelInformation::GetSelectedAttrDefaults(OstrelServerHandle* server, int scope,
                                                const std::vector<std::string>& names,
                                                std::map<std::string, std::string>* out)
{
    return inAttrSession(server,
                         [&](OstrelSessionHandle* attr) { return GetSelectedAttrDefaults(attr, scope, names, out); });
}

bool OstrelInformation::GetAttrDefault(OstrelSessionHandle* attrSession, int scope, const std::string& name,
                                       std::string* out)
{
    if (!attrSession)
        return false;
    char* text = nullptr;
    const bool ok = ATTR_getDefault(attrSession, scope, name.c_str(), &text, nullptr) == 0 && text;
    if (ok && out)
        *out = text;
    if (text)
        ostrel_free(text);
    return ok;
}

bool OstrelInformation::GetAttrDefault(OstrelServerHandle* server, int scope, const std::string& name,
                                       std::string* out)
{
    return inAttrSession(server, [&](OstrelSessionHandle* attr) { return GetAttrDefault(attr, scope, name, out); });
}

bool OstrelInformation::GetAttrKeyList(OstrelServerHandle* server, OstrelSessionHandle* attrSession, int scope,
                                       const std::string& name, std::vector<std::string>* out)
{
    if (!server || !attrSession)
        return false;
    char** list = nullptr;
    int32_t count = 0;
    const bool ok =
        ATTR_getAttributeKeys(attrSession, scope, name.c_str(), &list, nullptr, nullptr, &count, nullptr) == 0;
    if (ok && out)
        for (int32_t i = 0; list && i < count; ++i)
            out->push_back(list[i] ? list[i] : "");
    if (list && count)
        freeStringList(list, count);
    return ok;
}

bool OstrelInformation::GetAttrKeyList(OstrelServerHandle* server, int scope, const std::string& name,
                                       std::vector<std::string>* out)
{
    return inAttrSession(server,
                         [&](OstrelSessionHandle* attr) { return GetAttrKeyList(server, attr, scope, name, out); });
}

std::string OstrelSession::EncryptPCFilename(const std::string& name)
{
    // Fixed for the build; it only makes the digest our own, it protects nothing.
    static const std::string salt = "q7x2m9c4v8b1n6z3k5w0r7t2y9u4p1s8h";
    Poco::MD5Engine md5;
    md5.update(name);
    md5.update(salt);
    return Poco::DigestEngine::digestToHex(md5.digest()) + name;
}

std::string OstrelSession::StripQuotes(const std::string& text)
{
    if (text.size() >= 2 && text[0] == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

bool OstrelSession::GetProxySettings(OstrelServerHandle* server, int32_t scope, Poco::JSON::Object* out)
{
    Poco::JSON::Object dropped;
    Poco::JSON::Object& object = out ? *out : dropped;
    try {
        if (!server)
            throw Poco::InvalidArgumentException("invalid Ostrel handle");
        const std::string enabled = Poco::UTF8::toLower(LookupAttributeDefValue(server, scope, "UPDATE_proxyEnable"));
        if (enabled == "yes" || enabled == "1" || enabled == "true") {
            const std::pair<const char*, const char*> members[] = {{"UPDATE_proxyServer", "Server"},
                                                                   {"UPDATE_proxyPort", "Port"},
                                                                   {"UPDATE_proxyUser", "UserName"},
                                                                   {"UPDATE_proxyPass", "Password"}};
            for (const auto& m : members) {
                const std::string value = LookupAttributeDefValue(server, scope, m.first);
                if (!value.empty())
                    object.set(m.second, value);
            }
        }
        if (object.size() == 0)
            return false;
        object.set("Enabled", std::string("True"));
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error("failed to read proxy settings: %s", e.displayText());
    } catch (...) {
        Ombrix::AppLogger().error("failed to read proxy settings");
    }
    return false;
}

} // namespace kvt_common
