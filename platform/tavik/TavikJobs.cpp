// Jobs, the accounting log and job download.
// jobs.json: {"nextJob": n, "jobs": [{"id", "attributes": [...]}],
//             "log": {"firstIndex": n, "entries": [[...attributes...], ...]}}
// The bytes of a downloaded job: jobdata/<id>.
#include "platform/tavik/TavikJobs.h"

#include "platform/ostrelsim/OstrelSimCall.h"
#include "platform/tavik/internal/SimLists.h"

#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using osim::Json;
using osim::JsonArray;

namespace {

const char* const kDoc = "jobs.json";

Json logOf(Json doc)
{
    return simfw::objectMember(doc, "log");
}

int findJob(const JsonArray& jobs, const std::string& id)
{
    return simfw::findIn(jobs, "id", id);
}

void setAttribute(JsonArray items, const std::string& name, const std::string& value)
{
    for (std::size_t i = 0; i < items->size(); ++i) {
        Json item = items->getObject(unsigned(i));
        if (item && item->optValue<std::string>("name", "") == name) {
            item->set("value", value);
            return;
        }
    }
    Json item = new Poco::JSON::Object;
    item->set("name", name);
    item->set("value", value);
    items->add(item);
}

// A printed job's accounting entry: its attributes with the final status.
void account(Json doc, const JsonArray& jobAttributes)
{
    JsonArray entry = simfw::convertAttributes(jobAttributes, "UTF-8", "UTF-8"); // a copy
    setAttribute(entry, "status", "completed");
    simfw::arrayMember(logOf(doc), "entries")->add(entry);
}

void copyId(char* slot, const std::string& id)
{
    std::size_t n = std::min(id.size(), std::size_t(OSTREL_JOB_ID_SIZE - 1));
    std::memcpy(slot, id.data(), n);
    slot[n] = '\0';
}

// The first `count` jobs: ids into the slots, attribute lists (all, or the
// selected names) into lists.
int listJobs(osim::SubSession& sub, osim::Call& call, int32_t filter, int32_t count, char** ids,
             const OstrelAttributes* selected, bool select, OstrelAttributes*** lists, int32_t* jobCount)
{
    if (!lists || !jobCount || filter != 0 || (count > 0 && !ids) || (select && !simfw::wellFormed(selected))) {
        return OSTREL_E_ARGUMENT;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!ids[i]) {
            return OSTREL_E_ARGUMENT;
        }
    }
    const std::string enc = sub.server->encoding();
    std::vector<std::string> names;
    if (select) {
        JsonArray wanted = simfw::readIn(selected, enc);
        for (std::size_t i = 0; i < wanted->size(); ++i) {
            names.push_back(wanted->getObject(unsigned(i))->optValue<std::string>("name", ""));
        }
    }
    JsonArray jobs = simfw::arrayMember(sub.server->read(kDoc), "jobs");
    std::size_t n = std::min(std::size_t(std::max(count, 0)), jobs->size());
    std::vector<JsonArray> out;
    for (std::size_t i = 0; i < n; ++i) {
        Json job = jobs->getObject(unsigned(i));
        copyId(ids[i], simfw::outText(enc, job->optValue<std::string>("id", "")));
        JsonArray attrs = simfw::arrayMember(job, "attributes");
        if (select) {
            JsonArray picked = new Poco::JSON::Array;
            for (std::size_t k = 0; k < attrs->size(); ++k) {
                Json a = attrs->getObject(unsigned(k));
                if (a && std::find(names.begin(), names.end(), a->optValue<std::string>("name", "")) != names.end()) {
                    picked->add(a);
                }
            }
            attrs = picked;
        }
        out.push_back(attrs);
    }
    *lists = simfw::handOutArray(out, enc, sub.server);
    *jobCount = int32_t(n);
    call.arg("count", std::int64_t(count)).arg("jobs", std::int64_t(n));
    return 0;
}

// ---- Job download ----

struct Download {
    std::string id;
    std::string destination;
    std::string title;
    std::string owner;
    std::string bytes;
    bool written = false;
};

std::string nowText()
{
    return std::to_string(Poco::Timestamp().epochTime());
}

bool isHoldQueue(const std::string& name)
{
    return name.size() >= 4 && name.compare(name.size() - 4, 4, "hold") == 0;
}

bool printerExists(osim::Server& server, const std::string& name)
{
    return simfw::findIn(server.read("printers.json")->getArray("printers"), "name", name) >= 0;
}

// Puts a downloaded job on the server: held on a hold queue, else printed.
void submit(osim::Server& server, const Download& job)
{
    server.writeBytes("jobdata/" + job.id, job.bytes);
    const bool held = isHoldQueue(job.destination);
    server.update(kDoc, [&](Json& doc) {
        JsonArray attrs = new Poco::JSON::Array;
        setAttribute(attrs, "ID", job.id);
        setAttribute(attrs, "title", job.title);
        setAttribute(attrs, "username", job.owner);
        setAttribute(attrs, "destination", job.destination);
        setAttribute(attrs, "status", held ? "held" : "printed");
        setAttribute(attrs, "size", std::to_string(job.bytes.size()));
        setAttribute(attrs, "timestamp ripping", nowText());
        Json entry = new Poco::JSON::Object;
        entry->set("id", job.id);
        entry->set("attributes", attrs);
        simfw::arrayMember(doc, "jobs")->add(entry);
        if (!held) {
            account(doc, attrs);
        }
        return true;
    });
}

Download* downloadOf(osim::SubSession& sub)
{
    return static_cast<Download*>(sub.state.get());
}

struct LocalAttributes {
    std::vector<std::string> names, values;
    std::vector<char*> namePtrs, valuePtrs;
    OstrelAttributes list{};
};

// The changed attributes of a scheduled job event, as the framework's own list.
std::unique_ptr<LocalAttributes> changedOf(osim::Server& server, const JsonArray& items)
{
    if (!items) {
        return nullptr;
    }
    auto out = std::make_unique<LocalAttributes>();
    for (std::size_t i = 0; i < items->size(); ++i) {
        Json item = items->getObject(unsigned(i));
        if (item) {
            out->names.push_back(server.outText(item->optValue<std::string>("name", "")));
            out->values.push_back(server.outText(item->optValue<std::string>("value", "")));
        }
    }
    for (std::size_t i = 0; i < out->names.size(); ++i) {
        out->namePtrs.push_back(&out->names[i][0]);
        out->valuePtrs.push_back(&out->values[i][0]);
    }
    out->list.names = out->namePtrs.data();
    out->list.values = out->valuePtrs.data();
    out->list.count = int32_t(out->names.size());
    return out;
}

} // namespace

extern "C" {

// ---- Accounting log ----

OstrelStatus ACCT_openSession(OstrelServerHandle* server, OstrelSessionHandle* acct, void*)
{
    return osim::openSession(server, acct, "ACCT", "ACCT_openSession");
}

OstrelStatus ACCT_closeSession(OstrelSessionHandle* acct, void*)
{
    return osim::closeSession(acct, "ACCT", "ACCT_closeSession");
}

OstrelStatus ACCT_getJobLogLength(OstrelSessionHandle* acct, int32_t* length, void*)
{
    return osim::onSession(acct, "ACCT", "ACCT_getJobLogLength", [&](osim::SubSession& sub, osim::Call&) -> int {
        if (!length) {
            return OSTREL_E_ARGUMENT;
        }
        *length = int32_t(simfw::arrayMember(logOf(sub.server->read(kDoc)), "entries")->size());
        return 0;
    });
}

OstrelStatus ACCT_getFirstIndex(OstrelSessionHandle* acct, int64_t* first, void*)
{
    return osim::onSession(acct, "ACCT", "ACCT_getFirstIndex", [&](osim::SubSession& sub, osim::Call&) -> int {
        if (!first) {
            return OSTREL_E_ARGUMENT;
        }
        *first = logOf(sub.server->read(kDoc))->optValue<std::int64_t>("firstIndex", 1);
        return 0;
    });
}

OstrelStatus ACCT_getJobLogPortionEx(OstrelSessionHandle* acct, OstrelAttributes*** entries, int32_t* count,
                                     int64_t start, int32_t asked, void*)
{
    return osim::onSession(acct, "ACCT", "ACCT_getJobLogPortionEx",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        call.arg("start", std::int64_t(start)).arg("asked", std::int64_t(asked));
        if (!entries || !count || *count < 0 || asked < 0) {
            return OSTREL_E_ARGUMENT;
        }
        Json log = logOf(sub.server->read(kDoc));
        JsonArray all = simfw::arrayMember(log, "entries");
        const std::int64_t first = log->optValue<std::int64_t>("firstIndex", 1);
        const std::int64_t end = first + std::int64_t(all->size());
        if (start < first || start > end) {
            return OSTREL_E_ARGUMENT;
        }
        std::int64_t n = std::min<std::int64_t>({*count, asked, end - start});
        std::vector<JsonArray> out;
        for (std::int64_t i = 0; i < n; ++i) {
            out.push_back(all->getArray(unsigned(start - first + i)));
        }
        *entries = simfw::handOutArray(out, sub.server->encoding(), sub.server);
        *count = int32_t(n);
        call.arg("returned", n);
        return 0;
    });
}

OstrelStatus ACCT_getLatestLogEntryWithSelectedID(OstrelSessionHandle* acct, const char* id,
                                                  OstrelAttributes** entry, void*)
{
    return osim::onSession(acct, "ACCT", "ACCT_getLatestLogEntryWithSelectedID",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!entry) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string wanted = simfw::inText(enc, id);
        call.arg("id", wanted);
        JsonArray all = simfw::arrayMember(logOf(sub.server->read(kDoc)), "entries");
        for (std::size_t i = all->size(); i-- > 0;) {
            JsonArray e = all->getArray(unsigned(i));
            if (e && (wanted.empty() || simfw::attributeValue(e, "ID") == wanted)) {
                *entry = simfw::handOut(e, enc, sub.server);
                return 0;
            }
        }
        return OSTREL_E_NOT_FOUND;
    });
}

OstrelStatus ACCT_getEventsEx(OstrelSessionHandle* acct, OstrelAccountingEventCallback callback, void* user,
                              OstrelNotificationBlock* registration)
{
    return osim::registerEvents(acct, "ACCT", "ACCT_getEventsEx", callback != nullptr, registration,
                                [=](const std::shared_ptr<osim::Server>& server, const Json& event) {
        std::string job = server->outText(event->optValue<std::string>("job", ""));
        OstrelAccountingEvent record{event->optValue<int32_t>("type", 0), &job[0],
                                     event->optValue<std::int64_t>("index", 0)};
        callback(&record, user);
    });
}

// ---- Jobs ----

OstrelStatus JOBM_openSession(OstrelServerHandle* server, OstrelSessionHandle* jobm, void*)
{
    return osim::openSession(server, jobm, "JOBM", "JOBM_openSession");
}

OstrelStatus JOBM_closeSession(OstrelSessionHandle* jobm, void*)
{
    return osim::closeSession(jobm, "JOBM", "JOBM_closeSession");
}

OstrelStatus JOBM_getJobListWithAttributes(OstrelSessionHandle* jobm, int32_t filter, int32_t count, char** ids,
                                           OstrelAttributes*** lists, int32_t* jobCount, void*)
{
    return osim::onSession(jobm, "JOBM", "JOBM_getJobListWithAttributes",
                            [&](osim::SubSession& sub, osim::Call& call) {
        return listJobs(sub, call, filter, count, ids, nullptr, false, lists, jobCount);
    });
}

OstrelStatus JOBM_getJobListWithSelectedAttributes(OstrelSessionHandle* jobm, int32_t filter, int32_t count,
                                                   char** ids, const OstrelAttributes* selected,
                                                   OstrelAttributes*** lists, int32_t* jobCount, void*)
{
    return osim::onSession(jobm, "JOBM", "JOBM_getJobListWithSelectedAttributes",
                            [&](osim::SubSession& sub, osim::Call& call) {
        return listJobs(sub, call, filter, count, ids, selected, true, lists, jobCount);
    });
}

OstrelStatus JOBM_getJobAttributes(OstrelSessionHandle* jobm, const char* id, OstrelAttributes** attributes, void*)
{
    return osim::onSession(jobm, "JOBM", "JOBM_getJobAttributes",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!attributes || !id || !*id) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string wanted = simfw::inText(enc, id);
        call.arg("id", wanted);
        JsonArray jobs = simfw::arrayMember(sub.server->read(kDoc), "jobs");
        int at = findJob(jobs, wanted);
        if (at < 0) {
            return OSTREL_E_NOT_FOUND;
        }
        *attributes = simfw::handOut(simfw::arrayMember(jobs->getObject(unsigned(at)), "attributes"), enc, sub.server);
        return 0;
    });
}

OstrelStatus JOBM_getJobAttribute(OstrelSessionHandle* jobm, const char* id, const char* name, char** value, void*)
{
    return osim::onSession(jobm, "JOBM", "JOBM_getJobAttribute",
                            [&](osim::SubSession& sub, osim::Call& call) -> int {
        if (!value || !id || !*id || !name || !*name) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        const std::string wanted = simfw::inText(enc, id);
        const std::string attribute = simfw::inText(enc, name);
        call.arg("id", wanted).arg("name", attribute);
        JsonArray jobs = simfw::arrayMember(sub.server->read(kDoc), "jobs");
        int at = findJob(jobs, wanted);
        if (at < 0) {
            return OSTREL_E_NOT_FOUND;
        }
        JsonArray attrs = simfw::arrayMember(jobs->getObject(unsigned(at)), "attributes");
        for (std::size_t i = 0; i < attrs->size(); ++i) {
            Json a = attrs->getObject(unsigned(i));
            if (a && a->optValue<std::string>("name", "") == attribute) {
                *value = osim::allocText(simfw::outText(enc, a->optValue<std::string>("value", "")), sub.server);
                return 0;
            }
        }
        return OSTREL_E_NOT_FOUND;
    });
}

OstrelStatus JOBM_performAction(OstrelSessionHandle* jobm, const char* const* ids, int32_t count, int32_t action,
                                void*)
{
    return osim::onSession(jobm, "JOBM", "JOBM_performAction", [&](osim::SubSession& sub, osim::Call& call) -> int {
        call.arg("action", std::int64_t(action)).arg("count", std::int64_t(count));
        if (!ids || count < 1 || action != 1) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = sub.server->encoding();
        std::vector<std::string> wanted;
        for (int32_t i = 0; i < count; ++i) {
            if (!ids[i] || !*ids[i]) {
                return OSTREL_E_ARGUMENT;
            }
            wanted.push_back(simfw::inText(enc, ids[i]));
        }
        call.arg("first", wanted.front());
        int status = 0;
        // All or nothing: every job must be there and held before any is released.
        sub.server->update(kDoc, [&](Json& doc) {
            JsonArray jobs = simfw::arrayMember(doc, "jobs");
            std::vector<JsonArray> released;
            for (const auto& id : wanted) {
                int at = findJob(jobs, id);
                if (at < 0) {
                    status = OSTREL_E_NOT_FOUND;
                    return false;
                }
                JsonArray attrs = simfw::arrayMember(jobs->getObject(unsigned(at)), "attributes");
                if (simfw::attributeValue(attrs, "status") != "held") {
                    status = OSTREL_E_ARGUMENT;
                    return false;
                }
                released.push_back(attrs);
            }
            for (auto& attrs : released) {
                setAttribute(attrs, "status", "printed");
                account(doc, attrs);
            }
            return true;
        });
        return status;
    });
}

OstrelStatus JOBM_getEventsEx(OstrelSessionHandle* jobm, int32_t filter, OstrelJobEventCallback callback,
                              void* user, OstrelNotificationBlock* registration)
{
    return osim::registerEvents(jobm, "JOBM", "JOBM_getEventsEx", callback != nullptr && filter == 0, registration,
                                [=](const std::shared_ptr<osim::Server>& server, const Json& event) {
        std::string job = server->outText(event->optValue<std::string>("job", ""));
        const int32_t type = event->optValue<int32_t>("type", 1);
        auto changed = type == 3 ? changedOf(*server, event->getArray("changed")) : nullptr;
        OstrelJobEvent record{type, &job[0], event->optValue<int32_t>("bytes", 0),
                              event->optValue<int32_t>("page", 0), changed ? &changed->list : nullptr};
        callback(&record, user);
    });
}

// ---- Job download ----

OstrelStatus DL_openSession(OstrelServerHandle* server, const char* destination, const char* name,
                            const char* owner, OstrelSessionHandle* dl, void*)
{
    auto body = [&](const std::shared_ptr<osim::Server>& srv, osim::Call& call) -> int {
        if (!dl || !destination || !*destination) {
            return OSTREL_E_ARGUMENT;
        }
        const std::string enc = srv->encoding();
        auto job = std::make_shared<Download>();
        job->destination = simfw::inText(enc, destination);
        job->title = simfw::inText(enc, name);
        job->owner = simfw::inText(enc, owner);
        call.arg("destination", job->destination).arg("name", job->title);
        if (!printerExists(*srv, job->destination)) {
            return OSTREL_E_NOT_FOUND;
        }
        srv->update(kDoc, [&](Json& doc) {
            std::int64_t next = doc->optValue<std::int64_t>("nextJob", 1);
            job->id = std::to_string(next);
            doc->set("nextJob", next + 1);
            return true;
        });
        auto sub = osim::openSubSession(dl, server, "DL");
        if (!sub) {
            return OSTREL_E_HANDLE;
        }
        sub->state = job;
        call.arg("id", job->id);
        return 0;
    };
    return osim::onServer(server, "DL_openSession", body);
}

OstrelStatus DL_closeSession(OstrelSessionHandle* dl, void*)
{
    return osim::onSession(dl, "DL", "DL_closeSession", [&](osim::SubSession& sub, osim::Call& call) -> int {
        Download* job = downloadOf(sub);
        if (job && job->written) {
            call.arg("id", job->id).arg("bytes", std::int64_t(job->bytes.size()));
            submit(*sub.server, *job);
        }
        return osim::closeSubSession(dl, "DL") ? 0 : OSTREL_E_HANDLE;
    });
}

OstrelStatus DL_getJobID(OstrelSessionHandle* dl, char* buffer, void*)
{
    return osim::onSession(dl, "DL", "DL_getJobID", [&](osim::SubSession& sub, osim::Call&) -> int {
        if (!buffer || !downloadOf(sub)) {
            return OSTREL_E_ARGUMENT;
        }
        copyId(buffer, simfw::outText(sub.server->encoding(), downloadOf(sub)->id));
        return 0;
    });
}

OstrelStatus DL_writeBuffer(OstrelSessionHandle* dl, const void* buffer, int32_t bytes, void*)
{
    return osim::onSession(dl, "DL", "DL_writeBuffer", [&](osim::SubSession& sub, osim::Call& call) -> int {
        call.arg("bytes", std::int64_t(bytes));
        Download* job = downloadOf(sub);
        if (!job || bytes < 0 || (bytes > 0 && !buffer)) {
            return OSTREL_E_ARGUMENT;
        }
        job->bytes.append(static_cast<const char*>(buffer), std::size_t(bytes));
        job->written = true;
        return 0;
    });
}

OstrelStatus DL_writeFile(OstrelSessionHandle* dl, const char* path, void*)
{
    return osim::onSession(dl, "DL", "DL_writeFile", [&](osim::SubSession& sub, osim::Call& call) -> int {
        Download* job = downloadOf(sub);
        if (!job || !path || !*path) {
            return OSTREL_E_ARGUMENT;
        }
        call.arg("path", std::string(path));
        struct stat st {};
        std::ifstream in(path, std::ios::binary);
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !in) {
            return OSTREL_E_NOT_FOUND;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return OSTREL_E_FAIL;
        }
        job->bytes += bytes;
        job->written = true;
        return 0;
    });
}

} // extern "C"
