// Jobs, the accounting log and sending a stream as a job.
#include "sync/session/OstrelSession.h"

#include "platform/tavik/TavikJobs.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/String.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kvt_common {

namespace {

typedef bool (*NameTest)(const std::string& attribute, const std::string& row);

bool CompareUseCase(const std::string& attribute, const std::string& row)
{
    return attribute == row;
}
bool CompareNoCase(const std::string& attribute, const std::string& row)
{
    return Poco::icompare(attribute, row) == 0;
}
bool CompareSubstring(const std::string& attribute, const std::string& row)
{
    return attribute.find(row) != std::string::npos;
}

struct TranslationRow {
    const char* name;
    int32_t level;
    NameTest test;
};

const std::vector<TranslationRow>& translationTable()
{
    static const int32_t all = 2147483647;
    static const std::vector<TranslationRow> rows = {
        {"snmp_system_name", all, CompareUseCase}, {"title", all, CompareUseCase},
        {"username", all, CompareUseCase},         {"media type", all, CompareUseCase},
        {"pdl error", 2, CompareUseCase},          {"instructions", 2, CompareUseCase},
        {"notes1", 2, CompareNoCase},              {"notes2", 2, CompareNoCase},
        {"notes", 2, CompareSubstring},            {"ZuPCName", 3, CompareUseCase}};
    return rows;
}

// Room for count job ids: slot i at byte OSTREL_JOB_ID_SIZE * i of one buffer.
struct JobSlots {
    explicit JobSlots(int32_t count)
    {
        if (count <= 0)
            return;
        buffer.assign(static_cast<std::size_t>(count) * OSTREL_JOB_ID_SIZE, '\0');
        for (int32_t i = 0; i < count; ++i)
            pointers.push_back(&buffer[static_cast<std::size_t>(i) * OSTREL_JOB_ID_SIZE]);
    }
    char** slots() { return pointers.empty() ? nullptr : pointers.data(); }
    std::string id(int32_t i) const
    {
        const char* slot = &buffer[static_cast<std::size_t>(i) * OSTREL_JOB_ID_SIZE];
        return std::string(slot, strnlen(slot, OSTREL_JOB_ID_SIZE));
    }
    std::vector<char> buffer;
    std::vector<char*> pointers;
};

void releaseLists(OstrelAttributes** lists, int32_t count)
{
    if (!lists)
        return;
    for (int32_t i = 0; i < count; ++i) {
        if (lists[i])
            freeOstrelAttributes(lists[i]);
    }
    ostrel_free(lists);
}

// The value of the last attribute of that name in a framework list.
std::string listValue(const OstrelAttributes* list, const char* name)
{
    std::string value;
    for (int32_t i = 0; list && list->names && i < list->count; ++i) {
        if (list->names[i] && std::strcmp(list->names[i], name) == 0)
            value = list->values && list->values[i] ? list->values[i] : "";
    }
    return value;
}

struct LogExtent {
    int32_t length = 0;
    int64_t first = 0;
};

bool readExtent(OstrelSessionHandle* acct, LogExtent& extent)
{
    return ACCT_getJobLogLength(acct, &extent.length, nullptr) == 0 &&
           ACCT_getFirstIndex(acct, &extent.first, nullptr) == 0 && extent.length != 0;
}

} // namespace

void OstrelJob::TranslateJobAttributes(int32_t level, ConverterPtr converter, OstrelSession::OstrelAttrs* tree)
{
    if (!tree || !converter)
        return;
    for (auto& entry : *tree) {
        for (const auto& row : translationTable()) {
            if (row.level >= level && row.test(entry.first, row.name))
                entry.second.value = converter->Convert(entry.second.value);
        }
    }
}

void OstrelJob::AddPrintjobID(const std::string& jobId, OstrelSession::OstrelAttrs* tree)
{
    if (!tree)
        return;
    auto it = tree->find("timestamp ripping");
    if (it == tree->end())
        return;
    (*tree)["PrintJobID"] = OstrelSession::OstrelAttr(jobId + "@" + it->second.value);
}

::Value OstrelJob::ConvertJoblogPosToJSON(const OstrelJoblogPosition& position)
{
    std::map<std::string, ::Value> object;
    object["limit"] = ::Value(Dynamic::Any(static_cast<int>(position.limit)));
    object["index"] = ::Value(Dynamic::Any(static_cast<long long>(position.index)));
    object["counter"] = ::Value(Dynamic::Any(static_cast<long long>(position.counter)));
    object["id"] = ::Value(Dynamic::Any(position.id));
    return ::Value(object);
}

bool OstrelJob::ConvertJoblogPosFromJSON(const ::Value& json, OstrelJoblogPosition* position)
{
    OstrelJoblogPosition local;
    OstrelJoblogPosition& out = position ? *position : local;
    std::map<std::string, ::Value> object;
    try {
        object = json.to_h();
    } catch (...) {
        return false;
    }
    if (object.empty())
        return false;
    auto member = [&](const char* name, ::Value& value) {
        auto it = object.find(name);
        if (it == object.end())
            return false;
        value = it->second;
        return true;
    };
    ::Value value;
    if (!member("limit", value))
        return false;
    out.limit = value.to_i();
    if (!member("index", value))
        return false;
    out.index = value.to_l();
    if (!member("counter", value))
        return false;
    out.counter = value.to_l();
    if (!member("id", value))
        return false;
    out.id = value.to_s();
    return true;
}

bool OstrelJob::GetJobLogInformation(OstrelSessionHandle* jobm, int32_t count, JobMap* jobs)
{
    if (!jobm)
        return false;
    JobMap local;
    JobMap& out = jobs ? *jobs : local;
    JobSlots slots(count);
    OstrelAttributes** lists = nullptr;
    int32_t jobCount = 0;
    const OstrelStatus status =
        JOBM_getJobListWithAttributes(jobm, 0, count, slots.slots(), &lists, &jobCount, nullptr);
    const bool ok = status == 0 && jobCount != 0;
    for (int32_t i = 0; ok && lists && i < jobCount; ++i) {
        const std::string id = listValue(lists[i], "ID");
        if (!id.empty())
            out[id] = OstrelSession::ConvertAttributes(lists[i]);
    }
    releaseLists(lists, status == 0 ? jobCount : 0);
    return ok;
}

bool OstrelJob::GetJobLogInformationWithAttributes(OstrelSessionHandle* jobm, int32_t level, ConverterPtr converter,
                                                   int32_t count, const OstrelSession::OstrelAttrs& selected,
                                                   JobMap* jobs)
{
    if (!jobm)
        return false;
    JobMap local;
    JobMap& out = jobs ? *jobs : local;
    JobSlots slots(count);
    OstrelAttributes* selectedList = OstrelSession::ConvertAttributes(selected);
    OstrelAttributes** lists = nullptr;
    int32_t jobCount = 0;
    const OstrelStatus status = JOBM_getJobListWithSelectedAttributes(jobm, 0, count, slots.slots(), selectedList,
                                                                      &lists, &jobCount, nullptr);
    const bool ok = status == 0 && jobCount != 0;
    OstrelAttributes* attributes = nullptr;
    for (int32_t i = 0; ok && i < jobCount && i < count; ++i) {
        const std::string id = slots.id(i);
        if (id.empty())
            continue;
        if (attributes) {
            freeOstrelAttributes(attributes);
            attributes = nullptr;
        }
        if (JOBM_getJobAttributes(jobm, id.c_str(), &attributes, nullptr) != 0)
            continue;
        OstrelSession::OstrelAttrsPtr tree = OstrelSession::ConvertAttributes(attributes);
        if (!tree)
            continue;
        if (converter)
            TranslateJobAttributes(level, converter, tree.get());
        out[id] = tree;
    }
    if (attributes)
        freeOstrelAttributes(attributes);
    releaseLists(lists, status == 0 ? jobCount : 0);
    OstrelSession::DeleteAttributes(selectedList);
    return ok;
}

bool OstrelJob::GetLastJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                                const std::string& id, AccountingList* entries)
{
    if (!acct)
        return false;
    OstrelAttributes* entry = nullptr;
    if (ACCT_getLatestLogEntryWithSelectedID(acct, id.c_str(), &entry, nullptr) != 0 || !entry)
        return false;
    OstrelSession::OstrelAttrsPtr tree = entry->count != 0 ? OstrelSession::ConvertAttributes(entry) : nullptr;
    freeOstrelAttributes(entry);
    if (!tree)
        return false;
    if (converter)
        TranslateJobAttributes(level, converter, tree.get());
    if (entries)
        entries->emplace_back(id, tree);
    return true;
}

bool OstrelJob::GetJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                            const OstrelJoblogPosition& position, int32_t count,
                                            AccountingList* entries, OstrelJoblogPosition* next)
{
    if (!acct || count <= 0)
        return false;
    LogExtent extent;
    if (!readExtent(acct, extent) || position.limit != 0)
        return false;
    OstrelJoblogPosition localNext;
    OstrelJoblogPosition& after = next ? *next : localNext;
    const uint64_t end = static_cast<uint64_t>(extent.first + extent.length);
    const uint64_t start = static_cast<uint64_t>(position.index);
    if (start > end)
        return false;
    if (start == end) {
        after = OstrelJoblogPosition();
        after.index = position.index;
        return true;
    }
    const int32_t asked = std::min(count, extent.length);
    OstrelAttributes** lists = nullptr;
    int32_t returned = count;
    if (ACCT_getJobLogPortionEx(acct, &lists, &returned, position.index, asked, nullptr) != 0)
        return false;
    std::string lastPrintJobId;
    for (int32_t i = 0; lists && i < returned; ++i) {
        OstrelSession::OstrelAttrsPtr tree = OstrelSession::ConvertAttributes(lists[i]);
        if (!tree)
            continue;
        std::string jobId;
        auto id = tree->find("ID");
        if (id != tree->end()) {
            jobId = id->second.value;
            AddPrintjobID(jobId, tree.get());
        }
        auto printJob = tree->find("PrintJobID");
        if (printJob != tree->end())
            lastPrintJobId = printJob->second.value;
        if (jobId.empty() || lastPrintJobId.empty())
            continue;
        if (converter)
            TranslateJobAttributes(level, converter, tree.get());
        if (entries)
            entries->emplace_back(jobId, tree);
    }
    releaseLists(lists, returned);
    after = OstrelJoblogPosition();
    after.index = position.index + returned;
    after.counter = returned;
    after.id = lastPrintJobId;
    return true;
}

bool OstrelJob::GetJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                            int32_t count, AccountingList* entries, OstrelJoblogPosition* next,
                                            OstrelJoblogPosition* start)
{
    if (!acct)
        return false;
    LogExtent extent;
    if (!readExtent(acct, extent))
        return false;
    OstrelJoblogPosition localStart;
    OstrelJoblogPosition& from = start ? *start : localStart;
    from = OstrelJoblogPosition();
    from.index = count < extent.length ? extent.first + extent.length - count : extent.first;
    return GetJobAccountingInformation(acct, level, converter, from, count, entries, next);
}

bool OstrelJob::GetPrevJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                                const OstrelJoblogPosition& position, int32_t count,
                                                AccountingList* entries, OstrelJoblogPosition* start)
{
    if (!acct)
        return false;
    LogExtent extent;
    if (!readExtent(acct, extent) || position.index < extent.first)
        return false;
    const int64_t before = position.index - extent.first;
    const int32_t cut = static_cast<int32_t>(std::min<int64_t>(std::max<int32_t>(count, 0), before));
    OstrelJoblogPosition localStart;
    OstrelJoblogPosition& from = start ? *start : localStart;
    from = OstrelJoblogPosition();
    from.index = cut == 0 ? 0 : position.index - cut;
    OstrelJoblogPosition next;
    if (!GetJobAccountingInformation(acct, level, converter, from, cut, entries, &next))
        return false;
    from.counter = next.counter;
    return true;
}

bool OstrelJob::CopyJobStream(std::istream& in, OstrelSessionHandle* dl)
{
    if (!dl)
        return false;
    in.clear();
    in.seekg(0);
    if (in.fail() || in.bad())
        return false;
    std::vector<char> buffer(262144);
    while (!in.eof()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.bad())
            return false;
        // The read that reaches the end is sent too, also when it read nothing.
        if (DL_writeBuffer(dl, buffer.data(), static_cast<int32_t>(in.gcount()), nullptr) != 0)
            return false;
    }
    return true;
}

bool OstrelJob::DownloadJob(OstrelServerHandle* server, std::istream& in, const std::string& name,
                            const std::string& third, const std::string& destination, std::string* jobId)
{
    if (!server || destination.empty())
        return false;
    OstrelSessionHandle dl{};
    if (DL_openSession(server, destination.c_str(), name.c_str(), third.c_str(), &dl, nullptr) != 0)
        return false;
    char id[OSTREL_JOB_ID_SIZE + 1] = {};
    bool ok = DL_getJobID(&dl, id, nullptr) == 0 && CopyJobStream(in, &dl);
    // Closing sends the job: a refused close is a job that never arrived.
    if (DL_closeSession(&dl, nullptr) != 0)
        ok = false;
    if (ok && jobId)
        *jobId = std::string(id, strnlen(id, OSTREL_JOB_ID_SIZE));
    return ok;
}

bool OstrelJob::ProcessHeldJob(OstrelServerHandle* server, const std::string& jobId)
{
    if (!server)
        return false;
    OstrelSessionHandle jobm{};
    if (JOBM_openSession(server, &jobm, nullptr) != 0)
        return false;
    const char* ids[] = {jobId.c_str()};
    const bool ok = JOBM_performAction(&jobm, ids, 1, 1, nullptr) == 0;
    JOBM_closeSession(&jobm, nullptr);
    return ok;
}

bool OstrelJob::JobStatus(OstrelServerHandle* server, const std::string& jobId, std::string* status)
{
    if (!server)
        return false;
    OstrelSessionHandle jobm{};
    if (JOBM_openSession(server, &jobm, nullptr) != 0)
        return false;
    char* value = nullptr;
    const bool ok = JOBM_getJobAttribute(&jobm, jobId.c_str(), "status", &value, nullptr) == 0 && value;
    if (ok && status)
        *status = value;
    if (value)
        ostrel_free(value);
    JOBM_closeSession(&jobm, nullptr);
    return ok;
}

} // namespace kvt_common
