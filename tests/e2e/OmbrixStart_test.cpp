// Ombrix from its command line to its shut-down against simulated servers:
// early exits, the printer row, the saved sync session, servers without a
// serial number and servers whose texts are in MacRoman.
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::Output;
using kvt_test::ValidUTF8;

using kvt_test::OmbrixHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kFinished = "Finished: exiting program";

class OmbrixStart : public ::testing::Test {
protected:
    OmbrixHarness h;
    std::string package = h.dir.file("package.zip");
};

TEST_F(OmbrixStart, EarlyExitsInitialiseAndTerminateTheReportingLibraryOnlyAndNeverConnect)
{
    const std::string address = "127.0.0.21";
    OmbrixHarness::CreateServer("colour", address);
    const std::string import = "--ImportPath=" + package;
    // The reason on standard error, or (empty) the option table on standard output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no print server address"},                                  // no address
        {{import}, "no print server address"},                            // options but no address
        {{address}, "nothing to do"},                                     // none of the three paths
        {{address, "--ExportManifestPath=" + h.dir.file("m.json")}, "nothing to do"}, // that one does not count
        {{address, import, "--Bogus=1"}, "Unknown option specified: Bogus"},
        {{address, import, "--LogLevel"}, "Missing option argument: LogLevel"},
        {{address, import, import}, "Option must not be given more than once: ImportPath"},
        {{address, import, "-h"}, ""},                                    // help last
        {{"-h", address, import}, ""},                                    // help first
        {{address, "--help", import, "--Bogus"}, ""},                     // nothing after help is processed
    };
    for (const auto& c : cases) {
        const std::vector<std::string>& args = c.first;
        const std::string label = ::testing::PrintToString(args);
        auto r = h.Run(args);
        EXPECT_EQ(r.exitCode, 64) << label << Output(r);
        EXPECT_THAT(Output(r), Not(HasSubstr(kFinished))) << label;
        if (c.second.empty()) {
            EXPECT_THAT(r.out, HasSubstr("--ImportManifestPath[=Path]")) << label;
            EXPECT_THAT(r.out, HasSubstr("Allows a sync operation to be")) << label;
            EXPECT_THAT(r.err, Not(HasSubstr("Ombrix: "))) << label;
        } else {
            // One line of its own (the others are the log's) that names the reason.
            EXPECT_THAT(r.err, HasSubstr(c.second)) << label;
            std::istringstream lines(r.err);
            int own = 0;
            for (std::string line; std::getline(lines, line);) {
                own += line.rfind("Ombrix: ", 0) == 0;
            }
            EXPECT_EQ(own, 1) << label << r.err;
            EXPECT_THAT(r.out, Not(HasSubstr("--ImportPath"))) << label;
        }
        kvt_test::Json init;
        EXPECT_THAT(h.BrimletEvents(&init), ElementsAre("initialize", "terminate")) << label;
        ASSERT_TRUE(init) << label;
        EXPECT_TRUE(init->getValue<bool>("compact")) << label;
        EXPECT_TRUE(init->getValue<bool>("stringLeaves")) << label;
        EXPECT_EQ(init->getValue<std::string>("AppendEOL"), "true") << label;
        std::vector<std::string> keys;
        for (const auto& k : *init->getArray("keys")) {
            keys.push_back(k.toString());
        }
        // Every key of the configuration goes to the library, the secret too.
        for (const char* key : {"Proxy.Password", "Proxy.Server", "DBPath", "application.path"}) {
            EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key << " " << label;
        }
    }
    EXPECT_EQ(OmbrixHarness::CallCount(address, "QORM_connectUTF8"), 0);
}

TEST_F(OmbrixStart, BadSettingsStopTheRunBeforeAnythingIsDone)
{
    const std::string address = "127.0.0.22";
    OmbrixHarness::CreateServer("colour", address);
    for (const std::string option : {"--AllowResume", "--AllowResume=", "--AllowResume=maybe"}) {
        auto r = h.Run({address, "--ImportPath=" + package, option});
        EXPECT_EQ(r.exitCode, 64) << option;
        EXPECT_THAT(r.err, HasSubstr("AllowResume")) << option;
        EXPECT_TRUE(h.BrimletEvents().empty()) << option;
    }
    // A level the logger does not know stops the run the same way.
    auto r = h.Run({address, "--ImportPath=" + package, "--LogLevel=loud"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_THAT(r.err, HasSubstr("LogLevel"));
    EXPECT_TRUE(h.BrimletEvents().empty());
    // So does a configuration file that cannot be read.
    kvt_test::WriteFile(h.dir.file("bin/Ombrix.json"), "{ not json");
    r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_THAT(r.err, HasSubstr("unable to read the configuration file"));
    EXPECT_TRUE(h.BrimletEvents().empty());
    Poco::File(h.dir.file("bin/Ombrix.json")).remove();
    // The same from the configuration file; a number is a boolean.
    h.config["AllowResume"] = "perhaps";
    EXPECT_EQ(h.Run({address, "--ImportPath=" + package}).exitCode, 64);
    h.config["AllowResume"] = "0";
    EXPECT_EQ(h.Run({address, "--ImportPath=" + package}).exitCode, 0);
    EXPECT_EQ(OmbrixHarness::CallCount(address, "QORM_connectUTF8"), 1);
    // Only the run that got through retrieved.
    EXPECT_TRUE(Poco::File(package).exists());
}

TEST_F(OmbrixStart, ReachableServerGetsOneRowThatASecondRunKeeps)
{
    const std::string address = "127.0.0.23";
    OmbrixHarness::CreateServer("colour", address);
    const std::string query = "SELECT serial, host, ID, type, crashlogstamp, syncstate FROM VelmarPrinterInformation";
    const std::string logFile = h.dir.file("ombrix.log");
    std::string serial;
    for (int run = 1; run <= 2; ++run) {
        auto r = h.Run({address, "--ImportPath=" + package, "--LogFile=" + logFile});
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr(kFinished));
        EXPECT_THAT(h.BrimletEvents(), ElementsAre("initialize", "create", "release", "terminate"));
        auto rows = h.Sql(query);
        ASSERT_EQ(rows.size(), 1u) << run;
        const auto cut = rows[0].find('|');
        if (run == 1) {
            serial = rows[0].substr(0, cut);
            EXPECT_EQ(serial.size(), 36u) << serial; // the new row's UUID
        }
        EXPECT_EQ(rows[0], serial + "|" + address + "|SN-4471-0091:" + address + "|0|0|{}");
        EXPECT_EQ(OmbrixHarness::CallCount(address, "ostrel_unload"), run);
        OmbrixHarness::ExpectCleanUnload(address);
    }
    const std::string log = kvt_test::ReadFile(logFile);
    EXPECT_THAT(log, HasSubstr(kFinished));
    EXPECT_EQ(log.find(OmbrixHarness::kSecret), std::string::npos);
}

TEST_F(OmbrixStart, OldFourColumnTableGainsItsColumnsAndKeepsItsRow)
{
    const std::string address = "127.0.0.24";
    OmbrixHarness::CreateServer("colour", address);
    h.Sql("CREATE TABLE VelmarPrinterInformation ( serial VARCHAR(48) PRIMARY KEY, host VARCHAR(63) UNIQUE NOT "
          "NULL, ID VARCHAR(255) UNIQUE NOT NULL, type INTEGER ); INSERT INTO VelmarPrinterInformation "
          "VALUES('OLD-ROW', '" + address + "', 'SN-4471-0091:" + address + "', 3);");
    auto r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(h.Sql("SELECT name FROM pragma_table_info('VelmarPrinterInformation')"),
                ElementsAre("serial", "host", "ID", "type", "crashlogstamp", "revjobpos", "syncstate", "curjobpos"));
    EXPECT_THAT(h.Sql("SELECT serial, type, syncstate FROM VelmarPrinterInformation"), ElementsAre("OLD-ROW|3|{}"));
    OmbrixHarness::ExpectCleanUnload(address);
}

// A saved session in progress, with its package copy in the work folder.
class SavedSession : public OmbrixStart {
protected:
    const std::string address = "127.0.0.25";
    std::string copy;
    std::string serial;

    void SetUp() override
    {
        OmbrixHarness::CreateServer("colour", address);
        ASSERT_EQ(h.Run({address, "--ImportPath=" + package}).exitCode, 0);
        serial = h.Sql("SELECT serial FROM VelmarPrinterInformation").at(0);
        // The retrieval above may have made the work folder already.
        if (!Poco::File(h.workFolder()).exists()) {
            ASSERT_EQ(::mkdir(h.workFolder().c_str(), 0700), 0);
        }
        copy = h.workFolder() + "/package-copy.zip";
        kvt_test::WriteFile(copy, "PK");
    }
    void Seed(const std::string& session)
    {
        h.Sql("UPDATE VelmarPrinterInformation SET syncstate = '" + session + "'");
    }
    std::string Stored() { return h.Sql("SELECT syncstate FROM VelmarPrinterInformation").at(0); }
    std::string InProgress()
    {
        return R"({"ExportManifestPath":")" + resultFile +
               R"(","application":"Ombrix","directiveid":"debugging","features":8808,"syncfile":")" + copy +
               R"(","sectionname":"patchlog"})";
    }
    std::string resultFile = h.dir.file("resumed.zip");
};

TEST_F(SavedSession, IsKeptWithoutResume)
{
    Seed(InProgress());
    auto r = h.Run({address, "--ImportPath=" + package, "--AllowResume=false"});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_EQ(Stored(), InProgress());
    EXPECT_TRUE(Poco::File(copy).exists());
    EXPECT_THAT(Output(r), Not(HasSubstr("not in progress")));
}

TEST_F(SavedSession, EmptyOneIsReportedAsNotInProgress)
{
    for (const std::string session : {"{}", ""}) {
        Seed(session);
        auto r = h.Run({address, "--ImportPath=" + package});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_THAT(Output(r), HasSubstr("a previous sync operation is not in progress: " + address));
        EXPECT_EQ(Stored(), "{}");
    }
    EXPECT_TRUE(Poco::File(copy).exists());
}

TEST_F(SavedSession, IsCancelledWithItsPackageCopyWhenItCannotBeResumed)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool resumed;
    };
    const Case cases[] = {
        // With resume allowed, a resume that cannot complete still ends the session.
        {{address, "--ImportPath=" + package}, "Failure: unable to resume and apply the full configuration", true},
        // Without resume, an apply cancels the unfinished session first.
        {{address, "--ExportPath=" + package, "--AllowResume=false"},
         "canceling a previous sync operation stopped mid-progress: " + address, false},
    };
    for (const auto& c : cases) {
        kvt_test::WriteFile(copy, "PK");
        if (Poco::File(resultFile).exists()) {
            Poco::File(resultFile).remove();
        }
        Seed(InProgress());
        auto r = h.Run(c.args);
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr(c.line));
        // The resume's result file says that no summary exists; the cause is the line above.
        EXPECT_THAT(Output(r), Not(HasSubstr("unable to write manifest")));
        ASSERT_EQ(Poco::File(resultFile).exists(), c.resumed) << c.line;
        if (c.resumed) {
            EXPECT_EQ(kvt_test::EntryBytes(resultFile, "manifest"), "null");
        }
        EXPECT_THAT(Output(r), HasSubstr(kFinished));
        EXPECT_EQ(Stored(), "{}");
        EXPECT_FALSE(Poco::File(copy).exists()) << c.line;
        OmbrixHarness::ExpectCleanUnload(address);
    }
    EXPECT_EQ(h.Sql("SELECT serial FROM VelmarPrinterInformation").at(0), serial);
}

TEST_F(SavedSession, CopyOutsideTheWorkFolderIsLeftAlone)
{
    const std::string outside = h.dir.write("elsewhere/keep.zip", "PK");
    Seed(R"({"directiveid":"debugging","syncfile":")" + outside + R"("})");
    auto r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Stored(), "{}");
    EXPECT_TRUE(Poco::File(outside).exists());
}

// The saved session is outside input: what it names is opened or deleted only
// when it really is a file or folder of the work folder.
TEST_F(SavedSession, NamesThatLeaveTheWorkFolderOrAreNoFilesAreLeftAlone)
{
    const std::string elsewhere = h.dir.file("elsewhere");
    Poco::File(elsewhere + "/sub").createDirectories();
    const std::string victim = h.dir.write("elsewhere/victim.zip", "user data");
    const std::string victimDir = h.dir.write("elsewhere/victimdir/keep.txt", "user data");
    // "lnk/.." is the work folder as text, but "elsewhere" to the file system.
    ASSERT_EQ(::symlink((elsewhere + "/sub").c_str(), (h.workFolder() + "/lnk").c_str()), 0);
    const std::string fifo = h.workFolder() + "/fifo.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = h.workFolder() + "/link.zip";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const struct {
        const char* what;
        std::string syncfile;
        std::string tempdir;
    } cases[] = {
        {"climbing through a link", h.workFolder() + "/lnk/../victim.zip", h.workFolder() + "/lnk/../victimdir"},
        {"a FIFO", fifo, ""},
        {"a link to a file outside", link, ""},
    };
    for (const auto& c : cases) {
        Seed(R"({"directiveid":"debugging","features":8808,"sectionname":"patchlog","syncfile":")" + c.syncfile +
             R"(","tempdir":")" + c.tempdir + R"("})");
        const Poco::Timestamp start;
        auto r = h.Run({address, "--ImportPath=" + package});
        EXPECT_EQ(r.exitCode, 0) << c.what << Output(r);
        EXPECT_LT(start.elapsed(), Poco::Timestamp::TimeDiff(10) * 1000000) << c.what;
        EXPECT_THAT(Output(r), HasSubstr("Failure: unable to resume and apply the full configuration")) << c.what;
        EXPECT_THAT(Output(r), HasSubstr(kFinished)) << c.what;
        EXPECT_EQ(Stored(), "{}") << c.what;
        EXPECT_EQ(kvt_test::ReadFile(victim), "user data") << c.what;
        EXPECT_EQ(kvt_test::ReadFile(victimDir), "user data") << c.what;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixStart, ServerWithoutSerialLeavesTheDatabaseUntouched)
{
    const std::string address = "127.0.0.26";
    OmbrixHarness::CreateServer("colour", address);
    OmbrixHarness::PrintSim({"condition", address, "noSerial", "true"});
    // Without a database the run makes none.
    auto r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr(kFinished));
    EXPECT_FALSE(Poco::File(h.dbPath()).exists());
    // An existing one keeps every byte.
    h.Sql("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    const std::string before = kvt_test::ReadFile(h.dbPath());
    r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr(kFinished));
    EXPECT_EQ(kvt_test::ReadFile(h.dbPath()), before);
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixStart, ServerThatFailsBeforeTheWorkStepsEndsWith64AndShutsDown)
{
    const struct {
        std::string address;
        std::string function;
        std::string line;
    } cases[] = {
        {"127.0.0.29", "SERVER_getInfo", "Unable to retrieve Velmar server information: 127.0.0.29"},
        {"127.0.0.30", "FEAT_getFeatureList", "Unable to retrieve features from Velmar: 127.0.0.30"},
    };
    for (const auto& c : cases) {
        OmbrixHarness::CreateServer("colour", c.address);
        OmbrixHarness::PrintSim({"fault", c.address, c.function});
        auto r = h.Run({c.address, "--ImportPath=" + package});
        EXPECT_EQ(r.exitCode, 64) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr(c.line));
        EXPECT_THAT(Output(r), Not(HasSubstr(kFinished)));
        EXPECT_THAT(h.BrimletEvents(), ElementsAre("initialize", "create", "release", "terminate"));
        EXPECT_EQ(OmbrixHarness::CallCount(c.address, "INIT_disconnect"), 1) << c.function;
        OmbrixHarness::ExpectCleanUnload(c.address);
    }
    EXPECT_FALSE(Poco::File(h.dbPath()).exists());
}

TEST_F(OmbrixStart, UnusableDatabaseIsReportedAndTheRunGoesOn)
{
    const std::string address = "127.0.0.27";
    OmbrixHarness::CreateServer("colour", address);
    h.config["DBPath"] = h.dir.file("no/such/folder/printers.db");
    auto r = h.Run({address, "--ImportPath=" + package});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_THAT(Output(r), HasSubstr("unable to open the printer database"));
    EXPECT_THAT(Output(r), HasSubstr(kFinished));
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixStart, HeldDatabaseLockIsWaitedForABoundedTimeThenTheRunGoesOnWithoutTheDatabase)
{
    const std::string address = "127.0.0.36";
    OmbrixHarness::CreateServer("colour", address);
    h.config["Brimlet.LockWait"] = "2";
    // The lock file follows the database, also the default one beside the working folder.
    const struct {
        std::string dbPath; // empty: the default
        std::string lockFile;
    } cases[] = {
        {h.dbPath(), h.dbPath() + ".lock"},
        {"", h.dir.file("Ombrix.db.lock")},
    };
    for (const auto& c : cases) {
        if (c.dbPath.empty()) {
            h.config.erase("DBPath");
        } else {
            h.config["DBPath"] = c.dbPath;
        }
        const std::string db = c.dbPath.empty() ? h.dir.file("Ombrix.db") : c.dbPath;
        const int holder = ::open(c.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        const Poco::Timestamp start;
        auto r = h.Run({address, "--ImportPath=" + package});
        const double seconds = double(start.elapsed()) / 1e6;
        ::close(holder);
        EXPECT_EQ(r.exitCode, 0) << Output(r);
        EXPECT_THAT(Output(r), HasSubstr("Could not lock the database: the database lock file " + c.lockFile +
                                         " stayed locked by another process for 2 seconds"));
        EXPECT_THAT(Output(r), HasSubstr("Failure: unable to store"));
        EXPECT_THAT(Output(r), HasSubstr("Success: full configuration retrieved"));
        EXPECT_THAT(Output(r), HasSubstr(kFinished));
        // One wait: later requests of the run try once.
        EXPECT_LT(seconds, 10.0) << c.lockFile;
        // Once the lock is free the server gets its row.
        r = h.Run({address, "--ImportPath=" + package});
        EXPECT_THAT(Output(r), Not(HasSubstr("Could not lock the database")));
        EXPECT_EQ(kvt_test::RunProcess("sqlite3", {db, "SELECT host FROM VelmarPrinterInformation"}).out,
                  address + "\n");
    }
    OmbrixHarness::ExpectCleanUnload(address);
}

TEST_F(OmbrixStart, MacRomanTextsArriveAsUTF8)
{
    const std::string address = "127.0.0.28";
    OmbrixHarness::CreateServer("macroman", address);
    auto r = h.Run({address, "--ImportPath=" + package, "--LogLevel=debug"});
    EXPECT_EQ(r.exitCode, 0) << Output(r);
    const std::string out = Output(r);
    EXPECT_TRUE(ValidUTF8(out));
    EXPECT_THAT(out, HasSubstr("\"servername\": \"Presse Café\""));
    EXPECT_THAT(out, HasSubstr("Presse Couleur – Zürich"));
    EXPECT_THAT(out, HasSubstr("\"ModelName\": \"VX 8800 Couleur – édition Zürich\""));
    EXPECT_THAT(h.Sql("SELECT ID FROM VelmarPrinterInformation"), ElementsAre("SN-MR-7781:" + address));
    OmbrixHarness::ExpectCleanUnload(address);
    // Below debug there is no information dump.
    r = h.Run({address, "--ImportPath=" + package, "--LogLevel=information"});
    EXPECT_THAT(Output(r), Not(HasSubstr("servername")));
    EXPECT_THAT(Output(r), HasSubstr(kFinished));
}

} // namespace
