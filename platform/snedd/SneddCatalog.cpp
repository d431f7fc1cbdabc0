// Snedd: reading catalog rows and values, deleting media, setting values.
#include "platform/snedd/SneddCatalog.h"

#include "platform/snedd/SneddCall.h"
#include "platform/snedd/SneddStore.h"

#include <cstring>
#include <vector>

using snedd::clear;
using snedd::ServerPtr;

namespace {

// Callers release lists only when they are non-null with a count above 0, so
// an empty list is handed out as null.
char** textList(const std::vector<std::string>& texts, int32_t* count, const ServerPtr& owner)
{
    *count = int32_t(texts.size());
    return texts.empty() ? nullptr : osim::makeStringList(texts, count, owner);
}

int32_t* idArray(const std::vector<std::int32_t>& ids, const ServerPtr& owner)
{
    if (ids.empty()) {
        return nullptr;
    }
    auto* out = osim::allocArray<int32_t>(ids.size(), "buffer", owner);
    std::memcpy(out, ids.data(), ids.size() * sizeof(int32_t));
    return out;
}

struct Medium {
    std::int32_t mid;
    osim::Json doc;
};

// Every medium in catalog order (a medium removed meanwhile is passed over),
// shared with the simulator's cache.
std::vector<Medium> allMedia(osim::Server& srv)
{
    const std::vector<std::int32_t> ids = snedd::mediaIds(srv);
    std::vector<std::string> docs;
    docs.reserve(ids.size());
    for (std::int32_t mid : ids) {
        docs.push_back(snedd::mediaDoc(mid));
    }
    const std::vector<osim::Json> views = srv.viewAll(docs);
    std::vector<Medium> media;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (osim::Json doc = snedd::mediumOrNull(views[i])) {
            media.push_back({ids[i], doc});
        }
    }
    return media;
}

} // namespace

extern "C" {

OstrelStatus PCAT_getVisibleColumnNames(OstrelServerHandle* server, const char* locale, char*** names,
                                        char*** displayNames, int32_t* count, void* /*reserved*/)
{
    clear(names);
    clear(displayNames);
    clear(count);
    return osim::onServer(server, "PCAT_getVisibleColumnNames", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "");
        if (!names || !displayNames || !count) {
            return int(OSTREL_E_ARGUMENT);
        }
        snedd::ServerText out(*srv);
        std::vector<std::string> n, d;
        osim::JsonArray columns = srv->view(snedd::catalogDoc())->getArray("columns");
        for (std::size_t i = 0; columns && i < columns->size(); ++i) {
            osim::Json c = columns->getObject(unsigned(i));
            n.push_back(out(snedd::text(c, "name")));
            d.push_back(out(snedd::text(c, "display")));
        }
        int32_t unused = 0;
        *names = textList(n, count, srv);
        *displayNames = textList(d, &unused, srv);
        return 0;
    });
}

OstrelStatus PCAT_getAllRowsEx(OstrelServerHandle* server, const char* locale, const char* const* columns,
                               int32_t columnCount, int32_t** mids, char*** names, char*** statuses, PCAT_Row** rows,
                               int32_t* rowCount, void* /*reserved*/)
{
    clear(mids);
    clear(names);
    clear(statuses);
    clear(rows);
    clear(rowCount);
    return osim::onServer(server, "PCAT_getAllRowsEx", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "").arg("columns", std::int64_t(columnCount));
        if (!mids || !names || !statuses || !rows || !rowCount || columnCount < 0 || (columnCount > 0 && !columns)) {
            return int(OSTREL_E_ARGUMENT);
        }
        std::vector<std::string> keys;
        for (int32_t i = 0; i < columnCount; ++i) {
            if (!columns[i]) {
                return int(OSTREL_E_ARGUMENT);
            }
            keys.push_back(columns[i]);
        }
        snedd::ServerText out(*srv);
        std::vector<Medium> media = allMedia(*srv);
        std::vector<std::int32_t> ids;
        std::vector<std::string> rowNames, rowStatuses;
        std::vector<std::vector<std::string>> values;
        for (const Medium& m : media) {
            osim::Json v = m.doc->getObject("values");
            ids.push_back(m.mid);
            rowNames.push_back(out(snedd::mediumName(v)));
            // The second list is released and never read: its texts are not
            // the row statuses (PCAT_getPCRowStatus gives those).
            rowStatuses.push_back("0");
            values.emplace_back();
            for (const auto& k : keys) {
                values.back().push_back(out(snedd::text(v, k)));
            }
        }
        if (media.empty()) {
            return 0;
        }
        int32_t n = 0;
        *mids = idArray(ids, srv);
        *names = textList(rowNames, &n, srv);
        *statuses = textList(rowStatuses, &n, srv);
        *rows = osim::allocArray<PCAT_Row>(media.size(), "pcatrows", srv);
        std::vector<snedd::Part> parts;
        for (std::size_t i = 0; i < media.size(); ++i) {
            int32_t c = 0;
            (*rows)[i].values = textList(values[i], &c, srv);
            (*rows)[i].count = c;
            if ((*rows)[i].values) {
                parts.push_back({(*rows)[i].values, "stringlist"});
            }
        }
        snedd::rememberParts(*rows, std::move(parts));
        *rowCount = int32_t(media.size());
        return 0;
    });
}

OstrelStatus PCAT_freeRows(PCAT_Row* rows, int32_t /*count*/)
{
    return snedd::releaseRecord(rows, "pcatrows", "PCAT_freeRows") ? 0 : OSTREL_E_ARGUMENT;
}

OstrelStatus PCAT_getPPDKeys(OstrelServerHandle* server, char*** keys, int32_t* count, void* /*reserved*/)
{
    clear(keys);
    clear(count);
    return osim::onServer(server, "PCAT_getPPDKeys", [&](const ServerPtr& srv, osim::Call&) {
        if (!keys || !count) {
            return int(OSTREL_E_ARGUMENT);
        }
        snedd::ServerText out(*srv);
        std::vector<std::string> k;
        osim::JsonArray ppd = srv->view(snedd::catalogDoc())->getArray("ppdKeys");
        for (std::size_t i = 0; ppd && i < ppd->size(); ++i) {
            k.push_back(out(ppd->getElement<std::string>(unsigned(i))));
        }
        *keys = textList(k, count, srv);
        return 0;
    });
}

OstrelStatus PCAT_getPPDValues(OstrelServerHandle* server, int32_t mid, char*** values, int32_t* count,
                               void* /*reserved*/)
{
    clear(values);
    clear(count);
    return osim::onServer(server, "PCAT_getPPDValues", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("mid", std::int64_t(mid));
        if (!values || !count) {
            return int(OSTREL_E_ARGUMENT);
        }
        osim::Json medium = snedd::viewMedium(*srv, mid);
        if (!medium) {
            return int(OSTREL_E_NOT_FOUND);
        }
        snedd::ServerText out(*srv);
        osim::Json v = medium->getObject("values");
        std::vector<std::string> texts;
        osim::JsonArray ppd = srv->view(snedd::catalogDoc())->getArray("ppdKeys");
        for (std::size_t i = 0; ppd && i < ppd->size(); ++i) {
            texts.push_back(out(snedd::text(v, ppd->getElement<std::string>(unsigned(i)))));
        }
        *values = textList(texts, count, srv);
        return 0;
    });
}

OstrelStatus PCAT_getMIDs(OstrelServerHandle* server, int32_t** mids, char*** names, int32_t* count,
                          void* /*reserved*/)
{
    clear(mids);
    clear(names);
    clear(count);
    return osim::onServer(server, "PCAT_getMIDs", [&](const ServerPtr& srv, osim::Call&) {
        if (!mids || !names || !count) {
            return int(OSTREL_E_ARGUMENT);
        }
        snedd::ServerText out(*srv);
        std::vector<std::int32_t> ids;
        std::vector<std::string> n;
        for (const Medium& m : allMedia(*srv)) {
            ids.push_back(m.mid);
            n.push_back(out(snedd::mediumName(m.doc->getObject("values"))));
        }
        *mids = idArray(ids, srv);
        *names = textList(n, count, srv);
        return 0;
    });
}

OstrelStatus PCAT_getPCValue(OstrelServerHandle* server, const char* locale, int32_t mid, const char* key,
                             char** value, void* /*reserved*/)
{
    clear(value);
    return osim::onServer(server, "PCAT_getPCValue", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "").arg("mid", std::int64_t(mid)).arg("key", key ? key : "");
        if (!value || !key || !*key) {
            return int(OSTREL_E_ARGUMENT);
        }
        osim::Json medium = snedd::viewMedium(*srv, mid);
        if (!medium) {
            return int(OSTREL_E_NOT_FOUND);
        }
        osim::Json v = medium->getObject("values");
        const snedd::ServerText text(*srv);
        const std::string name = snedd::plainName(text.in(key));
        if (!v->has(name)) {
            return int(OSTREL_E_NOT_FOUND);
        }
        *value = osim::allocText(text(snedd::text(v, name)), srv);
        return 0;
    });
}

OstrelStatus PCAT_getPCRowStatus(OstrelServerHandle* server, int32_t mid, PC_Status* status, void* /*reserved*/)
{
    if (status) {
        *status = PC_Status(0);
    }
    return osim::onServer(server, "PCAT_getPCRowStatus", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("mid", std::int64_t(mid));
        if (!status) {
            return int(OSTREL_E_ARGUMENT);
        }
        osim::Json medium = snedd::viewMedium(*srv, mid);
        if (!medium) {
            return int(OSTREL_E_NOT_FOUND);
        }
        *status = PC_Status(snedd::rowStatus(srv->view(snedd::catalogDoc()), medium));
        call.arg("status", std::int64_t(*status));
        return 0;
    });
}

OstrelStatus PCAT_deleteRow(OstrelServerHandle* server, int32_t mid, int32_t flag, void* /*reserved*/)
{
    return osim::onServer(server, "PCAT_deleteRow", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("mid", std::int64_t(mid)).arg("flag", std::int64_t(flag));
        int status = 0;
        srv->locked([&] {
            osim::Json medium = snedd::viewMedium(*srv, mid);
            if (!medium) {
                status = OSTREL_E_NOT_FOUND;
                return;
            }
            call.arg("name", snedd::mediumName(medium->getObject("values")));
            int row = snedd::rowStatus(srv->view(snedd::catalogDoc()), medium);
            if (snedd::isInUseStatus(row)) {
                status = OSTREL_E_IN_USE;
            } else if (snedd::isLocked(medium->getObject("values"))) {
                status = OSTREL_E_LOCKED;
            } else if (!srv->remove(snedd::mediaDoc(mid))) {
                status = OSTREL_E_FAIL;
            }
        });
        return status;
    });
}

OstrelStatus PCAT_putPCValue(OstrelServerHandle* server, const char* locale, int32_t mid, const char* name,
                             const char* value, void* /*reserved*/)
{
    return osim::onServer(server, "PCAT_putPCValue", [&](const ServerPtr& srv, osim::Call& call) {
        call.arg("locale", locale ? locale : "").arg("mid", std::int64_t(mid)).arg("name", name ? name : "");
        call.arg("value", value ? value : "");
        if (!name || !*name || !value) {
            return int(OSTREL_E_ARGUMENT);
        }
        const snedd::ServerText text(*srv);
        const std::string key = snedd::plainName(text.in(name));
        const std::string utf8 = text.in(value);
        if (!snedd::isValueName(key) || key == "MID" || key == "ZuPaperCatalogID" || !snedd::isValueText(utf8)) {
            return int(OSTREL_E_ARGUMENT);
        }
        return snedd::setValues(*srv, mid, {{key, utf8}}) ? 0 : int(OSTREL_E_NOT_FOUND);
    });
}

} // extern "C"
