// Release of records made of several tracked blocks.
#include "platform/snedd/SneddCall.h"

#include <map>
#include <mutex>

namespace snedd {

namespace {
std::mutex g_mutex;
std::map<void*, std::vector<Part>>& records()
{
    static std::map<void*, std::vector<Part>> r;
    return r;
}
} // namespace

void rememberParts(void* record, std::vector<Part> parts)
{
    std::lock_guard<std::mutex> g(g_mutex);
    records()[record] = std::move(parts);
}

bool releaseRecord(void* record, const char* kind, const char* function)
{
    if (!record) {
        return true;
    }
    std::vector<Part> parts;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = records().find(record);
        if (it != records().end()) {
            parts = std::move(it->second);
            records().erase(it);
        }
    }
    bool ok = osim::releaseBlock(record, {kind}, function);
    for (const Part& p : ok ? parts : std::vector<Part>()) {
        bool released = std::string(p.kind) == "stringlist"
                            ? osim::releaseStringList(static_cast<char**>(p.block), 0, function)
                            : osim::releaseBlock(p.block, {p.kind}, function);
        ok = ok && released;
    }
    return ok;
}

} // namespace snedd
