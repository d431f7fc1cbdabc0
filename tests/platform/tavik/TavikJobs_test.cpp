// Jobs, the accounting log, job download and job/accounting events of the Tavik stand-in.
#include "platform/tavik/TavikJobs.h"
#include "platform/tavik/TavikMemory.h"
#include "tests/platform/tavik/SimTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace {

using kvt_test::SimTestServer;
using Clock = std::chrono::steady_clock;

void releaseLists(OstrelAttributes** lists, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        freeOstrelAttributes(lists[i]);
    }
    ostrel_free(lists);
}

class TavikJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(JOBM_openSession(sim.handle(), &jobm, nullptr), 0);
        ASSERT_EQ(ACCT_openSession(sim.handle(), &acct, nullptr), 0);
    }
    void TearDown() override
    {
        JOBM_closeSession(&jobm, nullptr);
        ACCT_closeSession(&acct, nullptr);
        books.expectBalanced();
    }

    // Job id -> attributes, as the program reads the list (64-byte slots).
    std::map<std::string, std::map<std::string, std::string>> jobs(int32_t count = 10)
    {
        std::vector<char> buffer(std::size_t(count) * OSTREL_JOB_ID_SIZE, 'x');
        std::vector<char*> slots;
        for (int32_t i = 0; i < count; ++i) {
            slots.push_back(&buffer[std::size_t(i) * OSTREL_JOB_ID_SIZE]);
        }
        OstrelAttributes** lists = nullptr;
        int32_t n = 0;
        EXPECT_EQ(JOBM_getJobListWithAttributes(&jobm, 0, count, slots.data(), &lists, &n, nullptr), 0);
        std::map<std::string, std::map<std::string, std::string>> out;
        for (int32_t i = 0; i < n; ++i) {
            out[slots[std::size_t(i)]] = kvt_test::attributeMap(lists[i]);
        }
        releaseLists(lists, n);
        return out;
    }

    // The "ID"s of the accounting entries from start on.
    std::vector<std::string> portion(int64_t start, int32_t room, int32_t asked, OstrelStatus expect = 0)
    {
        OstrelAttributes** entries = nullptr;
        int32_t count = room;
        EXPECT_EQ(ACCT_getJobLogPortionEx(&acct, &entries, &count, start, asked, nullptr), expect);
        std::vector<std::string> ids;
        for (int32_t i = 0; expect == 0 && i < count; ++i) {
            ids.push_back(kvt_test::attributeMap(entries[i])["ID"]);
        }
        if (expect == 0) {
            releaseLists(entries, count);
        }
        return ids;
    }

    SimTestServer sim;
    OstrelSessionHandle jobm{};
    OstrelSessionHandle acct{};
    kvt_test::AllocationBooks books;
};

TEST_F(TavikJobs, JobListsFillTheSlotsAndSelectAttributes)
{
    auto all = jobs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all["1001"]["status"], "held");
    EXPECT_EQ(all["1001"]["ID"], "1001");
    EXPECT_EQ(jobs(2).size(), 2u); // the count limits the list
    EXPECT_EQ(jobs(0).size(), 0u);

    char slot[OSTREL_JOB_ID_SIZE];
    char* slots[] = {slot};
    char name[] = "status";
    char* names[] = {name};
    char* values[] = {name};
    OstrelAttributes selected{names, values, nullptr, nullptr, 1};
    OstrelAttributes** lists = nullptr;
    int32_t n = 0;
    ASSERT_EQ(JOBM_getJobListWithSelectedAttributes(&jobm, 0, 1, slots, &selected, &lists, &n, nullptr), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(kvt_test::attributeMap(lists[0]), (std::map<std::string, std::string>{{"status", "held"}}));
    releaseLists(lists, n);

    char* value = nullptr;
    ASSERT_EQ(JOBM_getJobAttribute(&jobm, "1002", "title", &value, nullptr), 0);
    EXPECT_STREQ(value, "Flyer.pdf");
    ostrel_free(value);
    EXPECT_EQ(JOBM_getJobAttribute(&jobm, "1002", "nonesuch", &value, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(JOBM_getJobAttribute(&jobm, "9999", "title", &value, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(JOBM_getJobListWithAttributes(&jobm, 0, 1, nullptr, &lists, &n, nullptr), OSTREL_E_ARGUMENT);
}

TEST_F(TavikJobs, AccountingLogIsReadByPosition)
{
    int32_t length = 0;
    int64_t first = 0;
    ASSERT_EQ(ACCT_getJobLogLength(&acct, &length, nullptr), 0);
    ASSERT_EQ(ACCT_getFirstIndex(&acct, &first, nullptr), 0);
    ASSERT_EQ(length, 3);
    ASSERT_EQ(first, 500);

    EXPECT_EQ(portion(first, 10, 10), (std::vector<std::string>{"900", "901", "1002"}));
    EXPECT_EQ(portion(first + 1, 10, 1), (std::vector<std::string>{"901"}));
    EXPECT_EQ(portion(first, 2, 10), (std::vector<std::string>{"900", "901"})); // the room limits
    EXPECT_TRUE(portion(first + length, 10, 10).empty());                     // at the end: nothing
    portion(first + length + 1, 10, 10, OSTREL_E_ARGUMENT);
    portion(first - 1, 10, 10, OSTREL_E_ARGUMENT);

    OstrelAttributes* entry = nullptr;
    ASSERT_EQ(ACCT_getLatestLogEntryWithSelectedID(&acct, "901", &entry, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(entry)["title"], "Earlier job 2");
    freeOstrelAttributes(entry);
    ASSERT_EQ(ACCT_getLatestLogEntryWithSelectedID(&acct, "", &entry, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(entry)["ID"], "1002");
    freeOstrelAttributes(entry);
    EXPECT_EQ(ACCT_getLatestLogEntryWithSelectedID(&acct, "1001", &entry, nullptr), OSTREL_E_NOT_FOUND);
}

TEST_F(TavikJobs, ReleasingAHeldJobPrintsItOnce)
{
    const char* ids[] = {"1001"};
    ASSERT_EQ(JOBM_performAction(&jobm, ids, 1, 1, nullptr), 0);
    EXPECT_EQ(jobs()["1001"]["status"], "printed");
    OstrelAttributes* entry = nullptr;
    ASSERT_EQ(ACCT_getLatestLogEntryWithSelectedID(&acct, "1001", &entry, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(entry)["status"], "completed");
    freeOstrelAttributes(entry);

    const char* both[] = {"1003", "1001"};
    const char* unknown[] = {"9999"};
    EXPECT_EQ(JOBM_performAction(&jobm, ids, 1, 1, nullptr), OSTREL_E_ARGUMENT);     // not held any more
    EXPECT_EQ(JOBM_performAction(&jobm, both, 2, 1, nullptr), OSTREL_E_ARGUMENT);    // 1003 is printing
    EXPECT_EQ(JOBM_performAction(&jobm, unknown, 1, 1, nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(JOBM_performAction(&jobm, ids, 1, 7, nullptr), OSTREL_E_ARGUMENT);      // unknown action
    int32_t length = 0;
    ACCT_getJobLogLength(&acct, &length, nullptr);
    EXPECT_EQ(length, 4);
}

TEST_F(TavikJobs, DownloadedJobsReachTheServerForOtherProcesses)
{
    kvt_test::TempDir dir;
    const std::string path = dir.path() + "/tail.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out << "tail";
    }
    // A child sends two jobs; the parent finds them.
    int rc = kvt_test::inOtherProcess(sim, [&](OstrelServerHandle* h) {
        for (const char* destination : {"Proof_hold", "Office_print"}) {
            OstrelSessionHandle dl{};
            int status = DL_openSession(h, destination, "Report.pdf", "gina", &dl, nullptr);
            char id[OSTREL_JOB_ID_SIZE] = {};
            status = status ? status : DL_getJobID(&dl, id, nullptr);
            status = status ? status : DL_writeBuffer(&dl, "head-", 5, nullptr);
            status = status ? status : DL_writeBuffer(&dl, nullptr, 0, nullptr);
            status = status ? status : DL_writeFile(&dl, path.c_str(), nullptr);
            status = status ? status : DL_closeSession(&dl, nullptr);
            if (status || std::string(id).empty()) {
                return status ? status : 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto all = jobs();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all["1004"]["status"], "held");
    EXPECT_EQ(all["1004"]["size"], "9");
    EXPECT_EQ(all["1004"]["username"], "gina");
    EXPECT_EQ(all["1005"]["status"], "printed");
    std::string bytes;
    ASSERT_TRUE(sim.server().readBytes("jobdata/1004", bytes));
    EXPECT_EQ(bytes, "head-tail");
    OstrelAttributes* entry = nullptr;
    ASSERT_EQ(ACCT_getLatestLogEntryWithSelectedID(&acct, "", &entry, nullptr), 0);
    EXPECT_EQ(kvt_test::attributeMap(entry)["ID"], "1005");
    freeOstrelAttributes(entry);

    OstrelSessionHandle dl{};
    EXPECT_EQ(DL_openSession(sim.handle(), "Nonesuch", "x", "", &dl, nullptr), OSTREL_E_NOT_FOUND);
    ASSERT_EQ(DL_openSession(sim.handle(), "Office_print", "x", "", &dl, nullptr), 0);
    EXPECT_EQ(DL_writeFile(&dl, "/nonexistent/file", nullptr), OSTREL_E_NOT_FOUND);
    EXPECT_EQ(DL_writeFile(&dl, "/tmp", nullptr), OSTREL_E_NOT_FOUND); // a folder is no job
    EXPECT_EQ(DL_writeBuffer(&dl, nullptr, 3, nullptr), OSTREL_E_ARGUMENT);
    ASSERT_EQ(DL_closeSession(&dl, nullptr), 0);
    EXPECT_EQ(jobs().size(), 5u); // nothing written, nothing sent
}

// Job and accounting events: the records the program reads, on the framework's
// thread, at the scheduled offsets, never after cancellation.
struct Received {
    std::mutex mutex;
    std::vector<double> at;
    std::vector<std::string> what;
    std::atomic<int> calls{0};
    std::atomic<bool> onCaller{false};
    std::thread::id caller = std::this_thread::get_id();
    Clock::time_point start = Clock::now();

    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mutex);
        at.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        what.push_back(text);
        if (std::this_thread::get_id() == caller) {
            onCaller = true;
        }
        ++calls;
    }
};

void onJob(OstrelJobEvent* e, void* user)
{
    std::string text = std::to_string(e->type) + " " + (e->job ? e->job : "-") + " " + std::to_string(e->bytes) +
                       " " + std::to_string(e->page);
    for (int32_t i = 0; e->changed && i < e->changed->count; ++i) {
        text += std::string(" ") + e->changed->names[i] + "=" + e->changed->values[i];
    }
    static_cast<Received*>(user)->add(text);
}

void onAccounting(OstrelAccountingEvent* e, void* user)
{
    static_cast<Received*>(user)->add(std::to_string(e->type) + " " + e->job + " " + std::to_string(e->index));
}

TEST_F(TavikJobs, EventsFollowTheScheduleOnAnotherThread)
{
    sim.server().write("events.json", osim::parse(R"({
        "JOBM": [{"after": 0.3, "event": {"type": 1, "job": "1001", "page": 3}},
                 {"after": 0.6, "event": {"type": 3, "job": "1001",
                                          "changed": [{"name": "status", "value": "printing"},
                                                      {"name": "is printing", "value": "yes"}]}}],
        "ACCT": [{"after": 0.45, "event": {"type": 0, "job": "1002", "index": 502}}]})"));
    Received jobEvents, acctEvents;
    OstrelNotificationBlock jobBlock{}, acctBlock{};
    ASSERT_EQ(JOBM_getEventsEx(&jobm, 0, onJob, &jobEvents, &jobBlock), 0);
    ASSERT_EQ(ACCT_getEventsEx(&acct, onAccounting, &acctEvents, &acctBlock), 0);
    ASSERT_TRUE(kvt_test::waitUntil([&] { return jobEvents.calls == 2 && acctEvents.calls == 1; },
                                    std::chrono::seconds(5)));
    EXPECT_FALSE(jobEvents.onCaller);
    EXPECT_FALSE(acctEvents.onCaller);
    EXPECT_EQ(jobEvents.what,
              (std::vector<std::string>{"1 1001 0 3", "3 1001 0 0 status=printing is printing=yes"}));
    EXPECT_EQ(acctEvents.what, (std::vector<std::string>{"0 1002 502"}));
    // Never before the offset (the clock started before registering), and not much later.
    const std::vector<std::pair<double, double>> times{
        {jobEvents.at[0], 0.3}, {jobEvents.at[1], 0.6}, {acctEvents.at[0], 0.45}};
    for (const auto& t : times) {
        EXPECT_GE(t.first, t.second - 0.01);
        EXPECT_LT(t.first, t.second + 1.0);
    }
    EXPECT_EQ(NB_cancel_block_destroy(&jobBlock), 0);
    EXPECT_EQ(NB_cancel_block_destroy(&acctBlock), 0);
}

TEST_F(TavikJobs, NoEventAfterCancellation)
{
    sim.server().write("events.json",
                       osim::parse(R"({"JOBM": [{"every": 0.01, "for": 30, "event": {"type": 5, "job": "1003"}}]})"));
    Received received;
    OstrelNotificationBlock block{};
    ASSERT_EQ(JOBM_getEventsEx(&jobm, 0, onJob, &received, &block), 0);
    ASSERT_TRUE(kvt_test::waitUntil([&] { return received.calls >= 3; }, std::chrono::seconds(5)));
    ASSERT_EQ(NB_cancel_block_destroy(&block), 0);
    const int atCancel = received.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received.calls, atCancel);
    EXPECT_EQ(JOBM_getEventsEx(&jobm, 1, onJob, &received, &block), OSTREL_E_ARGUMENT); // unknown filter
}

} // namespace
