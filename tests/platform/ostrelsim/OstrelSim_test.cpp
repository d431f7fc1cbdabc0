#include "platform/ostrelsim/OstrelSimCall.h"
#include "tests/support/SimRoot.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

std::vector<osim::Json> journalOf(const std::string& folder)
{
    std::vector<osim::Json> lines;
    std::ifstream in(folder + "/journal.jsonl");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(osim::parse(line));
    }
    return lines;
}

class OstrelSimTest : public ::testing::Test {
protected:
    kvt_test::SimRoot root;
    std::string folder = root.addServer("10.0.0.7");
    std::shared_ptr<osim::Server> server = osim::findServer("10.0.0.7");
};

TEST_F(OstrelSimTest, UnknownAddressHasNoServer)
{
    ASSERT_TRUE(server);
    EXPECT_FALSE(osim::findServer("10.0.0.8"));
    EXPECT_EQ(osim::serverDir("a/../b"), root.path() + "/a_.._b");
}

TEST_F(OstrelSimTest, ChangesOfAnotherProcessAreSeen)
{
    server->write("printers.json", osim::parse(R"({"names":["a"]})"));
    EXPECT_EQ(server->read("printers.json")->getArray("names")->size(), 1u);

    // Two children each add 50 names concurrently; none is lost.
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            auto s = osim::findServer("10.0.0.7");
            for (int i = 0; i < 50; ++i) {
                s->update("printers.json", [&](osim::Json& doc) {
                    doc->getArray("names")->add("k" + std::to_string(k) + "-" + std::to_string(i));
                    return true;
                });
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(server->read("printers.json")->getArray("names")->size(), 101u);
}

// Others write documents behind the simulator's back, as fast as they like,
// with texts of the same length and keeping the file's time (as a coarse
// file system clock or a copy keeping times would): the next call still
// sees each change.
TEST_F(OstrelSimTest, DocumentsChangedBehindTheCacheAreSeenAtOnce)
{
    const std::string file = folder + "/server.json";
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> writers = {
        {"in place", [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }},
        {"replaced",
         [&](const std::string& text) {
             std::ofstream(file + ".new", std::ios::trunc) << text;
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.first);
        for (int i = 0; i < 20; ++i) {
            struct stat before {};
            const bool existed = ::stat(file.c_str(), &before) == 0;
            if (i == 1) {
                // Past the young-file window: only the stamp tells from now on.
                std::this_thread::sleep_for(milliseconds(150));
            }
            const std::string encoding = i % 2 ? "CP1252" : "UTF-16";
            writer.second(R"({"encoding":")" + encoding + R"(","n":)" + std::to_string(i % 10) + "}");
            if (existed) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            }
            ASSERT_EQ(server->encoding(), encoding) << i;
            ASSERT_EQ(server->view("server.json")->getValue<int>("n"), i % 10) << i;
            ASSERT_EQ(server->read("server.json")->getValue<int>("n"), i % 10) << i;
        }
    }
}

// Documents others make or remove are seen at the next look, however it
// looks: a file found missing is not taken as missing for good.
TEST_F(OstrelSimTest, DocumentsMadeOrRemovedBehindTheCacheAreSeenAtOnce)
{
    const std::string file = folder + "/printers.json";
    const std::vector<std::pair<std::string, std::function<osim::Json()>>> viewers = {
        {"view", [&] { return server->view("printers.json"); }},
        {"viewAll", [&] { return server->viewAll({"server.json", "printers.json"}).at(1); }},
        {"read", [&] { return server->read("printers.json"); }},
    };
    for (const auto& viewer : viewers) {
        SCOPED_TRACE(viewer.first);
        for (int i = 0; i < 3; ++i) {
            ::unlink(file.c_str());
            ASSERT_FALSE(viewer.second()->has("n")) << i;
            bool present = true;
            server->view("printers.json", present);
            ASSERT_FALSE(present) << i;
            std::ofstream(file, std::ios::trunc) << R"({"n":)" << i << "}";
            ASSERT_EQ(viewer.second()->optValue<int>("n", -1), i) << i;
            ASSERT_EQ(server->view("printers.json", present)->optValue<int>("n", -1), i) << i;
            ASSERT_TRUE(present) << i;
        }
    }

    // A fault written while faults.json was missing takes effect at the next call.
    ::unlink((folder + "/faults.json").c_str());
    {
        osim::Call call(server, "LP_create");
        EXPECT_EQ(call.done(call.fault), 0);
    }
    std::ofstream(folder + "/faults.json", std::ios::trunc) << R"({"functions":{"LP_create":{"status":-3}}})";
    {
        osim::Call call(server, "LP_create");
        EXPECT_EQ(call.done(call.fault), -3);
    }

    // A server folder removed behind its object is unreachable at once.
    const std::string other = root.addServer("10.0.0.9");
    auto gone = osim::findServer("10.0.0.9");
    ASSERT_TRUE(gone && gone->reachable());
    ASSERT_EQ(std::system(("rm -rf '" + other + "'").c_str()), 0);
    EXPECT_FALSE(gone->reachable());
}

// Each journal line names the process that made the call, a forked child too.
TEST_F(OstrelSimTest, JournalLinesNameTheCallingProcess)
{
    {
        osim::Call call(server, "LP_create");
        call.done(0);
    }
    const pid_t child = fork();
    if (child == 0) {
        osim::Call call(server, "LP_delete");
        call.done(0);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const auto lines = journalOf(folder);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->getValue<int>("pid"), int(::getpid()));
    EXPECT_EQ(lines[1]->getValue<std::string>("fn"), "LP_delete");
    EXPECT_EQ(lines[1]->getValue<int>("pid"), int(child));
}

// A journal line is the compact text of its JSON object, byte for byte, for
// whatever texts and shapes the arguments have.
TEST_F(OstrelSimTest, JournalLinesAreTheCompactTextOfTheirObject)
{
    const std::vector<std::string> cases = {
        "",
        R"({"count":3,"name":"plain"})",
        R"({"path":"/a/b \"q\" back\\slash\ttab\nline","z":-1,"a":1.5,"flag":true})",
        R"({"text":"Caf\u00e9 \u2013 \u00fc\u0001","empty":""})",
        R"({"nested":{"list":[1,"two",{"three":[]}],"none":null},"big":9007199254740993})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        ::unlink((folder + "/journal.jsonl").c_str());
        {
            osim::Call call(server, "LP_create");
            if (!text.empty()) {
                call.arg("given", osim::parse(text));
            }
            call.done(-7);
        }
        std::ifstream in(folder + "/journal.jsonl");
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        osim::Json parsed = osim::parse(line);
        Poco::JSON::Object expected;
        if (!text.empty()) {
            osim::Json args = new Poco::JSON::Object;
            args->set("given", osim::parse(text));
            expected.set("args", args);
        }
        expected.set("fn", std::string("LP_create"));
        expected.set("pid", int(::getpid()));
        expected.set("status", -7);
        expected.set("t", parsed->getValue<std::int64_t>("t"));
        std::ostringstream want;
        expected.stringify(want);
        EXPECT_EQ(line, want.str());
    }
}

// A read copy is the caller's to change; the cached document stays as the file is.
TEST_F(OstrelSimTest, ChangingAReadCopyLeavesTheDocumentAlone)
{
    server->write("printers.json", osim::parse(R"({"names":["a"],"more":{"x":1}})"));
    for (int i = 0; i < 2; ++i) {
        osim::Json copy = server->read("printers.json");
        copy->getArray("names")->add("b");
        copy->getObject("more")->set("x", 2);
        copy->set("extra", true);
    }
    for (const osim::Json& doc : {server->view("printers.json"), server->read("printers.json")}) {
        EXPECT_EQ(osim::stringify(doc), R"({"more":{"x":1},"names":["a"]})");
    }
}

TEST_F(OstrelSimTest, InjectedFaultsTakeEffectAndStop)
{
    server->write("faults.json", osim::parse(R"({"functions":{"LP_create":{"status":-3,"from":2,"count":2}}})"));
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) {
        osim::Call call(server, "LP_create");
        statuses.push_back(call.done(call.fault));
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, -3, -3, 0, 0}));
    {
        osim::Call other(server, "LP_delete");
        EXPECT_EQ(other.fault, 0);
    }
    auto journal = journalOf(folder);
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_EQ(journal[1]->getValue<std::string>("fn"), "LP_create");
    EXPECT_EQ(journal[1]->getValue<int>("status"), -3);

    {
        osim::Call named(server, "DEV_getPrettyDeviceNameList");
        named.arg("name", std::string("Caf\x8E")); // MacRoman bytes
        named.done(0);
    }
    auto lines = journalOf(folder); // every line still parses
    EXPECT_EQ(lines.back()->getObject("args")->getValue<std::string>("name"), "Caf\xC2\x8E"); // the byte, escaped

    server->write("faults.json", osim::parse(R"({"functions":{"FT_read":{"delayMs":300}}})"));
    auto t0 = steady_clock::now();
    osim::Call slow(server, "FT_read");
    EXPECT_EQ(slow.fault, 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(290));
}

TEST_F(OstrelSimTest, RebootWindowMakesServerUnreachableThenReachable)
{
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    server->write("faults.json",
                  osim::parse(R"({"conditions":{"reboot":{"at":)" + std::to_string(now) + R"(,"seconds":1}}})"));
    EXPECT_FALSE(server->reachable());
    EXPECT_EQ(osim::connect(server, "admin"), nullptr);
    {
        osim::Call call(server, "SERVER_getInfo");
        EXPECT_EQ(call.fault, OSTREL_E_UNREACHABLE);
    }
    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_TRUE(server->reachable());
    OstrelServerHandle* h = osim::connect(server, "admin");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(osim::serverOf(h), server);
    EXPECT_TRUE(osim::disconnect(h));
    EXPECT_EQ(osim::serverOf(h), nullptr);
}

TEST_F(OstrelSimTest, SubSessionsAreTypedAndClosed)
{
    OstrelServerHandle* h = osim::connect(server, "admin");
    OstrelSessionHandle a{}, b{};
    ASSERT_TRUE(osim::openSubSession(&a, h, "LP"));
    ASSERT_TRUE(osim::openSubSession(&b, h, "COLR"));
    EXPECT_TRUE(osim::subSession(&a, "LP"));
    EXPECT_FALSE(osim::subSession(&a, "COLR"));
    EXPECT_TRUE(osim::closeSubSession(&a, "LP"));
    EXPECT_FALSE(osim::subSession(&a, "LP"));
    EXPECT_FALSE(osim::closeSubSession(&a, "LP"));
    osim::disconnect(h);
    EXPECT_FALSE(osim::subSession(&b, "COLR")); // gone with its connection
}

TEST_F(OstrelSimTest, AccountingReportsLeaksAndBadReleases)
{
    int32_t count = 0;
    char** list = osim::makeStringList({"x", "y"}, &count, server);
    char* text = osim::allocText("leaked", server);
    OstrelAttributes* attrs = osim::makeAttributes(
        osim::parse(R"({"a":[{"name":"n","value":"v","children":[{"name":"c","value":"1"}]}]})")->getArray("a"),
        server);
    ASSERT_EQ(attrs->count, 1);
    EXPECT_STREQ(attrs->children[0]->values[0], "1");
    EXPECT_FALSE(osim::releaseBlock(list, {"text"}, "ostrel_free")); // wrong kind: kept on the books
    EXPECT_TRUE(osim::releaseStringList(list, count, "freeStringList"));
    EXPECT_FALSE(osim::releaseStringList(list, count, "freeStringList")); // double release
    EXPECT_TRUE(osim::releaseAttributes(attrs, "freeOstrelAttributes"));
    osim::unload();
    auto journal = journalOf(folder);
    ASSERT_FALSE(journal.empty());
    osim::Json last = journal.back();
    EXPECT_EQ(last->getValue<std::string>("fn"), "ostrel_unload");
    EXPECT_EQ(last->getObject("args")->getValue<int>("outstanding"), 1);
    EXPECT_EQ(last->getObject("args")->getValue<int>("badReleases"), 2);
    EXPECT_EQ(last->getObject("args")->getObject("kinds")->getValue<int>("text"), 1);
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
    std::free(text); // off the books now; the leak was the point of the test
}

TEST_F(OstrelSimTest, EventsArriveOnAnotherThreadAndNeverAfterCancel)
{
    server->write("events.json", osim::parse(R"({"JOBM":[{"after":0.05,"event":{"job":"7"}},
                                                         {"every":0.1,"for":30}]})"));
    std::atomic<int> delivered{0};
    std::atomic<bool> otherThread{true};
    std::atomic<bool> cancelled{false};
    std::atomic<int> afterCancel{0};
    const auto self = std::this_thread::get_id();
    OstrelNotificationBlock block{};
    ASSERT_TRUE(osim::addEventSource(&block, server, "JOBM", [&](const osim::Json& event) {
        if (std::this_thread::get_id() == self) {
            otherThread = false;
        }
        if (cancelled) {
            ++afterCancel;
        }
        (void)event;
        std::this_thread::sleep_for(milliseconds(20)); // a slow callback in flight at cancel time
        ++delivered;
    }));
    std::this_thread::sleep_for(milliseconds(450));
    EXPECT_TRUE(osim::cancelEventSource(&block));
    cancelled = true;
    int atCancel = delivered;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_GE(atCancel, 3);
    EXPECT_EQ(delivered.load(), atCancel);
    EXPECT_EQ(afterCancel.load(), 0);
    EXPECT_TRUE(otherThread);
    EXPECT_FALSE(osim::cancelEventSource(&block));
}

TEST_F(OstrelSimTest, RefusalsAndFailuresComeBackAsStatusesNeverAsExceptions)
{
    OstrelServerHandle* h = osim::connect(server, "admin");
    server->write("faults.json", osim::parse(R"({"functions":{"X_faulty":{"status":-3}}})"));
    OstrelSessionHandle lp{};
    ASSERT_EQ(osim::openSession(h, &lp, "LP", "LP_openSession"), 0);
    OstrelServerHandle* unknown = reinterpret_cast<OstrelServerHandle*>(&lp);

    struct Case {
        const char* what;
        std::function<int()> call;
        int status;
        bool bodyRuns;
    };
    bool ran = false;
    auto body = [&](int status) {
        return [&ran, status](auto&, osim::Call&) {
            ran = true;
            if (status == OSTREL_E_FAIL) {
                throw Poco::IOException("disk full");
            }
            return status;
        };
    };
    const Case cases[] = {
        {"answer", [&] { return osim::onServer(h, "X_ok", body(-7)); }, -7, true},
        {"unknown connection", [&] { return osim::onServer(unknown, "X_ok", body(0)); }, OSTREL_E_HANDLE, false},
        {"injected fault", [&] { return osim::onServer(h, "X_faulty", body(0)); }, -3, false},
        {"storage failure", [&] { return osim::onSession(&lp, "LP", "X_fails", body(OSTREL_E_FAIL)); },
         OSTREL_E_FAIL, true},
        {"session of another family", [&] { return osim::onSession(&lp, "COLR", "X_ok", body(0)); },
         OSTREL_E_HANDLE, false},
        {"null session handle", [&] { return osim::openSession(h, nullptr, "LP", "X_open"); }, OSTREL_E_ARGUMENT,
         false},
    };
    for (const auto& c : cases) {
        ran = false;
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_EQ(ran, c.bodyRuns) << c.what;
    }
    auto journalled = [&](const std::string& function) {
        std::vector<osim::Json> lines;
        for (const auto& line : journalOf(folder)) {
            if (line->getValue<std::string>("fn") == function) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    auto failed = journalled("X_fails");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->getValue<int>("status"), OSTREL_E_FAIL);
    EXPECT_NE(failed[0]->getObject("args")->getValue<std::string>("error").find("disk full"), std::string::npos);
    EXPECT_EQ(journalled("X_faulty")[0]->getValue<int>("status"), -3);

    // Unreadable fault injections fail the call instead of throwing through it.
    std::ofstream(folder + "/faults.json") << "{not json";
    EXPECT_EQ(osim::onServer(h, "X_ok", body(0)), OSTREL_E_FAIL);
    EXPECT_EQ(osim::closeSession(&lp, "LP", "LP_closeSession"), OSTREL_E_FAIL);
    std::ofstream(folder + "/faults.json") << "{}";
    EXPECT_EQ(osim::closeSession(&lp, "LP", "LP_closeSession"), 0);
    EXPECT_EQ(osim::closeSession(&lp, "LP", "LP_closeSession"), OSTREL_E_HANDLE);
    osim::disconnect(h);
}

TEST_F(OstrelSimTest, OnlyConnectionsMadeBeforeARebootBeganAreStale)
{
    OstrelServerHandle* h = osim::connect(server, "admin");
    auto rebootAt = [&](double at) {
        server->write("faults.json", osim::parse(R"({"conditions":{"reboot":{"at":)" + std::to_string(at) +
                                                 R"(,"seconds":0}}})"));
    };
    auto now = [] { return duration<double>(system_clock::now().time_since_epoch()).count(); };
    EXPECT_FALSE(osim::predatesReboot(h)); // no reboot at all
    rebootAt(now() + 60);
    EXPECT_FALSE(osim::predatesReboot(h)); // not begun yet
    std::this_thread::sleep_for(milliseconds(20));
    rebootAt(now());
    std::this_thread::sleep_for(milliseconds(20));
    OstrelServerHandle* after = osim::connect(server, "admin");
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(osim::predatesReboot(h));
    EXPECT_FALSE(osim::predatesReboot(after));
    osim::disconnect(after);
    EXPECT_FALSE(osim::predatesReboot(after)); // no longer a connection
    osim::disconnect(h);
}

TEST(OstrelSimText, ConvertsToTheServerEncoding)
{
    EXPECT_EQ(osim::convert("caf\xC3\xA9", "UTF-8", "MacRoman"), "caf\x8E");
    EXPECT_EQ(osim::convert("caf\x8E", "MacRoman", "UTF-8"), "caf\xC3\xA9");
    EXPECT_EQ(osim::convert("plain", "UTF-8", "UTF8"), "plain");
}

} // namespace
