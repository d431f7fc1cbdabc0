// Further operations of the application that the run does not call: a
// readable dump of the server, the hashed paper-catalog file name, and a
// direct connection.
#include "sync/Ombrix.h"
#include "sync/ServerText.h"

#include "platform/quorl/QuorlConnect.h"
#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikInit.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

#include <Poco/Format.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

namespace Ombrix {

namespace {

// The server's own text encoding, MacRoman when it names none.
std::string encodingOf(OstrelServerHandle* handle)
{
    char* text = nullptr;
    std::string encoding;
    if (LOCL_getDefaultEncoding(handle, &text, nullptr) == 0 && text) {
        encoding = text;
    }
    if (text) {
        ostrel_free(text);
    }
    return encoding.empty() ? "MacRoman" : encoding;
}

// The first double-quote-delimited, trimmed, non-empty piece; false without.
bool firstPiece(const std::string& text, std::string& piece)
{
    Poco::StringTokenizer t(text, "\"", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (t.count() == 0) {
        return false;
    }
    piece = t[0];
    return true;
}

// What the dump took from the frameworks, given back on every way out.
struct DumpHold {
    OstrelServerHandle* handle;
    OstrelServerInfo* record = nullptr;
    char** devices = nullptr;
    int32_t deviceCount = 0;
    ~DumpHold()
    {
        if (record) {
            SERVER_freeInfo(handle, record, nullptr);
        }
        if (devices) {
            freeStringList(devices, deviceCount);
        }
    }
};

} // namespace

std::string Ombrix::EncryptPCFilename(const std::string& name)
{
    return kvt_common::OstrelSession::EncryptPCFilename(name);
}

void Ombrix::DumpVelmarInformation(OstrelServerHandle* handle)
{
    Poco::Logger& log = logger();
    const int level = log.getLevel();
    if (level < Poco::Message::PRIO_FATAL) {
        return; // a logger set to none takes nothing
    }
    try {
        DumpHold hold{handle};
        auto converter = kvt_common::OstrelSession::LookupUTF8Converter(encodingOf(handle));
        auto utf8 = [&](const std::string& text) { return converter->Convert(text); };

        kvt_common::OstrelSession::FeatureMap features;
        if (!kvt_common::OstrelSession::RetrieveFeatures(handle, &features)) {
            log.error("failed to load Velmar features");
            features.clear();
        }
        std::vector<std::string> names;
        if (!kvt_common::OstrelSession::QueryDeviceNames(handle, &names)) {
            log.error("failed to load Velmar pretty names");
            names.clear();
        }
        if (DEV_getDeviceNameList(handle, &hold.devices, &hold.deviceCount, nullptr) != 0 || !hold.devices) {
            log.error("failed to load Velmar device names");
        }
        if (SERVER_getInfo(handle, &hold.record, nullptr) != 0 || !hold.record) {
            hold.record = nullptr;
            log.error("failed to load the Velmar server record");
        }
        std::map<std::string, std::string> selected;
        for (const char* name : {"ModelName", "QORSYSVERNUM", "QORSYSVER", "PCFileName"}) {
            std::string value;
            if (!firstPiece(kvt_common::OstrelSession::LookupAttributeDefValue(handle, 0, name), value)) {
                // Left out of the dump; the rest still goes.
                log.error(Poco::format("failed to lookup '%s' attribute", std::string(name)));
                continue;
            }
            selected[name] = value;
        }
        for (int32_t i = 0; hold.devices && i < hold.deviceCount; ++i) {
            names.push_back(hold.devices[i] ? hold.devices[i] : "");
        }
        auto pc = selected.find("PCFileName");
        if (pc != selected.end()) {
            pc->second += " (" + EncryptPCFilename(pc->second) + ")";
        }

        std::string text = "\n\nVelmar server information\n";
        if (hold.record) {
            text += Poco::format("    servername    : %s\n", ServerText(*converter, hold.record->serverName));
            text += Poco::format("    serialnumber  : %s\n", ServerText(*converter, hold.record->serialNumber));
            text += Poco::format("    build version : %s\n", ServerText(*converter, hold.record->buildVersion));
        }
        text += "\nVelmar names\n";
        for (const auto& name : names) {
            text += Poco::format("    %s\n", utf8(name));
        }
        text += "\nVelmar features\n";
        for (const auto& feature : features) {
            text += Poco::format("    %s: %s\n", utf8(feature.first), utf8(feature.second));
        }
        text += "\nSelected Velmar attributes\n";
        for (const auto& attribute : selected) {
            text += Poco::format("    %s: %s\n", attribute.first, utf8(attribute.second));
        }
        text += "\n\n";
        log.log(Poco::Message(log.name(), text, Poco::Message::Priority(level)));
    } catch (const Poco::Exception& e) {
        log.error(Poco::format("failed to dump Velmar information: %s", e.displayText()));
    } catch (...) {
        log.error("failed to dump Velmar information");
    }
}

Poco::SharedPtr<kvt_common::OstrelSession> Ombrix::ConnectToVelmar(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                                                   const std::string& server, const std::string& user,
                                                                   const std::string& third)
{
    if (session && INIT_handleIsValid(session->ServerHandle(), nullptr) == 0) {
        return session;
    }
    session = nullptr;
    OstrelServerHandle* handle = nullptr;
    if (QORM_connectUTF8(server.c_str(), user.c_str(), third.c_str(), "", -1, -1, &handle, nullptr) != 0) {
        return nullptr;
    }
    if (INIT_setTimeout(handle, 180, nullptr) != 0) {
        // The handle would otherwise stay connected with nobody owning it.
        INIT_disconnect(handle, nullptr);
        return nullptr;
    }
    return new kvt_common::OstrelSession(handle, true);
}

} // namespace Ombrix
