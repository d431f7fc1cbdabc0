// The apply driver against seeded simulated servers: packages it cannot read,
// the summary manifest, the saved sync session it records and the resume of
// an apply cut short. (Applies that wait for an idle server are run end to end.)
#include "sync/SaveSyncState.h"
#include "sync/VelmarPluginDB.h"
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"
#include "sync/engine/PackageCheck.h"
#include "sync/engine/VelmarSync.h"
#include "tests/support/CaptureChannel.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipBytes.h"
#include "tests/sync/engine/ApplyTestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

using apply_test::ApplyRun;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string at(const CVelmarSync::ReckoningMap& r, const std::string& path)
{
    auto it = r.find(path);
    return it == r.end() ? "<none>" : it->second;
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries)
{
    return kvt_test::MakeZip(entries);
}

// Lines of the server's journal: every framework call it saw.
std::size_t journalLines(const std::string& address)
{
    std::ifstream in(session_test::server(address).path("journal.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

Poco::JSON::Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A manifest whose only section is the job-defaults one (a row that always succeeds).
const char* const kJobOnly =
    R"({"DESC":"full manifest","RSCS":{"jobproperties":{"RSCS":{"copies":{"DATA":"1"}}},)"
    R"("velmarinfo":{"RSCS":{"name":{"DATA":"A"}}}}})";

Poco::JSON::Object::Ptr node(Poco::JSON::Object::Ptr n, const std::vector<std::string>& path)
{
    for (const auto& p : path) {
        if (!n || !n->has("RSCS"))
            return nullptr;
        n = n->getObject("RSCS")->getObject(p);
    }
    return n;
}

struct Driver : ApplyRun {
    bool apply(const std::string& bytes, Poco::Dynamic::Var* result, const CVelmarSync::TextMap& selection = {})
    {
        std::stringstream in(bytes);
        status.lines.clear();
        reckoning.clear();
        return engine.ApplyPackage(&status, "debugging", session, "V9", features, in, selection, reckoning, result);
    }
};

TEST(ApplyDriver, PackagesThatCannotBeReadAreReportedAndLeaveTheServerAlone)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string root;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"not a zip", std::string("this is no zip archive, only text\n"), "failed:unable to unzip sync package",
         {"unable to unzip sync package"}},
        {"empty file", std::string(), "failed:unable to unzip sync package", {"unable to unzip sync package"}},
        {"damaged header", std::string("PK\x03\x04") + std::string(100, '\xff'),
         "failed:unable to unzip sync package", {"unable to unzip sync package"}},
        {"cut short", zipOf({{"manifest", std::string(3000, 'x')}}).substr(0, 40),
         "failed:unable to unzip sync package", {"unable to unzip sync package"}},
        {"no manifest", zipOf({{"presets/a", "x"}}), "failed:Unable to extract manifest!",
         {"Unable to extract manifest!", "malformed manifest"}},
        {"manifest no JSON", zipOf({{"manifest", "{not json"}}), "failed:malformed manifest",
         {"malformed manifest"}},
        {"manifest an array", zipOf({{"manifest", "[1,2]"}}), "failed:malformed manifest", {"malformed manifest"}},
    };
    Driver d;
    session_test::Books books;
    const std::size_t before = journalLines(d.addressB);
    for (const Case& c : cases) {
        Poco::Dynamic::Var result;
        EXPECT_FALSE(d.apply(c.bytes, &result)) << c.name;
        EXPECT_TRUE(result.isEmpty()) << c.name;
        EXPECT_EQ(at(d.reckoning, "/"), c.root) << c.name;
        EXPECT_EQ(d.reckoning.size(), 1u) << c.name;
        EXPECT_EQ(d.status.lines.front(), "debugging|Configuration size: " + std::to_string(c.bytes.size()) + "|")
            << c.name;
        for (const auto& line : c.lines)
            EXPECT_THAT(d.status.lines, Contains(HasSubstr(line + " (/)"))) << c.name;
    }
    // A refused package leaves a hex dump of its first bytes in the log.
    Poco::AutoPtr<kvt_test::CaptureChannel> capture(new kvt_test::CaptureChannel);
    Poco::Logger::root().setChannel(capture);
    d.apply(std::string("this is no zip archive") + std::string(1000, 'z'), nullptr);
    Poco::Logger::root().setChannel(nullptr);
    bool dumped = false;
    for (const auto& m : capture->messages) {
        if (m.getText().rfind("unable to unzip sync package", 0) == 0 && m.getPriority() == Poco::Message::PRIO_ERROR) {
            dumped = true;
            EXPECT_THAT(m.getText(), HasSubstr("74 68 69 73")); // "this"
            // 512 bytes at 16 a line.
            EXPECT_EQ(std::count(m.getText().begin(), m.getText().end(), '\n'), 32);
        }
    }
    EXPECT_TRUE(dumped);
    // Nothing was asked of the server.
    EXPECT_EQ(journalLines(d.addressB), before);
    books.expectBalanced();
}

// Package bytes in blocks, counting every byte handed out.
class CountingBuffer : public std::streambuf
{
public:
    explicit CountingBuffer(const std::string& bytes) : m_bytes(bytes) {}
    std::size_t delivered = 0;

protected:
    int_type underflow() override
    {
        const std::size_t at = position();
        if (at >= m_bytes.size())
            return traits_type::eof();
        const std::size_t n = std::min<std::size_t>(4096, m_bytes.size() - at);
        char* start = &m_bytes[at];
        setg(start, start, start + n);
        delivered += n;
        return traits_type::to_int_type(*start);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        const off_type base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? off_type(position())
                                                                                         : off_type(m_bytes.size());
        if (base + off < 0)
            return pos_type(off_type(-1));
        m_next = static_cast<std::size_t>(base + off);
        setg(nullptr, nullptr, nullptr);
        return pos_type(base + off);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::size_t position() const { return eback() ? static_cast<std::size_t>(gptr() - m_bytes.data()) : m_next; }
    std::string m_bytes;
    std::size_t m_next = 0;
};

// The directory the check read before the wait serves the apply after it: the
// package is read once for it, with the apply's results unchanged; a package
// file changed in the meantime is read again as it stands.
TEST(ApplyDriver, DirectoryCheckedBeforeTheWaitServesTheApplyWhileThePackageIsUnchanged)
{
    Driver d;
    std::string padding(2u << 20, '\0');
    for (std::size_t i = 0; i < padding.size(); ++i)
        padding[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string bytes = zipOf({{"padding", padding}, {"manifest", kJobOnly}});
    struct Case {
        const char* what;
        bool checked;
    };
    CVelmarSync::ReckoningMap results[2];
    for (const Case& c : {Case{"read again", false}, Case{"checked", true}}) {
        SCOPED_TRACE(c.what);
        CountingBuffer buffer(bytes);
        std::istream in(&buffer);
        velmar_package::CheckedPackage checked;
        ASSERT_EQ(CVelmarSync::CheckPackage(in, &checked), CVelmarSync::kPackageUsable);
        ASSERT_NE(checked.Archive(in), nullptr);
        d.reckoning.clear();
        EXPECT_TRUE(d.engine.ApplyPackage(&d.status, "debugging", d.session, "V9", d.features, in, {}, d.reckoning,
                                          nullptr, c.checked ? &checked : nullptr));
        results[c.checked] = d.reckoning;
        if (c.checked)
            EXPECT_LT(buffer.delivered, bytes.size() * 3 / 2);
        else
            EXPECT_GE(buffer.delivered, bytes.size() * 2);
    }
    EXPECT_EQ(results[0], results[1]);

    // Refused packages keep nothing.
    for (const std::string& refused : {std::string("no zip"), zipOf({{"presets/a", "x"}})}) {
        std::stringstream in(refused);
        velmar_package::CheckedPackage checked;
        EXPECT_NE(CVelmarSync::CheckPackage(in, &checked), CVelmarSync::kPackageUsable);
        EXPECT_EQ(checked.Archive(in), nullptr);
    }

    // A package file written again in place is read again, and its new manifest applied.
    kvt_test::TempDir dir;
    const std::string path = dir.write("package.zip", bytes);
    Ombrix::FileReader file(path);
    velmar_package::CheckedPackage checked;
    ASSERT_EQ(CVelmarSync::CheckPackage(file, &checked), CVelmarSync::kPackageUsable);
    ASSERT_NE(checked.Archive(file), nullptr);
    std::string other = kJobOnly;
    other.replace(other.find(R"("DATA":"1")"), 10, R"("DATA":"12")");
    const std::string replacement = zipOf({{"manifest", other}});
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, replacement.data(), replacement.size()), static_cast<ssize_t>(replacement.size()));
    ::close(fd);
    EXPECT_EQ(checked.Archive(file), nullptr);
    Poco::Dynamic::Var result;
    d.reckoning.clear();
    EXPECT_TRUE(d.engine.ApplyPackage(&d.status, "debugging", d.session, "V9", d.features, file, {}, d.reckoning,
                                      &result, &checked));
    Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
    ASSERT_TRUE(root);
    EXPECT_EQ(node(root, {"jobproperties", "copies"})->getValue<std::string>("DATA"), "12");
}

TEST(ApplyDriver, SummaryManifestCarriesDataResultsAndTheVerdict)
{
    Driver d;
    Poco::Dynamic::Var result;
    d.reckoning = {{"/", "failed:before the restart"}, {"/presets", "success:applied before"}};
    std::stringstream in(zipOf({{"manifest", kJobOnly}}));
    ASSERT_TRUE(d.engine.ApplyPackage(&d.status, "debugging", d.session, "V9", d.features, in, {}, d.reckoning,
                                      &result));
    Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getValue<std::string>("DESC"), "summary manifest");
    EXPECT_EQ(root->getValue<std::string>("VRSN"), "V9");
    EXPECT_EQ(root->getValue<std::string>("RKNG"), "success: package applied");
    EXPECT_EQ(node(root, {"presets"})->getValue<std::string>("RKNG"), "success:applied before");
    EXPECT_EQ(node(root, {"jobproperties"})->getValue<std::string>("RKNG"),
              "warning:applying job defaults is not supported");
    EXPECT_EQ(node(root, {"jobproperties", "copies"})->getValue<std::string>("DATA"), "1");
    EXPECT_EQ(node(root, {"velmarinfo", "name"})->getValue<std::string>("DATA"), "A");

    // Without a result pointer the apply still runs.
    EXPECT_TRUE(d.apply(zipOf({{"manifest", kJobOnly}}), nullptr));
    EXPECT_EQ(at(d.reckoning, "/jobproperties"), "warning:applying job defaults is not supported");

    // A caller that writes no result file gets an empty manifest, the same results and no summary.
    d.engine.SetSummaryWanted(false);
    Poco::Dynamic::Var bare;
    EXPECT_TRUE(d.apply(zipOf({{"manifest", kJobOnly}}), &bare));
    Poco::JSON::Object::Ptr empty = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(bare);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(at(d.reckoning, "/jobproperties"), "warning:applying job defaults is not supported");
}

TEST(ApplyDriver, SelectionCullsBeforeTheLoopAndAFailingLoopKeepsItsResults)
{
    Driver d;
    Poco::Dynamic::Var result;
    // A's full package: rows whose handlers are not there yet report, the root says so.
    std::string bytes = d.package.str();
    d.apply(bytes, &result, {{"/", "false"}, {"/jobproperties", "true"}});
    Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
    ASSERT_TRUE(root);
    // Deselected sections stay as empty objects: their rows still run, with no items.
    EXPECT_THAT(d.status.lines, Contains("debugging|applying presets...|"));
    EXPECT_FALSE(node(root, {"presets", "RSCS"}));
    EXPECT_EQ(root->getValue<std::string>("VRSN"), "V9");
}

// A printer row and its saved session in a private database.
class ApplySavedSession : public ::testing::Test {
protected:
    Poco::SharedPtr<kvt_common::OstrelConnect> connectB()
    {
        return new kvt_common::OstrelConnect(d.addressB, "admin", "Ombrix");
    }

    apply_test::PrinterDatabase db;
    kvt_test::TempDir& dir = db.dir;
    const std::string& path = db.path;
    Driver d;
};

TEST_F(ApplySavedSession, ApplyAtAResumePointRecordsTheRunSkipsEarlierRowsAndKeepsSavedResults)
{
    VelmarSync::SaveSyncState state("S1", "h", path);
    ASSERT_TRUE(state.UpdateSyncSession(
        json(R"({"sectionname":"patchlog","reckoning":{"/presets":"success:applied before"}})")));
    std::stringstream package(d.package.str());
    Poco::Dynamic::Var result;
    // A resume point: no idle wait, so this returns at once.
    d.engine.ApplyFullConfguration(&d.status, "dir-7", connectB(), "V9", d.features, package,
                                   {{"/velmarinfo", "false"}}, &state, &result);
    Poco::JSON::Object::Ptr saved = state.Session();
    const std::string syncfile = saved->getValue<std::string>("syncfile");
    EXPECT_TRUE(Ombrix::IsInsideWorkFolder(syncfile)) << syncfile;
    struct stat st {};
    ASSERT_EQ(::stat(syncfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kvt_test::ReadFile(syncfile), d.package.str());
    EXPECT_EQ(saved->getValue<std::string>("directiveid"), "dir-7");
    EXPECT_EQ(saved->getValue<int>("features"), d.features);
    EXPECT_EQ(saved->getObject("worklist")->getValue<std::string>("/velmarinfo"), "false");

    // Rows before the point were skipped: no result of theirs but the saved one.
    Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
    ASSERT_TRUE(root);
    EXPECT_EQ(node(root, {"presets"})->getValue<std::string>("RKNG"), "success:applied before");
    EXPECT_FALSE(node(root, {"logicalprinters"})->has("RKNG"));
    EXPECT_FALSE(node(root, {"mediacatalogdesc"})->has("RKNG"));
    EXPECT_FALSE(node(root, {"trayassociations"})->has("RKNG"));
    EXPECT_FALSE(node(root, {"colorproperties"})->has("RKNG"));
    // The resumed row runs its resume hook.
    EXPECT_TRUE(node(root, {"patchlog"})->has("RKNG"));

    // A second apply with the same session keeps the first copy.
    std::stringstream again(d.package.str());
    d.engine.ApplyFullConfguration(&d.status, "dir-7", connectB(), "V9", d.features, again, {}, &state, nullptr);
    EXPECT_EQ(state.Session()->getValue<std::string>("syncfile"), syncfile);
    Poco::File(syncfile).remove();
}

TEST_F(ApplySavedSession, ResumePointThatCannotBeResumedIsAFailureAndAppliesNothing)
{
    struct Case {
        const char* section;
        const char* result; // of "/"
    } cases[] = {
        // Only the patch section can be resumed.
        {"nosuchsection", "failed:unknown 'sectionname' in sync state"},
        {"jobproperties", "failed:unknown 'sectionname' in sync state"},
        {"colorproperties", "failed:unknown 'sectionname' in sync state"},
        {"patchlog", "failed:no section patchlog to resume at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        VelmarSync::SaveSyncState state("S1", "h", path);
        ASSERT_TRUE(state.UpdateSyncSession(json(std::string(R"({"sectionname":")") + c.section + R"("})")));
        std::stringstream package(zipOf({{"manifest", kJobOnly}}));
        Poco::Dynamic::Var result;
        EXPECT_FALSE(d.engine.ApplyFullConfguration(&d.status, "d", connectB(), "V9", d.features, package, {},
                                                    &state, &result));
        Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->getValue<std::string>("RKNG"), c.result);
        // Every row was skipped, the job-defaults one included.
        EXPECT_FALSE(node(root, {"jobproperties"})->has("RKNG"));
        Poco::File(state.Session()->getValue<std::string>("syncfile")).remove();
        state.ClearSyncSession();
    }
}

TEST_F(ApplySavedSession, ResumeReadsTheSavedRunAndDeletesTheCopy)
{
    VelmarSync::SaveSyncState state("S1", "h", path);
    const std::string copy = Ombrix::NewWorkPath("package");
    kvt_test::WriteFile(copy, zipOf({{"manifest", kJobOnly}}));
    Poco::JSON::Object::Ptr saved = json(R"({"directiveid":"dir-9","features":0,"sectionname":"velmarinfo",)"
                                         R"("reckoning":{"/patchlog":"success:installed"},)"
                                         R"("worklist":{"/velmarinfo":"true"}})");
    saved->set("syncfile", copy);
    ASSERT_TRUE(state.UpdateSyncSession(saved));
    Poco::Dynamic::Var result;
    // "velmarinfo" is no row of the table: the point is never reached.
    EXPECT_FALSE(d.engine.ResumeFullConfguration(&d.status, connectB(), "V9", &state, &result));
    EXPECT_FALSE(Poco::File(copy).exists());
    EXPECT_THAT(d.status.lines, Contains(HasSubstr("dir-9|Configuration size: ")));
    Poco::JSON::Object::Ptr root = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(result);
    ASSERT_TRUE(root);
    EXPECT_EQ(node(root, {"patchlog"})->getValue<std::string>("RKNG"), "success:installed");

    // The copy is gone now: refused as unreadable, nothing applied, no summary.
    state.UpdateSyncSession(json(R"({"sectionname":"jobproperties"})"));
    d.status.lines.clear();
    Poco::Dynamic::Var none;
    EXPECT_FALSE(d.engine.ResumeFullConfguration(&d.status, connectB(), "V9", &state, &none));
    EXPECT_THAT(d.status.lines, Contains("dir-9|failed:unable to read sync package (/)|processing"));
    EXPECT_TRUE(none.isEmpty());

    // A saved copy outside the work folder is neither read nor deleted.
    const std::string outside = dir.write("user.zip", zipOf({{"manifest", kJobOnly}}));
    Poco::JSON::Object::Ptr elsewhere(new Poco::JSON::Object);
    elsewhere->set("syncfile", outside);
    state.UpdateSyncSession(elsewhere);
    EXPECT_FALSE(d.engine.ResumeFullConfguration(&d.status, connectB(), "V9", &state, nullptr));
    EXPECT_TRUE(Poco::File(outside).exists());

    EXPECT_FALSE(d.engine.ResumeFullConfguration(&d.status, connectB(), "V9", nullptr, nullptr));
}

// A package copy that cannot be made whole, or that the session cannot come
// to name, is not left behind in the work folder.
TEST_F(ApplySavedSession, CopyTheSessionDoesNotNameIsRemoved)
{
    auto packageCopies = [] {
        std::vector<std::string> names;
        Poco::File(Ombrix::WorkFolder()).list(names);
        return std::count_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.compare(0, 8, "package-") == 0; });
    };
    struct Case {
        const char* what;
        const char* serial; // no row for "S2": the session cannot be saved
        bool readable;
    };
    const Case cases[] = {{"unreadable package", "S1", false}, {"session not saved", "S2", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelmarSync::SaveSyncState state(c.serial, "h", path);
        std::stringstream package(d.package.str());
        if (!c.readable)
            package.setstate(std::ios::eofbit);
        const auto before = packageCopies();
        EXPECT_FALSE(d.engine.UpdateSyncSession("d", d.features, package, {}, state));
        EXPECT_EQ(packageCopies(), before);
    }
}

TEST_F(ApplySavedSession, DriverStopsBeforeTheServerWithoutInterfaceOrConnection)
{
    VelmarSync::SaveSyncState state("S1", "h", path);
    std::stringstream package(d.package.str());
    Poco::Dynamic::Var result;
    EXPECT_FALSE(d.engine.ApplyFullConfguration(nullptr, "d", connectB(), "V9", d.features, package, {}, &state,
                                                &result));
    EXPECT_FALSE(d.engine.ApplyFullConfguration(&d.status, "d", nullptr, "V9", d.features, package, {}, &state,
                                                &result));
    EXPECT_THAT(d.status.lines, Contains("d|failed:No Session Pointer (/)|processing"));
    EXPECT_TRUE(result.isEmpty());
    // Nothing was recorded for a resume.
    EXPECT_FALSE(state.InProgress());
}

} // namespace
