// Pending updates and the installed history, from the server's updater state.
#include "platform/vorpin/VorpinUpdate.h"

#include "platform/ostrelsim/OstrelSimCall.h"
#include "platform/ostrelsim/SimUpdates.h"

#include <cstdlib>
#include <cstring>

namespace {

const char* kFamily = "UPDATE";

char* dupOrNull(const osim::Json& o, const char* member)
{
    return o->has(member) ? strdup(o->getValue<std::string>(member).c_str()) : nullptr;
}

} // namespace

extern "C" {

OstrelStatus UPDATE_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void*)
{
    return osim::openSession(server, session, kFamily, "UPDATE_openSession");
}

OstrelStatus UPDATE_closeSession(OstrelSessionHandle* session, void*)
{
    auto sub = osim::subSession(session, kFamily);
    if (!sub) {
        return OSTREL_E_HANDLE;
    }
    osim::Call call(sub->server, "UPDATE_closeSession");
    osim::closeSubSession(session, kFamily);
    return call.done(0);
}

OstrelStatus UPDATE_getUpdateList(OstrelSessionHandle* session, OstrelUpdateItem** list, int32_t* count, void*)
{
    return osim::onSession(session, kFamily, "UPDATE_getUpdateList",
                           [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!list || !count) {
            return OSTREL_E_ARGUMENT;
        }
        osim::JsonArray pending = osim::updates::settle(*sub.server)->getArray("pending");
        const std::size_t n = pending ? pending->size() : 0;
        auto* items = osim::allocArray<OstrelUpdateItem>(n, "updatelist", sub.server);
        for (std::size_t i = 0; i < n; ++i) {
            osim::Json e = pending->getObject(unsigned(i));
            if (!e) {
                continue;
            }
            OstrelUpdateItem& it = items[i];
            it.UpdateID = dupOrNull(e, "UpdateID");
            it.UpdateTitle = dupOrNull(e, "UpdateTitle");
            it.ShortDescription = dupOrNull(e, "ShortDescription");
            it.DetailedDescription = dupOrNull(e, "DetailedDescription");
            it.InfoURL = dupOrNull(e, "InfoURL");
            if (osim::JsonArray deps = e->getArray("Dependencies")) {
                it.dependencies =
                    static_cast<OstrelUpdateDependencies*>(std::calloc(1, sizeof(OstrelUpdateDependencies)));
                it.dependencies->count = int32_t(deps->size());
                it.dependencies->texts = static_cast<char**>(std::calloc(deps->size() + 1, sizeof(char*)));
                for (std::size_t d = 0; d < deps->size(); ++d) {
                    if (!deps->isNull(unsigned(d))) {
                        it.dependencies->texts[d] = strdup(deps->getElement<std::string>(unsigned(d)).c_str());
                    }
                }
            }
            it.Severity = e->optValue<int>("Severity", 0);
            it.Status = e->optValue<int>("Status", 0);
            it.Action = e->optValue<int>("Action", 0);
            it.Type = e->optValue<int>("Type", 0);
            it.Exclusion = e->optValue<int>("Exclusion", 0);
            it.Code = e->optValue<int>("Code", 0);
            it.Size = e->optValue<int>("Size", 0);
        }
        *list = items;
        *count = int32_t(n);
        call.arg("count", std::int64_t(n));
        return 0;
    });
}

OstrelStatus UPDATE_getHistoryList(OstrelSessionHandle* session, OstrelUpdateHistoryItem** list, int32_t* count,
                                   void*)
{
    return osim::onSession(session, kFamily, "UPDATE_getHistoryList",
                           [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!list || !count) {
            return OSTREL_E_ARGUMENT;
        }
        osim::JsonArray installed = osim::updates::settle(*sub.server)->getArray("installed");
        const std::size_t n = installed ? installed->size() : 0;
        auto* items = osim::allocArray<OstrelUpdateHistoryItem>(n, "historylist", sub.server);
        for (std::size_t i = 0; i < n; ++i) {
            osim::Json e = installed->getObject(unsigned(i));
            if (!e) {
                continue;
            }
            items[i].update_id = dupOrNull(e, "update_id");
            items[i].type = dupOrNull(e, "type");
            items[i].title = dupOrNull(e, "title");
            items[i].install_date = dupOrNull(e, "install_date");
            items[i].size = dupOrNull(e, "size");
            items[i].short_description = dupOrNull(e, "short_description");
        }
        *list = items;
        *count = int32_t(n);
        call.arg("count", std::int64_t(n));
        return 0;
    });
}

void UPDATE_freeUpdateList(OstrelUpdateItem* list, int32_t count)
{
    if (!list || !osim::untrackBlock(list, {"updatelist"}, "UPDATE_freeUpdateList")) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        OstrelUpdateItem& it = list[i];
        for (char* p : {it.UpdateID, it.UpdateTitle, it.ShortDescription, it.DetailedDescription, it.InfoURL}) {
            std::free(p);
        }
        if (it.dependencies) {
            for (int32_t d = 0; d < it.dependencies->count; ++d) {
                std::free(it.dependencies->texts[d]);
            }
            std::free(it.dependencies->texts);
            std::free(it.dependencies);
        }
    }
    std::free(list);
}

void UPDATE_freeHistoryList(OstrelUpdateHistoryItem* list, int32_t count)
{
    if (!list || !osim::untrackBlock(list, {"historylist"}, "UPDATE_freeHistoryList")) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        OstrelUpdateHistoryItem& it = list[i];
        for (char* p : {it.update_id, it.type, it.title, it.install_date, it.size, it.short_description}) {
            std::free(p);
        }
    }
    std::free(list);
}

}
