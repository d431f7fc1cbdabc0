// The server's devices (server.json "devices": [{"name", "prettyName"}]).
#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikServerSide.h"

using ServerPtr = std::shared_ptr<osim::Server>;

namespace {

OstrelStatus deviceNames(OstrelServerHandle* server, char*** names, int32_t* count, const char* function,
                         const char* member)
{
    return osim::onServer(server, function, [&](const ServerPtr& srv, osim::Call& call) {
        if (!names || !count)
            return static_cast<int>(OSTREL_E_ARGUMENT);
        std::vector<std::string> texts;
        osim::JsonArray devices = srv->read("server.json")->getArray("devices");
        for (std::size_t i = 0; devices && i < devices->size(); ++i)
            texts.push_back(srv->outText(tavik::member(devices->getObject(static_cast<unsigned>(i)), member)));
        *names = tavik::listOut(texts, count, srv);
        call.arg("count", static_cast<std::int64_t>(*count));
        return 0;
    });
}

} // namespace

extern "C" {

OstrelStatus DEV_getPrettyDeviceNameList(OstrelServerHandle* server, char*** names, int32_t* count, void*)
{
    return deviceNames(server, names, count, "DEV_getPrettyDeviceNameList", "prettyName");
}

OstrelStatus DEV_getDeviceNameList(OstrelServerHandle* server, char*** names, int32_t* count, void*)
{
    return deviceNames(server, names, count, "DEV_getDeviceNameList", "name");
}

OstrelStatus DEV_getEvents2(OstrelServerHandle* server, OstrelDeviceEventCallback callback, void* user,
                            const char* device, OstrelNotificationBlock* registration)
{
    std::string only = tavik::str(device);
    return osim::registerEvents(server, "DEV", "DEV_getEvents2", callback != nullptr, registration,
                                [callback, user, only](const ServerPtr& srv, const osim::Json& event) {
                                    std::string name = tavik::member(event, "device");
                                    if (!only.empty() && !name.empty() && name != only)
                                        return;
                                    std::string message = srv->outText(tavik::member(event, "message"));
                                    std::string deviceName = srv->outText(name);
                                    OstrelDeviceEvent record{};
                                    record.eventId = event->optValue<int32_t>("id", 0);
                                    record.message =
                                        event->has("message") ? const_cast<char*>(message.c_str()) : nullptr;
                                    record.deviceName = const_cast<char*>(deviceName.c_str());
                                    callback(&record, user);
                                });
}

} // extern "C"
