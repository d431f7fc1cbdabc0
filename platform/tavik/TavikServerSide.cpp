#include "platform/tavik/TavikServerSide.h"
#include "platform/tavik/internal/SimLists.h"

namespace tavik {

std::string fromServerText(osim::Server& srv, const char* text)
{
    return simfw::inText(srv.encoding(), text);
}

std::string member(const osim::Json& obj, const std::string& name)
{
    if (!obj || !obj->has(name))
        return std::string();
    try {
        Poco::Dynamic::Var v = obj->get(name);
        return v.isEmpty() ? std::string() : v.convert<std::string>();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

char** listOut(const std::vector<std::string>& texts, int32_t* count, const std::shared_ptr<osim::Server>& srv)
{
    if (texts.empty()) {
        *count = 0;
        return nullptr;
    }
    return osim::makeStringList(texts, count, srv);
}

} // namespace tavik

#include <chrono>

namespace tavik {

OstrelStatus registerOn(const OstrelServerHandle* handle, const char* function, const char* family, bool haveCallback,
                        OstrelNotificationBlock* registration, MakeEvent make)
{
    return onServer(handle, function, [&](const std::shared_ptr<osim::Server>& srv, osim::Call&) {
        if (!haveCallback || !registration)
            return static_cast<int>(OSTREL_E_ARGUMENT);
        bool ok = osim::addEventSource(registration, srv, family, [srv, make](const osim::Json& event) {
            make(srv, event ? event : osim::Json(new Poco::JSON::Object));
        });
        return ok ? 0 : static_cast<int>(OSTREL_E_FAIL);
    });
}

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace tavik
