// Server identity, reboot and restart, server events.
#include "platform/tavik/TavikServer.h"
#include "platform/tavik/TavikServerSide.h"
#include "platform/tavik/internal/SimLists.h"

#include <cstdlib>
#include <ctime>

using osim::onServer;
using ServerPtr = std::shared_ptr<osim::Server>;

namespace {

const char* const kInfoKind = "serverinfo";

char* textOut(const ServerPtr& srv, const std::string& utf8)
{
    return osim::allocText(srv->outText(utf8), srv);
}

bool noSerial(osim::Server& srv)
{
    return srv.conditions()->optValue<bool>("noSerial", false);
}

// Makes the server unreachable from now on for the document's number of
// seconds; connections made before end with it (INIT_handleIsValid).
OstrelStatus goDown(OstrelServerHandle* server, const char* function, const char* secondsMember, int fallback)
{
    return onServer(server, function, [&](const ServerPtr& srv, osim::Call& call) {
        int seconds = srv->read("server.json")->optValue<int>(secondsMember, fallback);
        double at = static_cast<double>(tavik::nowMs()) / 1000.0;
        srv->update("faults.json", [&](osim::Json& faults) {
            osim::Json reboot = new Poco::JSON::Object;
            reboot->set("at", at);
            reboot->set("seconds", seconds);
            simfw::objectMember(faults, "conditions")->set("reboot", reboot);
            return true;
        });
        call.arg("seconds", static_cast<std::int64_t>(seconds));
        return 0;
    });
}

} // namespace

extern "C" {

OstrelStatus SERVER_getInfo(OstrelServerHandle* server, OstrelServerInfo** info, void*)
{
    return onServer(server, "SERVER_getInfo", [&](const ServerPtr& srv, osim::Call& call) {
        if (!info)
            return static_cast<int>(OSTREL_E_ARGUMENT);
        osim::Json doc = srv->read("server.json");
        bool serial = doc->has("serial") && !noSerial(*srv);
        osim::JsonArray devices = doc->getArray("devices");
        auto* rec = osim::allocArray<OstrelServerInfo>(1, kInfoKind, srv);
        rec->serverName = textOut(srv, tavik::member(doc, "name"));
        rec->buildVersion = textOut(srv, tavik::member(doc, "buildVersion"));
        rec->serialNumber = serial ? textOut(srv, tavik::member(doc, "serial")) : nullptr;
        rec->productId = textOut(srv, tavik::member(doc, "productId"));
        rec->systemVersion = textOut(srv, tavik::member(doc, "systemVersion"));
        rec->hostName = textOut(srv, tavik::member(doc, "hostName"));
        rec->deviceCount = devices ? static_cast<int32_t>(devices->size()) : 0;
        rec->serverTime = static_cast<int64_t>(std::time(nullptr));
        *info = rec;
        call.arg("serial", static_cast<std::int64_t>(serial));
        return 0;
    });
}

OstrelStatus SERVER_freeInfo(OstrelServerHandle*, OstrelServerInfo* info, void*)
{
    if (!info)
        return OSTREL_E_ARGUMENT;
    // A record that is not live is journalled as a bad release and left alone.
    if (!osim::untrackBlock(info, {kInfoKind}, "SERVER_freeInfo"))
        return OSTREL_E_ARGUMENT;
    for (char* text : {info->serverName, info->buildVersion, info->serialNumber, info->productId,
                       info->systemVersion, info->hostName})
        osim::releaseBlock(text, {tavik::kTextKind}, "SERVER_freeInfo");
    std::free(info);
    return 0;
}

OstrelStatus SERVER_getProductID(OstrelServerHandle* server, char** productId, void*)
{
    return onServer(server, "SERVER_getProductID", [&](const ServerPtr& srv, osim::Call&) {
        if (!productId)
            return static_cast<int>(OSTREL_E_ARGUMENT);
        *productId = nullptr;
        std::string id = tavik::member(srv->read("server.json"), "productId");
        if (id.empty())
            return static_cast<int>(OSTREL_E_NOT_FOUND);
        *productId = textOut(srv, id);
        return 0;
    });
}

OstrelStatus SERVER_reboot(OstrelServerHandle* server, void*)
{
    return goDown(server, "SERVER_reboot", "rebootSeconds", 30);
}

OstrelStatus SERVER_restart(OstrelServerHandle* server, void*)
{
    return goDown(server, "SERVER_restart", "restartSeconds", 10);
}

OstrelStatus SERVER_getEventsEx(OstrelServerHandle* server, OstrelServerEventCallback callback, void* user,
                                OstrelNotificationBlock* registration)
{
    return osim::registerEvents(server, "SERVER", "SERVER_getEventsEx", callback != nullptr, registration,
                                [callback, user](const ServerPtr& srv, const osim::Json& event) {
                                    std::string message = srv->outText(tavik::member(event, "message"));
                                    OstrelServerEvent record{};
                                    record.eventType = event->optValue<int32_t>("type", 0);
                                    record.message = const_cast<char*>(message.c_str());
                                    callback(&record, user);
                                });
}

OstrelStatus SERVER_getStatusEvents(OstrelServerHandle* server, OstrelServerStatusCallback callback,
                                    OstrelNotificationBlock* registration)
{
    return osim::registerEvents(server, "STATUS", "SERVER_getStatusEvents", callback != nullptr, registration,
                                [callback](const ServerPtr& srv, const osim::Json& event) {
                                    std::string status = srv->outText(tavik::member(event, "status"));
                                    OstrelServerStatusInfoEvent record{};
                                    record.state = event->optValue<int32_t>("state", 0);
                                    record.statusText = const_cast<char*>(status.c_str());
                                    record.progress = event->optValue<int32_t>("progress", 0);
                                    callback(&record);
                                });
}

} // extern "C"
