#include "platform/brimlet/Brimlet.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

class BrimletTest : public ::testing::Test {
protected:
    kvt_test::TempDir dir;
    void init(const std::string& extra = "")
    {
        std::string text;
        std::string config = R"({"Brimlet":{"StatusFile":")" + dir.file("status.jsonl") + R"(","LockFile":")" +
                             dir.file("db.lock") + R"("},"Proxy":{"Password":"s3cr3t-proxy"})" + extra + "}";
        ASSERT_TRUE(Initialize_ILocalInterface(config.c_str(), text)) << text;
    }
    void TearDown() override { Terminate_ILocalInterface(); }
};

TEST_F(BrimletTest, StatusLinesGoToTheStatusFileAndNoSecretAnywhere)
{
    init();
    std::ostringstream log;
    QORQuellisExt::ICloudInterface* cloud = Create_ILocalInterface(0, &log, "");
    ASSERT_NE(cloud, nullptr);
    cloud->UpdateDirectiveStatus("debugging", "success:preset retrieved (/presets/a)", "processing");
    cloud->UpdateDirectiveStatus("debugging", "Reading manifest", "");
    cloud->Release();
    std::string status = kvt_test::ReadFile(dir.file("status.jsonl"));
    EXPECT_NE(status.find(R"x("id":"debugging","line":"success:preset retrieved (/presets/a)")x"), std::string::npos)
        << status;
    EXPECT_NE(status.find(R"("state":"processing")"), std::string::npos);
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 2);
    EXPECT_EQ(status.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(log.str().find("s3cr3t"), std::string::npos);
}

// Others may remove, move or replace the status file between lines: the next
// line always goes to the file the path names then.
TEST_F(BrimletTest, StatusLinesGoToTheFileThePathNamesNow)
{
    init();
    const std::string file = dir.file("status.jsonl");
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"removed", [&] { ::unlink(file.c_str()); }},
        {"moved away", [&] { ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0); }},
        {"replaced",
         [&] {
             kvt_test::WriteFile(file + ".new", "{}\n");
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
    };
    QORQuellisExt::ICloudInterface* cloud = Create_ILocalInterface(0, nullptr, "");
    ASSERT_NE(cloud, nullptr);
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        cloud->UpdateDirectiveStatus("d", "before", "");
        change.second();
        const std::string kept = Poco::File(file).exists() ? kvt_test::ReadFile(file) : std::string();
        cloud->UpdateDirectiveStatus("d", "after", "");
        const std::string now = kvt_test::ReadFile(file);
        ASSERT_EQ(now.compare(0, kept.size(), kept), 0) << now;
        EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), std::count(kept.begin(), kept.end(), '\n') + 1) << now;
        EXPECT_NE(now.find(R"("line":"after")", kept.size()), std::string::npos) << now;
    }
    // Another status file configured: the lines go there.
    Terminate_ILocalInterface();
    std::string text;
    const std::string other = dir.file("other.jsonl");
    ASSERT_TRUE(Initialize_ILocalInterface((R"({"Brimlet":{"StatusFile":")" + other + R"("}})").c_str(), text));
    const std::string before = kvt_test::ReadFile(file);
    cloud->UpdateDirectiveStatus("d", "elsewhere", "");
    EXPECT_EQ(kvt_test::ReadFile(file), before);
    EXPECT_NE(kvt_test::ReadFile(other).find(R"("line":"elsewhere")"), std::string::npos);
    cloud->Release();
}

// Each status line is the compact text of its JSON object, byte for byte,
// whatever the texts hold.
TEST_F(BrimletTest, StatusLinesAreTheCompactTextOfTheirObject)
{
    init();
    const std::vector<std::vector<std::string>> cases = {
        {"d-1", "Reading manifest", ""},
        {"d\"2", "error:\"a/b\" \\ tab\there\nnext \x01", "failed"},
        {"", "Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x96\xA8", "processing"},
    };
    QORQuellisExt::ICloudInterface* cloud = Create_ILocalInterface(0, nullptr, "");
    ASSERT_NE(cloud, nullptr);
    for (const auto& c : cases) {
        cloud->UpdateDirectiveStatus(c[0], c[1], c[2]);
    }
    cloud->Release();
    std::istringstream in(kvt_test::ReadFile(dir.file("status.jsonl")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c[1]);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        Poco::JSON::Object::Ptr parsed = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
        Poco::JSON::Object expected;
        expected.set("id", c[0]);
        expected.set("line", c[1]);
        expected.set("state", c[2]);
        expected.set("t", parsed->getValue<std::int64_t>("t"));
        std::ostringstream want;
        expected.stringify(want);
        EXPECT_EQ(line, want.str());
    }
}

TEST_F(BrimletTest, BadConfigurationIsRefusedWithAReason)
{
    std::string text;
    EXPECT_FALSE(Initialize_ILocalInterface("not json", text));
    EXPECT_NE(text.find("not a JSON object"), std::string::npos);
}

TEST_F(BrimletTest, JournalRecordsEntryPointsAndTheTextsShapeButNoValue)
{
    const std::string journal = dir.file("journal.jsonl");
    struct Case {
        std::string config;
        bool compact;
        bool stringLeaves;
        std::string keys;
    };
    const Case cases[] = {
        {R"({"AppendEOL":"true","Brimlet":{"JournalFile":"J"},"Proxy":{"Password":"s3cr3t-proxy"}})", true, true,
         R"(["AppendEOL","Brimlet.JournalFile","Proxy.Password"])"},
        {R"({"AppendEOL": "true","Brimlet":{"JournalFile":"J"},"n":{}})", false, true,
         R"(["AppendEOL","Brimlet.JournalFile"])"},
        {R"({"AppendEOL":true,"Brimlet":{"JournalFile":"J"},"a":["x"]})", true, false,
         R"(["AppendEOL","Brimlet.JournalFile","a"])"},
    };
    for (const auto& c : cases) {
        if (Poco::File(journal).exists()) {
            Poco::File(journal).remove();
        }
        std::string config = c.config;
        config.replace(config.find("\"J\""), 3, "\"" + journal + "\"");
        std::string text;
        ASSERT_TRUE(Initialize_ILocalInterface(config.c_str(), text)) << text;
        Create_ILocalInterface(0, nullptr, "")->Release();
        Create_IDataBaseLockingSession(false, 0)->Release(); // locks are no entry point of their own
        Terminate_ILocalInterface();
        std::istringstream lines(kvt_test::ReadFile(journal));
        std::vector<Poco::JSON::Object::Ptr> events;
        for (std::string line; std::getline(lines, line);) {
            events.push_back(Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>());
        }
        ASSERT_EQ(events.size(), 4u) << c.config;
        std::vector<std::string> names;
        for (const auto& e : events) {
            names.push_back(e->getValue<std::string>("event"));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"initialize", "create", "release", "terminate"}));
        EXPECT_EQ(events[0]->getValue<bool>("compact"), c.compact) << c.config;
        EXPECT_EQ(events[0]->getValue<bool>("stringLeaves"), c.stringLeaves) << c.config;
        std::ostringstream keys;
        events[0]->getArray("keys")->stringify(keys);
        EXPECT_EQ(keys.str(), c.keys);
        EXPECT_EQ(events[0]->getValue<std::string>("AppendEOL"), c.stringLeaves ? "true" : "");
        EXPECT_EQ(kvt_test::ReadFile(journal).find("s3cr3t"), std::string::npos);
    }
    // After termination nothing more is recorded.
    Create_ILocalInterface(0, nullptr, "")->Release();
    const std::string after = kvt_test::ReadFile(journal);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4);
}

// A second process that takes the write lock and keeps it until told.
class WriterElsewhere
{
public:
    WriterElsewhere()
    {
        if (pipe(m_held) != 0 || pipe(m_release) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = fork();
        if (m_pid == 0) {
            IDataBaseLockingSession* lock = Create_IDataBaseLockingSession(true, 0);
            char c = lock ? 'y' : 'n';
            (void)!write(m_held[1], &c, 1);
            (void)!read(m_release[0], &c, 1);
            if (lock) {
                lock->Release();
            }
            _exit(0);
        }
        char c = 0;
        m_holds = read(m_held[0], &c, 1) == 1 && c == 'y';
    }
    ~WriterElsewhere()
    {
        Release();
        for (int fd : {m_held[0], m_held[1], m_release[0], m_release[1]}) {
            close(fd);
        }
    }
    bool Holds() const { return m_holds; }
    // Lets go and waits for the process to end.
    void Release()
    {
        if (m_pid > 0) {
            (void)!write(m_release[1], "x", 1);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }

private:
    int m_held[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    pid_t m_pid = 0;
    bool m_holds = false;
};

TEST_F(BrimletTest, WriteLockKeepsASecondProcessOut)
{
    init();
    WriterElsewhere writer;
    ASSERT_TRUE(writer.Holds());
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(600));
        writer.Release();
    });
    auto t0 = steady_clock::now();
    IDataBaseLockingSession* reader = Create_IDataBaseLockingSession(false, 0);
    auto waited = steady_clock::now() - t0;
    later.join();
    ASSERT_NE(reader, nullptr);
    EXPECT_GE(waited, milliseconds(400)); // kept out while the writer held it
    // Readers share.
    IDataBaseLockingSession* second = Create_IDataBaseLockingSession(false, 0);
    ASSERT_NE(second, nullptr);
    second->Release();
    reader->Release();
}

TEST_F(BrimletTest, HeldLockIsGivenUpAfterTheWaitAndLaterRequestsTryOnce)
{
    std::string text;
    const std::string config = R"({"Brimlet":{"LockWait":"1","LockFile":")" + dir.file("db.lock") + R"("}})";
    ASSERT_TRUE(Initialize_ILocalInterface(config.c_str(), text)) << text;
    WriterElsewhere writer;
    ASSERT_TRUE(writer.Holds());

    auto t0 = steady_clock::now();
    EXPECT_EQ(Create_IDataBaseLockingSession(false, 0), nullptr);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
    EXPECT_EQ(Get_IDataBaseLockingError(text), kLockHeld);
    EXPECT_EQ(text, "the database lock file " + dir.file("db.lock") + " stayed locked by another process for 1 seconds");
    // The wait ran out once: the next request does not wait again.
    t0 = steady_clock::now();
    EXPECT_EQ(Create_IDataBaseLockingSession(true, 0), nullptr);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
    EXPECT_EQ(Get_IDataBaseLockingError(text), kLockHeld);
    EXPECT_NE(text.find("is still locked by another process"), std::string::npos) << text;

    writer.Release();
    IDataBaseLockingSession* lock = Create_IDataBaseLockingSession(true, 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(Get_IDataBaseLockingError(text), kLockGranted);
    lock->Release();
}

// What another process would get at once on the lock file.
bool othersGet(const std::string& file, int operation)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool got = fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return got;
}

// A database session opened while another of the same process holds the lock
// (a backup, a copy between databases) must not wait for itself.
TEST_F(BrimletTest, LocksOfOneProcessNeverWaitForEachOther)
{
    init();
    const std::string file = dir.file("db.lock");
    IDataBaseLockingSession* reader = Create_IDataBaseLockingSession(false, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(othersGet(file, LOCK_SH));
    EXPECT_FALSE(othersGet(file, LOCK_EX));
    IDataBaseLockingSession* writer = Create_IDataBaseLockingSession(true, 1);
    ASSERT_NE(writer, nullptr);
    IDataBaseLockingSession* nested = Create_IDataBaseLockingSession(false, 0);
    ASSERT_NE(nested, nullptr);
    EXPECT_FALSE(othersGet(file, LOCK_SH));
    writer->Release();
    nested->Release();
    EXPECT_FALSE(othersGet(file, LOCK_SH)); // exclusive while the process holds any
    reader->Release();
    EXPECT_TRUE(othersGet(file, LOCK_EX));
}

} // namespace
