// Colour sub-sessions, server conditions and the lists handed out.
#include "platform/glimmet/ColourStore.h"

#include <Poco/Dynamic/Var.h>

#include <chrono>
#include <cstring>

namespace glimmet {

namespace {

bool condition(osim::Server& server, const char* name, Poco::Dynamic::Var& out)
{
    osim::Json conditions = server.conditions();
    if (!conditions || !conditions->has(name)) {
        return false;
    }
    out = conditions->get(name);
    return !out.isEmpty();
}

} // namespace

std::string textOf(const Poco::Dynamic::Var& value)
{
    if (value.isEmpty()) {
        return "";
    }
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return "";
    }
}

// ---- calls and sessions -------------------------------------------------------

int openCall(OstrelServerHandle* server, const char* family, const char* function, const char* device,
             OstrelSessionHandle* handle, const std::function<int(osim::Call&)>& check,
             const std::function<void(osim::SubSession&)>& setup)
{
    return osim::onServer(server, function, [&](const std::shared_ptr<osim::Server>& srv, osim::Call& call) -> int {
        call.arg("device", textArg(device));
        if (handle) {
            std::memset(handle, 0, sizeof(*handle));
        }
        if (!handle || textArg(device).empty()) {
            return OSTREL_E_ARGUMENT;
        }
        if (int refused = check(call)) {
            return refused;
        }
        if (colourUnavailable(*srv)) {
            return OSTREL_E_UNAVAILABLE;
        }
        if (std::string(family) == "CLDF" && colourBusy(*srv)) {
            return OSTREL_E_BUSY;
        }
        if (!knownDevice(*srv, device)) {
            return OSTREL_E_NOT_FOUND;
        }
        auto session = osim::openSubSession(handle, server, family);
        if (!session) {
            return OSTREL_E_FAIL;
        }
        setup(*session);
        return 0;
    });
}

std::shared_ptr<osim::SubSession> colourSession(const OstrelSessionHandle* handle)
{
    return handle ? osim::subSession(handle, "COLR") : nullptr;
}

bool mayWrite(const osim::SubSession& session)
{
    auto it = session.values.find("access");
    return it != session.values.end() && it->second == "ADMIN";
}

bool colourUnavailable(osim::Server& server)
{
    Poco::Dynamic::Var value;
    if (!condition(server, "colorUnavailable", value)) {
        return false;
    }
    try {
        return value.convert<bool>();
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool colourBusy(osim::Server& server)
{
    Poco::Dynamic::Var value;
    if (!condition(server, "colorBusyUntil", value)) {
        return false;
    }
    double until = 0;
    try {
        until = value.convert<double>();
    } catch (const Poco::Exception&) {
        return false;
    }
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now < until;
}

bool knownDevice(osim::Server& server, const std::string& device)
{
    osim::Json info = server.view("server.json");
    osim::JsonArray devices = info ? info->getArray("devices") : nullptr;
    if (!devices || devices->size() == 0) {
        return true;
    }
    // Callers name a device as the device list gave it: in the server's
    // encoding, by its name or its display name.
    auto matches = [&](const std::string& name) { return name == device || server.outText(name) == device; };
    for (std::size_t i = 0; i < devices->size(); ++i) {
        if (osim::Json entry = devices->getObject(static_cast<unsigned>(i))) {
            for (const auto& member : *entry) {
                if (member.second.isString() && matches(textOf(member.second))) {
                    return true;
                }
            }
        } else if (matches(textOf(devices->get(static_cast<unsigned>(i))))) {
            return true;
        }
    }
    return false;
}

char** giveList(const std::vector<std::string>& texts, int32_t* count, const std::shared_ptr<osim::Server>& owner)
{
    // An empty answer is a list the caller never releases (it frees only
    // lists with a count), so it must not be on the books.
    static char* emptyList[1] = {nullptr};
    if (texts.empty()) {
        *count = 0;
        return emptyList;
    }
    return osim::makeStringList(texts, count, owner);
}

} // namespace glimmet
