// Jobs and the accounting log on a simulated server: job lists, paging the
// log by position, held jobs, sending a stream as a job, and the translation
// of job texts.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <sstream>

using kvt_common::OstrelJob;
using kvt_common::OstrelSession;
using namespace session_test;

namespace {

// Marks every conversion, so a text converted twice shows it.
struct MarkingConverter : QORSTRINGCONVERT::UTF8Converter {
    std::string Convert(const std::string& text) override { return "<" + text + ">"; }
};

::Value json(const std::string& text)
{
    std::istringstream in(text);
    return ::Value::parse_json(in);
}

OstrelJob::ConverterPtr marking()
{
    return new MarkingConverter;
}

std::vector<std::string> ids(const OstrelJob::AccountingList& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.first);
    return out;
}

std::string value(const OstrelSession::OstrelAttrsPtr& tree, const std::string& name)
{
    auto it = tree->find(name);
    return it == tree->end() ? "(none)" : it->second.value;
}

// One sub-session of a family for the test's life.
struct Sub {
    Sub(OstrelServerHandle* s, bool jobs) : server(s), jobm(jobs)
    {
        ok = jobm ? OstrelJob::OpenJobSession(server, &handle) : OstrelSession::OpenAcctSession(server, &handle);
    }
    ~Sub() { jobm ? OstrelJob::CloseJobSession(server, &handle) : OstrelSession::CloseAcctSession(server, &handle); }
    OstrelServerHandle* server;
    bool jobm;
    bool ok = false;
    OstrelSessionHandle handle{};
};

} // namespace

TEST(OstrelJob, TranslationFollowsTheTableAndLevel)
{
    const OstrelSession::OstrelAttrs original = {
        {"notes1", {"a"}},   {"NOTES1", {"b"}}, {"mynotes", {"c"}}, {"ZuPCName", {"d"}},
        {"title", {"e", false, new OstrelSession::OstrelAttrs{{"title", {"nested"}}}}},
        {"pdl error", {"f"}}, {"other", {"g"}}, {"Notes2", {"h"}}};
    const std::vector<std::string> names = {"notes1", "NOTES1", "mynotes", "ZuPCName", "title", "pdl error", "other", "Notes2"};
    struct Case {
        int32_t level;
        std::vector<std::string> values; // in the order of names
    } cases[] = {
        // "notes1" passes its own row and the substring row; the substring test minds case.
        {2, {"<<a>>", "<b>", "<c>", "<d>", "<e>", "<f>", "g", "<h>"}},
        {-5, {"<<a>>", "<b>", "<c>", "<d>", "<e>", "<f>", "g", "<h>"}},
        {3, {"a", "b", "c", "<d>", "<e>", "f", "g", "h"}},
        {4, {"a", "b", "c", "d", "<e>", "f", "g", "h"}},
        {2147483647, {"a", "b", "c", "d", "<e>", "f", "g", "h"}},
    };
    for (const auto& c : cases) {
        OstrelSession::OstrelAttrs tree = original;
        tree["title"].nested = new OstrelSession::OstrelAttrs(*original.at("title").nested);
        OstrelJob::TranslateJobAttributes(c.level, marking(), &tree);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(c.values[i], tree[names[i]].value) << names[i] << " at level " << c.level;
        EXPECT_EQ("nested", tree["title"].nested->at("title").value) << "nested trees are not visited";
    }
    OstrelSession::OstrelAttrs untouched = original;
    OstrelJob::TranslateJobAttributes(2, nullptr, &untouched);
    EXPECT_TRUE(OstrelSession::CompareAttributes(original, untouched));
    OstrelJob::TranslateJobAttributes(2, marking(), nullptr);
}

TEST(OstrelJob, PrintJobIdAndPositionJSON)
{
    OstrelSession::OstrelAttrs ripped = {{"ID", {"12"}}, {"timestamp ripping", {"1765900000"}},
                                         {"PrintJobID", {"old", true}}};
    OstrelJob::AddPrintjobID("12", &ripped);
    EXPECT_EQ("12@1765900000", ripped["PrintJobID"].value);
    EXPECT_FALSE(ripped["PrintJobID"].locked);
    OstrelSession::OstrelAttrs plain = {{"ID", {"12"}}};
    OstrelJob::AddPrintjobID("12", &plain);
    EXPECT_EQ(1u, plain.size());

    OstrelJob::OstrelJoblogPosition position;
    position.index = 5000000000LL;
    position.counter = 3;
    position.id = "12@1765900000";
    const ::Value written = OstrelJob::ConvertJoblogPosToJSON(position);
    OstrelJob::OstrelJoblogPosition back;
    ASSERT_TRUE(OstrelJob::ConvertJoblogPosFromJSON(json(written.to_json()), &back));
    EXPECT_EQ(0, back.limit);
    EXPECT_EQ(5000000000LL, back.index);
    EXPECT_EQ(3, back.counter);
    EXPECT_EQ("12@1765900000", back.id);
    EXPECT_TRUE(OstrelJob::ConvertJoblogPosFromJSON(written, nullptr));

    // A missing member stops the read: those before it stay set.
    OstrelJob::OstrelJoblogPosition partial;
    EXPECT_FALSE(OstrelJob::ConvertJoblogPosFromJSON(json(R"({"limit": 2, "index": 7, "counter": 1})"), &partial));
    EXPECT_EQ(2, partial.limit);
    EXPECT_EQ(7, partial.index);
    EXPECT_EQ(1, partial.counter);
    for (const char* text : {"{}", "[1, 2]", "\"text\"", R"({"limit": 0})"})
        EXPECT_FALSE(OstrelJob::ConvertJoblogPosFromJSON(json(text), nullptr)) << text;
}

TEST(OstrelJob, JobListsHeldJobsAndStatus)
{
    Books books;
    const std::string address = seedServer("colour");
    auto session = connectTo(address);
    OstrelServerHandle* server = session->ServerHandle();
    {
        Sub jobm(server, true);
        ASSERT_TRUE(jobm.ok);
        OstrelJob::JobMap jobs;
        ASSERT_TRUE(OstrelJob::GetJobLogInformation(&jobm.handle, 10, &jobs));
        ASSERT_EQ((std::vector<std::string>{"1001", "1002", "1003"}), [&] {
            std::vector<std::string> keys;
            for (const auto& j : jobs)
                keys.push_back(j.first);
            return keys;
        }());
        EXPECT_EQ("Brochure.pdf", value(jobs["1001"], "title"));
        OstrelJob::JobMap two;
        ASSERT_TRUE(OstrelJob::GetJobLogInformation(&jobm.handle, 2, &two));
        EXPECT_EQ(2u, two.size());
        EXPECT_FALSE(OstrelJob::GetJobLogInformation(&jobm.handle, 0, nullptr));

        // Selected attributes name the jobs; each job's full list is read and translated.
        OstrelJob::JobMap selected;
        const OstrelSession::OstrelAttrs wanted = {{"title", {""}}, {"status", {""}}};
        ASSERT_TRUE(OstrelJob::GetJobLogInformationWithAttributes(&jobm.handle, 2, marking(), 10, wanted, &selected));
        ASSERT_EQ(3u, selected.size());
        EXPECT_EQ("<Flyer.pdf>", value(selected["1002"], "title"));
        EXPECT_EQ("<ben>", value(selected["1002"], "username"));
        EXPECT_EQ("printed", value(selected["1002"], "status"));
        EXPECT_EQ("Office_print", value(selected["1002"], "destination"));
        EXPECT_TRUE(OstrelJob::GetJobLogInformationWithAttributes(&jobm.handle, 2, nullptr, 1, wanted, nullptr));
    }

    std::string status;
    EXPECT_TRUE(OstrelJob::JobStatus(server, "1001", &status));
    EXPECT_EQ("held", status);
    EXPECT_TRUE(OstrelJob::ProcessHeldJob(server, "1001"));
    EXPECT_TRUE(OstrelJob::JobStatus(server, "1001", &status));
    EXPECT_EQ("printed", status);
    // Only a held job can be released; an unknown one has no status.
    EXPECT_FALSE(OstrelJob::ProcessHeldJob(server, "1001"));
    EXPECT_FALSE(OstrelJob::ProcessHeldJob(server, "4711"));
    EXPECT_FALSE(OstrelJob::JobStatus(server, "4711", nullptr));

    EXPECT_EQ(journal(address, "JOBM_openSession").size(), journal(address, "JOBM_closeSession").size());
    session = nullptr;
    books.expectBalanced();
}

TEST(OstrelJob, AccountingLogByPosition)
{
    Books books;
    const std::string address = seedServer("colour");
    auto session = connectTo(address);
    OstrelServerHandle* server = session->ServerHandle();
    // The log: 500 "900", 501 "901", 502 "1002"; releasing 1001 adds 503.
    ASSERT_TRUE(OstrelJob::ProcessHeldJob(server, "1001"));
    Sub acct(server, false);
    ASSERT_TRUE(acct.ok);
    typedef OstrelJob::OstrelJoblogPosition Pos;
    auto at = [](int64_t index, int32_t limit = 0) {
        Pos p;
        p.index = index;
        p.limit = limit;
        return p;
    };

    struct Case {
        const char* what;
        Pos position;
        int32_t count;
        bool ok;
        std::vector<std::string> ids;
        int64_t nextIndex, nextCounter;
    } cases[] = {
        {"from the first index", at(500), 2, true, {"900", "901"}, 502, 2},
        {"to the end", at(502), 10, true, {"1002", "1001"}, 504, 2},
        {"at the end", at(504), 3, true, {}, 504, 0},
        {"beyond the end", at(505), 3, false, {}, 0, 0},
        {"a limit", at(500, 1), 3, false, {}, 0, 0},
        {"no count", at(500), 0, false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        OstrelJob::AccountingList entries;
        Pos next;
        next.id = "unchanged";
        EXPECT_EQ(c.ok, OstrelJob::GetJobAccountingInformation(&acct.handle, 2, nullptr, c.position, c.count,
                                                                &entries, &next))
            << c.what;
        EXPECT_EQ(c.ids, ids(entries)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.nextIndex, next.index) << c.what;
            EXPECT_EQ(c.nextCounter, next.counter) << c.what;
            EXPECT_EQ(c.ids.empty() ? "" : c.ids.back() + "@" + value(entries.back().second, "timestamp ripping"),
                      next.id)
                << c.what;
        }
    }

    // The latest entries; more than the log holds gives the whole log.
    OstrelJob::AccountingList latest;
    Pos next, start;
    ASSERT_TRUE(OstrelJob::GetJobAccountingInformation(&acct.handle, 2, marking(), 2, &latest, &next, &start));
    EXPECT_EQ((std::vector<std::string>{"1002", "1001"}), ids(latest));
    EXPECT_EQ(502, start.index);
    EXPECT_EQ("<Flyer.pdf>", value(latest.front().second, "title"));
    EXPECT_EQ("1002@" + value(latest.front().second, "timestamp ripping"), value(latest.front().second, "PrintJobID"));
    OstrelJob::AccountingList all;
    ASSERT_TRUE(OstrelJob::GetJobAccountingInformation(&acct.handle, 2, nullptr, 10, &all, nullptr, &start));
    EXPECT_EQ((std::vector<std::string>{"900", "901", "1002", "1001"}), ids(all));
    EXPECT_EQ(500, start.index);

    // Backwards from a position, cut at the first index.
    struct Back {
        int64_t from;
        int32_t count;
        bool ok;
        std::vector<std::string> ids;
        int64_t startIndex;
    } backs[] = {
        {504, 3, true, {"901", "1002", "1001"}, 501},
        {501, 5, true, {"900"}, 500},
        {500, 2, false, {}, 0},
        {499, 2, false, {}, 0},
    };
    for (const auto& b : backs) {
        OstrelJob::AccountingList entries;
        Pos from;
        EXPECT_EQ(b.ok, OstrelJob::GetPrevJobAccountingInformation(&acct.handle, 2, nullptr, at(b.from), b.count,
                                                                    &entries, &from))
            << b.from;
        EXPECT_EQ(b.ids, ids(entries)) << b.from;
        if (b.ok) {
            EXPECT_EQ(b.startIndex, from.index) << b.from;
            EXPECT_EQ(static_cast<int64_t>(b.ids.size()), from.counter) << b.from;
        }
    }

    OstrelJob::AccountingList last;
    ASSERT_TRUE(OstrelJob::GetLastJobAccountingInformation(&acct.handle, 2, marking(), "1002", &last));
    ASSERT_EQ(1u, last.size());
    EXPECT_EQ("<Flyer.pdf>", value(last.front().second, "title"));
    EXPECT_FALSE(OstrelJob::GetLastJobAccountingInformation(&acct.handle, 2, nullptr, "4711", nullptr));
    books.expectBalanced();
}

TEST(OstrelJob, SendingAStreamAsAJob)
{
    Books books;
    const std::string address = seedServer("colour");
    auto session = connectTo(address);
    OstrelServerHandle* server = session->ServerHandle();

    // The read that reaches the end is sent as well, also when it read nothing.
    struct Case {
        std::size_t size;
        std::vector<int64_t> writes;
    } cases[] = {{0, {0}}, {262144, {262144, 0}}, {600000, {262144, 262144, 75712}}};
    for (const auto& c : cases) {
        const std::size_t before = journal(address, "DL_writeBuffer").size();
        std::istringstream in(std::string(c.size, 'x'));
        in.seekg(0, std::ios::end); // the copy starts from the beginning all the same
        OstrelSessionHandle dl{};
        ASSERT_TRUE(OstrelSession::OpenDLSession(server, "Office_print", "x.pdf", "anna", &dl));
        EXPECT_TRUE(OstrelJob::CopyJobStream(in, &dl)) << c.size;
        OstrelSession::CloseDLSession(server, &dl);
        const auto lines = journal(address, "DL_writeBuffer");
        std::vector<int64_t> writes;
        for (std::size_t i = before; i < lines.size(); ++i)
            writes.push_back(lines[i]->getObject("args")->getValue<int64_t>("bytes"));
        EXPECT_EQ(c.writes, writes) << c.size;
    }

    std::istringstream job("%PDF-1.4 held");
    std::string id;
    ASSERT_TRUE(OstrelJob::DownloadJob(server, job, "Held.pdf", "anna", "Proof_hold", &id));
    EXPECT_FALSE(id.empty());
    std::string status;
    EXPECT_TRUE(OstrelJob::JobStatus(server, id, &status));
    EXPECT_EQ("held", status);
    std::istringstream other("x");
    EXPECT_FALSE(OstrelJob::DownloadJob(server, other, "x", "y", "No_such_printer", nullptr));
    EXPECT_FALSE(OstrelJob::DownloadJob(server, other, "x", "y", "", nullptr));
    std::size_t opened = 0;
    for (const auto& line : journal(address, "DL_openSession"))
        opened += line->getValue<int>("status") == 0;
    EXPECT_EQ(opened, journal(address, "DL_closeSession").size());

    // Null handles: nothing is called.
    OstrelJob::OstrelJoblogPosition p;
    EXPECT_FALSE(OstrelJob::GetJobLogInformation(nullptr, 1, nullptr));
    EXPECT_FALSE(OstrelJob::GetJobLogInformationWithAttributes(nullptr, 1, nullptr, 1, {}, nullptr));
    EXPECT_FALSE(OstrelJob::GetLastJobAccountingInformation(nullptr, 1, nullptr, "1", nullptr));
    EXPECT_FALSE(OstrelJob::GetJobAccountingInformation(nullptr, 1, nullptr, p, 1, nullptr, nullptr));
    EXPECT_FALSE(OstrelJob::GetJobAccountingInformation(nullptr, 1, nullptr, 1, nullptr, nullptr, nullptr));
    EXPECT_FALSE(OstrelJob::GetPrevJobAccountingInformation(nullptr, 1, nullptr, p, 1, nullptr, nullptr));
    EXPECT_FALSE(OstrelJob::DownloadJob(nullptr, other, "x", "y", "Proof_hold", nullptr));
    EXPECT_FALSE(OstrelJob::CopyJobStream(other, nullptr));
    EXPECT_FALSE(OstrelJob::ProcessHeldJob(nullptr, "1"));
    EXPECT_FALSE(OstrelJob::JobStatus(nullptr, "1", nullptr));
    session = nullptr;
    books.expectBalanced();
}
