// Snedd: paper trays, media colour-profile associations and catalog events.
#include "platform/snedd/SneddCatalog.h"

#include "platform/snedd/SneddCall.h"
#include "platform/snedd/SneddStore.h"

#include <algorithm>

using snedd::ServerPtr;

namespace {

struct Tray {
    std::int32_t no;
    std::string name;
    std::string display;
    std::int32_t mid;
};

std::vector<Tray> trays(const osim::Json& catalog)
{
    std::vector<Tray> out;
    osim::JsonArray list = catalog->getArray("trays");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        osim::Json t = list->getObject(unsigned(i));
        if (t) {
            out.push_back({t->optValue<int>("no", 0), snedd::text(t, "name"), snedd::text(t, "display"),
                           t->optValue<int>("mid", -1)});
        }
    }
    std::sort(out.begin(), out.end(), [](const Tray& a, const Tray& b) { return a.no < b.no; });
    return out;
}

} // namespace

extern "C" {

OstrelStatus PCAT_getAllTrayInfo(OstrelServerHandle* server, const char* locale, PCAT_TrayInfo*** records,
                                 int32_t* count, void* /*reserved*/)
{
    snedd::clear(records);
    snedd::clear(count);
    return osim::onServer(server, "PCAT_getAllTrayInfo", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "");
        if (!records || !count) {
            return int(OSTREL_E_ARGUMENT);
        }
        std::vector<Tray> list = trays(srv->view(snedd::catalogDoc()));
        if (list.empty()) {
            return 0;
        }
        snedd::ServerText out(*srv);
        auto** array = osim::allocArray<PCAT_TrayInfo*>(list.size(), "pcattrays", srv);
        std::vector<snedd::Part> parts;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto* r = osim::allocArray<PCAT_TrayInfo>(1, "pcattray", srv);
            r->trayNo = list[i].no;
            r->trayName = osim::allocText(out(list[i].name), srv);
            r->trayDisp = osim::allocText(out(list[i].display), srv);
            r->mid = list[i].mid;
            array[i] = r;
            parts.push_back({r, "pcattray"});
            parts.push_back({r->trayName, "text"});
            parts.push_back({r->trayDisp, "text"});
        }
        snedd::rememberParts(array, std::move(parts));
        *records = array;
        *count = int32_t(list.size());
        return 0;
    });
}

OstrelStatus PCAT_freeTrayInfo(PCAT_TrayInfo** records, int32_t /*count*/)
{
    return snedd::releaseRecord(records, "pcattrays", "PCAT_freeTrayInfo") ? 0 : OSTREL_E_ARGUMENT;
}

OstrelStatus PCAT_assignTrayInTable(OstrelServerHandle* server, int32_t trayNo, int32_t mid, void* /*reserved*/)
{
    return osim::onServer(server, "PCAT_assignTrayInTable", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("tray", std::int64_t(trayNo)).arg("mid", std::int64_t(mid));
        if (mid < -1) {
            return int(OSTREL_E_ARGUMENT);
        }
        int status = OSTREL_E_NOT_FOUND;
        srv->update(snedd::catalogDoc(), [&](osim::Json& catalog) {
            if (mid >= 0) {
                osim::Json medium = snedd::viewMedium(*srv, mid);
                if (!medium) {
                    return false;
                }
                if (snedd::isTemplate(medium->getObject("values"))) {
                    status = OSTREL_E_ARGUMENT;
                    return false;
                }
            }
            osim::JsonArray list = catalog->getArray("trays");
            for (std::size_t i = 0; list && i < list->size(); ++i) {
                osim::Json t = list->getObject(unsigned(i));
                if (t && t->optValue<int>("no", 0) == trayNo) {
                    t->set("mid", mid);
                    status = 0;
                    return true;
                }
            }
            return false;
        });
        return status;
    });
}

OstrelStatus PCAT_getColorProfileAssociation(OstrelServerHandle* server, int32_t mid, char** front, char** back,
                                             void* /*reserved*/)
{
    snedd::clear(front);
    snedd::clear(back);
    return osim::onServer(server, "PCAT_getColorProfileAssociation", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("mid", std::int64_t(mid));
        if (!front || !back) {
            return int(OSTREL_E_ARGUMENT);
        }
        osim::Json medium = snedd::viewMedium(*srv, mid);
        if (!medium) {
            return int(OSTREL_E_NOT_FOUND);
        }
        osim::Json v = medium->getObject("values");
        snedd::ServerText out(*srv);
        const std::string f = snedd::text(v, "FrontColorProfile"), b = snedd::text(v, "BackColorProfile");
        *front = f.empty() ? nullptr : osim::allocText(out(f), srv);
        *back = b.empty() ? nullptr : osim::allocText(out(b), srv);
        return 0;
    });
}

OstrelStatus PCAT_updateColorProfileAssociation(OstrelServerHandle* server, int32_t mid, const char* front,
                                                const char* back, void* /*reserved*/)
{
    return osim::onServer(server, "PCAT_updateColorProfileAssociation", [&](const ServerPtr& srv, osim::Call& call) {
        const snedd::ServerText text(*srv);
        const std::string f = text.in(front ? front : ""), b = text.in(back ? back : "");
        call.arg("mid", std::int64_t(mid)).arg("front", f).arg("back", b);
        if (!snedd::isValueText(f) || !snedd::isValueText(b)) {
            return int(OSTREL_E_ARGUMENT);
        }
        return snedd::setValues(*srv, mid, {{"FrontColorProfile", f}, {"BackColorProfile", b}})
                   ? 0
                   : int(OSTREL_E_NOT_FOUND);
    });
}

OstrelStatus PCAT_getEvents(OstrelServerHandle* server, const char* locale, OstrelPCATEventCallback callback,
                            void* user, OstrelNotificationBlock* registration)
{
    return osim::onServer(server, "PCAT_getEvents", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "");
        if (!callback || !registration) {
            return int(OSTREL_E_ARGUMENT);
        }
        auto out = std::make_shared<snedd::ServerText>(*srv);
        bool ok = osim::addEventSource(registration, srv, "PCAT", [callback, user, out](const osim::Json& e) {
            std::string name = (*out)(e ? snedd::text(e, "name") : std::string());
            OstrelPCATEvent event{};
            event.type = e ? e->optValue<int>("type", 2) : 2;
            event.mid = e ? e->optValue<int>("mid", -1) : -1;
            event.name = &name[0];
            callback(&event, user);
        });
        if (ok) {
            call.arg("registration", static_cast<std::int64_t>(osim::eventSourceId(registration)));
        }
        return ok ? 0 : int(OSTREL_E_FAIL);
    });
}

} // extern "C"
