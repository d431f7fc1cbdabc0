#include "platform/tavik/TavikServerSide.h"
#include "platform/tavik/internal/SimLists.h"

#include <chrono>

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

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace tavik
