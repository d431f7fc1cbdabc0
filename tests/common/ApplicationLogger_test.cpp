#include "common/ApplicationLogger.h"
#include "tests/support/TestFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Util/Application.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using kvt_common::ApplicationLogger;
using Poco::Message;

namespace {

using kvt_test::ReadFile;

Poco::File::FileSize SizeOf(const std::string& path)
{
    Poco::File f(path);
    return f.exists() ? f.getSize() : 0;
}

// A private temporary directory, also made the process's temporary
// directory so that DefaultLog works inside it.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = Poco::Path(Poco::TemporaryFile::tempName()).makeDirectory().toString();
        Poco::File(m_dir).createDirectories();
        const char* old = std::getenv("TMPDIR");
        m_hadTmp = old != nullptr;
        if (old)
            m_oldTmp = old;
        ::setenv("TMPDIR", m_dir.c_str(), 1);
        m_loggerName = "test." + std::to_string(++s_count);
    }

    void TearDown() override
    {
        // Closes the files the logger's chain still holds.
        Poco::Logger::destroy(m_loggerName);
        if (m_hadTmp)
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        Poco::File(m_dir).remove(true);
    }

    Poco::Logger& Logger() { return Poco::Logger::get(m_loggerName); }
    std::string LogPath(const std::string& name = "app.log") const { return m_dir + name; }

    std::string m_dir;
    std::string m_loggerName;
    std::string m_oldTmp;
    bool m_hadTmp = false;
    static int s_count;
};

int LoggerTest::s_count = 0;

// Captures what is written to std::clog, where the console channel writes.
class ClogCapture
{
public:
    ClogCapture() : m_old(std::clog.rdbuf(m_text.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(m_old); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// One shape of line at every level, on the console and in the file.
const char* const kLine = R"((\d+)> (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} )";

} // namespace

TEST_F(LoggerTest, BannerTextsHaveTheirFixedShape)
{
    const std::string& start = ApplicationLogger::StartBanner;
    EXPECT_EQ(154u, start.size());
    EXPECT_EQ("\n" + std::string(75, '-') + "\n" + std::string(21, '-') +
                  " start of application processing " + std::string(21, '-') + "\n\n",
              start);
    const std::string end = Poco::format(ApplicationLogger::EndBannerFormat, std::string("T"));
    EXPECT_EQ(171u, end.size());  // 172 with the two characters of %s
    EXPECT_EQ("\nRunning Time: T\n\n" + std::string(22, '-') + " end of application processing " +
                  std::string(22, '-') + "\n" + std::string(75, '-') + "\n\n",
              end);
}

TEST_F(LoggerTest, FileGetsStartAndEndBannersButConsoleDoesNot)
{
    ClogCapture console;
    {
        ApplicationLogger app(Logger(), "information", LogPath(), true);
        EXPECT_EQ(LogPath(), app.GetPrimaryLog());
        EXPECT_EQ(LogPath() + ".0", app.GetSecondaryLog());
        Logger().information("middle record");
    }
    // The chain outlives the object.
    Logger().information("after the object");

    const std::string text = ReadFile(LogPath());
    const std::regex whole(std::string("^") + kLine + "\n-{75}\n-{21} start of application processing -{21}\n\n\n" +
                           kLine + "middle record\n" +
                           kLine + "\nRunning Time: 0d 00:00:\\d\\d\\.\\d{3}\n\n"
                           "-{22} end of application processing -{22}\n-{75}\n\n\n" +
                           kLine + "after the object\n$");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;

    const std::string shown = console.Text();
    EXPECT_TRUE(std::regex_search(shown, std::regex(std::string("^") + kLine + "middle record\n"))) << shown;
    EXPECT_THAT(shown, ::testing::HasSubstr("after the object"));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("application processing")));
}

TEST_F(LoggerTest, BannersIgnoreTheLoggersLevel)
{
    {
        ApplicationLogger app(Logger(), "none", LogPath(), false);
        Logger().fatal("dropped");
        EXPECT_EQ(Message::PRIO_FATAL - 1, Logger().getLevel());
    }
    const std::string text = ReadFile(LogPath());
    EXPECT_THAT(text, ::testing::HasSubstr(" start of application processing "));
    EXPECT_THAT(text, ::testing::HasSubstr(" end of application processing "));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dropped")));
}

TEST_F(LoggerTest, NoFileMeansNoBannerAndNoPaths)
{
    ClogCapture console;
    {
        ApplicationLogger consoleOnly(Logger(), "debug");
        EXPECT_EQ("", consoleOnly.GetPrimaryLog());
        EXPECT_EQ("", consoleOnly.GetSecondaryLog());
        Logger().debug("to console");
    }
    {
        ApplicationLogger emptyPath(Logger(), "debug", "", true);
        EXPECT_EQ("", emptyPath.GetPrimaryLog());
        Logger().debug("again to console");
    }
    const std::string shown = console.Text();
    EXPECT_TRUE(std::regex_search(shown, std::regex(std::string("^") + kLine + "to console\n")))
        << shown;
    EXPECT_THAT(shown, ::testing::HasSubstr("again to console"));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("application processing")));
}

TEST_F(LoggerTest, UnknownLevelLeavesTheConstructorWithoutBanner)
{
    EXPECT_THROW(ApplicationLogger(Logger(), "loud", LogPath(), false), Poco::InvalidArgumentException);
    EXPECT_FALSE(Poco::File(LogPath()).exists());
}

struct PatternCase
{
    const char* level;
    int expectedLevel;
};

class LoggerPatternTest : public LoggerTest, public ::testing::WithParamInterface<PatternCase>
{
};

TEST_P(LoggerPatternTest, EveryLevelHasOneTimeFormatAndTraceBecomesDebug)
{
    const PatternCase& c = GetParam();
    Poco::Thread worker;
    {
        ApplicationLogger app(Logger(), c.level, LogPath(), false);
        EXPECT_EQ(c.expectedLevel, Logger().getLevel());
        Logger().trace("never at trace");
        // From a framework thread, whose number %I shows.
        worker.startFunc([&] {
            Logger().log(Message(m_loggerName, "probe", static_cast<Message::Priority>(c.expectedLevel)));
        });
        worker.join();
    }
    const std::string text = ReadFile(LogPath());
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("never at trace")));

    std::smatch m;
    const std::regex line(std::string("(^|\n)") + kLine + "probe\n");
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    EXPECT_EQ(std::to_string(worker.id()), m[2].str());

    // Times are UTC.
    int tz = 0;
    const Poco::DateTime stamp = Poco::DateTimeParser::parse("%Y-%m-%d %H:%M:%S", m[3].str(), tz);
    const Poco::Timespan off = Poco::DateTime() - stamp;
    EXPECT_LT(std::abs(off.totalSeconds()), 120) << m[3].str();
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerPatternTest,
                         ::testing::Values(PatternCase{"trace", Message::PRIO_DEBUG},
                                           PatternCase{"debug", Message::PRIO_DEBUG},
                                           PatternCase{"information", Message::PRIO_INFORMATION},
                                           PatternCase{"notice", Message::PRIO_NOTICE},
                                           PatternCase{"warning", Message::PRIO_WARNING},
                                           PatternCase{"error", Message::PRIO_ERROR},
                                           PatternCase{"critical", Message::PRIO_CRITICAL},
                                           PatternCase{"fatal", Message::PRIO_FATAL}),
                         [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.level); });

struct RotationCase
{
    const char* before;
    const char* level;
    Poco::File::FileSize limit;
    bool switchBack;
};

class LoggerRotationTest : public LoggerTest, public ::testing::WithParamInterface<RotationCase>
{
};

// The limit follows the level the logger had before set-up, not the new one.
TEST_P(LoggerRotationTest, AlternatesBetweenTwoFilesAtTheLimit)
{
    const RotationCase& c = GetParam();
    Logger().setLevel(c.before);
    ApplicationLogger app(Logger(), c.level, LogPath(), false);
    const std::string primary = app.GetPrimaryLog();
    const std::string secondary = app.GetSecondaryLog();
    const std::string record(1000, 'x');
    const Poco::File::FileSize slack = 1100;  // one record with its prefix

    // Fill the primary file until writing moves to the secondary one.
    while (!Poco::File(secondary).exists())
    {
        ASSERT_LT(SizeOf(primary), c.limit + slack);
        Logger().information(record);
    }
    const Poco::File::FileSize full = SizeOf(primary);
    EXPECT_GE(full, c.limit);
    EXPECT_LT(full, c.limit + slack);
    Logger().information("in the secondary");
    EXPECT_EQ(full, SizeOf(primary));
    EXPECT_THAT(ReadFile(secondary), ::testing::HasSubstr("in the secondary"));

    if (!c.switchBack)
        return;
    // Back to the primary file, emptied first.
    while (SizeOf(primary) >= full)
        Logger().information(record);
    EXPECT_GE(SizeOf(secondary), c.limit);
    Logger().information("primary again");
    const std::string text = ReadFile(primary);
    EXPECT_LT(text.size(), 2 * slack);
    EXPECT_THAT(text, ::testing::HasSubstr("primary again"));
}

INSTANTIATE_TEST_SUITE_P(Limits, LoggerRotationTest,
                         ::testing::Values(RotationCase{"information", "debug", 10u << 20, true},
                                           RotationCase{"debug", "information", 25u << 20, false}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                             return std::string("From_") + info.param.before;
                         });

TEST_F(LoggerTest, LogFilesAreCreatedOwnerOnly)
{
    const mode_t previous = ::umask(022);
    auto mode = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    {
        Logger().setLevel("information");
        ApplicationLogger app(Logger(), "information", LogPath(), false);
        const std::string primary = app.GetPrimaryLog();
        const std::string secondary = app.GetSecondaryLog();
        EXPECT_EQ(0600u, mode(primary));

        // The rotations make fresh files: the secondary, then the primary again.
        const std::string record(1000, 'x');
        while (!Poco::File(secondary).exists())
            Logger().information(record);
        EXPECT_EQ(0600u, mode(secondary));
        const Poco::File::FileSize full = SizeOf(primary);
        while (SizeOf(primary) >= full)
            Logger().information(record);
        EXPECT_EQ(0600u, mode(primary));
    }
    // Files made meanwhile by anyone else keep the process's own umask.
    EXPECT_EQ(022u, ::umask(previous));
}

// --- default log path ------------------------------------------------------

TEST_F(LoggerTest, DefaultLogMakesAPrivateFolderAndPicksNumberOne)
{
    const std::string result = ApplicationLogger::DefaultLog("/opt/tools/Prog.bin");
    EXPECT_EQ(m_dir + "Prog/Prog-1.log", result);
    struct stat st;
    ASSERT_EQ(0, ::lstat((m_dir + "Prog").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_FALSE(Poco::File(result).exists());  // only tested, never created
}

struct NumberingCase
{
    const char* name;
    std::vector<std::string> blocked;   // made unopenable for appending
    std::vector<std::string> writable;  // existing ordinary files
    const char* expected;
};

class DefaultLogNumberingTest : public LoggerTest, public ::testing::WithParamInterface<NumberingCase>
{
};

TEST_P(DefaultLogNumberingTest, SkipsNumbersWhoseFilesCannotBeAppended)
{
    const NumberingCase& c = GetParam();
    const std::string folder = m_dir + "Prog/";
    Poco::File(folder).createDirectories();
    // A directory cannot be opened for writing, even by a privileged user.
    for (const std::string& name : c.blocked)
        Poco::File(folder + name).createDirectory();
    for (const std::string& name : c.writable)
        Poco::FileOutputStream(folder + name) << "old\n";

    EXPECT_EQ(folder + c.expected, ApplicationLogger::DefaultLog("Prog"));
    for (const std::string& name : c.writable)
        EXPECT_EQ("old\n", ReadFile(folder + name));  // the probe leaves content alone
}

std::vector<std::string> AllPrimaries()
{
    std::vector<std::string> names;
    for (int i = 1; i <= 10; ++i)
        names.push_back("Prog-" + std::to_string(i) + ".log");
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLogNumberingTest,
    ::testing::Values(
        NumberingCase{"ExistingWritableIsReused", {}, {"Prog-1.log", "Prog-1.log.0"}, "Prog-1.log"},
        NumberingCase{"PrimaryBlocked", {"Prog-1.log"}, {}, "Prog-2.log"},
        NumberingCase{"SecondaryBlocked", {"Prog-1.log.0"}, {"Prog-1.log"}, "Prog-2.log"},
        NumberingCase{"SeveralBlocked", {"Prog-1.log", "Prog-2.log.0"}, {}, "Prog-3.log"},
        NumberingCase{"ElevenIsNeverTried", AllPrimaries(), {}, "Prog-10.log"}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return std::string(info.param.name); });

struct FolderCase
{
    const char* name;
    void (*prepare)(const std::string& folder, const std::string& elsewhere);
};

class DefaultLogFolderTest : public LoggerTest, public ::testing::WithParamInterface<FolderCase>
{
};

// A name in the shared temporary directory taken by a link, a file or
// another user must not receive our logs: a fresh private folder does.
TEST_P(DefaultLogFolderTest, ForeignFolderIsNotUsed)
{
    const std::string folder = m_dir + "Prog";
    const std::string elsewhere = m_dir + "elsewhere";
    Poco::File(elsewhere).createDirectory();
    GetParam().prepare(folder, elsewhere);
    if (IsSkipped() || HasFatalFailure())
        return;

    const std::string result = ApplicationLogger::DefaultLog("/usr/bin/Prog");
    const Poco::Path path(result);
    EXPECT_EQ("Prog-1.log", path.getFileName());
    const std::string chosen = path.parent().toString();
    EXPECT_EQ(0u, chosen.rfind(m_dir + "Prog-", 0)) << chosen;

    struct stat st;
    ASSERT_EQ(0, ::lstat(chosen.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);

    std::vector<std::string> untouched;
    Poco::File(elsewhere).list(untouched);
    EXPECT_TRUE(untouched.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultLogFolderTest,
    ::testing::Values(
        FolderCase{"SymbolicLink",
                   [](const std::string& folder, const std::string& elsewhere) {
                       ASSERT_EQ(0, ::symlink(elsewhere.c_str(), folder.c_str()));
                   }},
        FolderCase{"OrdinaryFile",
                   [](const std::string& folder, const std::string&) {
                       Poco::FileOutputStream(folder) << "x";
                   }},
        FolderCase{"OtherUsersFolder",
                   [](const std::string& folder, const std::string&) {
                       Poco::File(folder).createDirectory();
                       if (::geteuid() != 0)
                           GTEST_SKIP() << "needs to give a folder away";
                       ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
                   }}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, DefaultLogReusesItsOwnFolder)
{
    const std::string folder = m_dir + "Prog";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    Poco::FileOutputStream(folder + "/keep") << "x";
    EXPECT_EQ(folder + "/Prog-1.log", ApplicationLogger::DefaultLog("Prog"));
    EXPECT_TRUE(Poco::File(folder + "/keep").exists());
}

// --- exception logging -----------------------------------------------------

namespace {

class CaptureChannel : public Poco::Channel
{
public:
    void log(const Message& msg) override { messages.push_back(msg); }
    std::vector<Message> messages;
};

class TestApp : public Poco::Util::Application
{
};

} // namespace

TEST(ApplicationLoggerExceptions, LogThroughTheApplicationsLogger)
{
    Poco::AutoPtr<TestApp> app = new TestApp;
    Poco::AutoPtr<CaptureChannel> channel = new CaptureChannel;
    Poco::Logger& logger = app->logger();
    logger.setChannel(channel);

    struct Case
    {
        int level;
        void (*run)();
        int priority;  // 0: nothing logged
        const char* text;
    };
    const Case cases[] = {
        {Message::PRIO_TRACE, [] { ApplicationLogger::LogExceptionMsg(Poco::IOException("disk"), "ctx"); },
         Message::PRIO_ERROR, "I/O error: disk\n\nctx\n"},
        {Message::PRIO_TRACE, [] { ApplicationLogger::LogExceptionMsg(Poco::IOException("disk", 6), "ctx"); },
         6, "disk"},
        {Message::PRIO_NOTICE, [] { ApplicationLogger::LogExceptionMsg(Poco::IOException("disk", 6), "ctx"); },
         0, ""},
        {Message::PRIO_TRACE, [] { ApplicationLogger::LogExceptionMsg(std::runtime_error("boom"), "ctx"); },
         Message::PRIO_ERROR, "boom\n\nctx\n"},
        {Message::PRIO_TRACE, [] { ApplicationLogger::LogExceptionMsg(std::string("50% done")); },
         Message::PRIO_ERROR, "50% done"},
        {Message::PRIO_CRITICAL, [] { ApplicationLogger::LogExceptionMsg(std::string("quiet")); }, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        channel->messages.clear();
        logger.setLevel(c.level);
        c.run();
        if (c.priority == 0)
        {
            EXPECT_TRUE(channel->messages.empty());
            continue;
        }
        ASSERT_EQ(1u, channel->messages.size());
        EXPECT_EQ(c.priority, channel->messages[0].getPriority());
        EXPECT_EQ(c.text, channel->messages[0].getText());
    }
    // A coded exception is logged with an empty source.
    channel->messages.clear();
    logger.setLevel(Message::PRIO_TRACE);
    ApplicationLogger::LogExceptionMsg(Poco::IOException("disk", 3), "ctx");
    ASSERT_EQ(1u, channel->messages.size());
    EXPECT_EQ("", channel->messages[0].getSource());
    logger.setChannel(nullptr);
}
