// Copying the printer table between databases (a backup, a restore) and the
// column position lists of its statements.
#include "sync/VelmarPluginDB.h"
#include "tests/sync/DatabaseTestSupport.h"

#include <Poco/File.h>

namespace {

using Rows = std::map<std::string, std::string>; // serial -> "host|ID|syncstate"

class PrinterDatabaseCopyTest : public db_test::DatabaseTest {
protected:
    static VelmarPrinterInformation record(const std::string& serial, const std::string& host,
                                           const std::string& id, const std::string& syncstate = "")
    {
        VelmarPrinterInformation r(serial, host, id, 2, Poco::Timestamp(Poco::Timestamp::TimeVal(1700000000000000)));
        r.syncstate = syncstate;
        r.revjobpos = "rev-" + serial;
        return r;
    }
    static void fill(const std::string& file, const std::vector<VelmarPrinterInformation>& records)
    {
        VelmarPluginDB db(file, 1);
        for (const auto& r : records)
            ASSERT_TRUE(db.Write(r, {}));
    }
    static Rows rows(const std::string& file)
    {
        VelmarPluginDB db(file, 1);
        std::vector<VelmarPrinterInformation> all;
        EXPECT_TRUE(db.Read(&all));
        Rows out;
        for (const auto& r : all)
            out[r.serial] = r.host + "|" + r.ID + "|" + r.syncstate;
        return out;
    }

    // The source: two servers, one with a session in progress.
    std::string source = dir.file("source.db");
    std::string target = dir.file("target.db");
    void SetUp() override
    {
        DatabaseTest::SetUp();
        fill(source, {record("S1", "h1", "i1", R"({"directiveid":"debugging"})"), record("S2", "h2", "i2")});
    }
    // The target: a row of its own, one that shares S1's host under another
    // serial, and S2 with another session.
    void fillTarget()
    {
        fill(target, {record("T1", "t1", "ti1"), record("D1", "h1", "di1"), record("S2", "h2", "i2", "{}")});
    }
};

TEST_F(PrinterDatabaseCopyTest, CopyReplacesOrKeepsTheDestinationsRows)
{
    const Rows copied{{"S1", R"(h1|i1|{"directiveid":"debugging"})"}, {"S2", "h2|i2|"}};
    for (bool keep : {false, true}) {
        fillTarget();
        {
            DataBaseSession from = VelmarPluginDB::DB(source, false);
            DataBaseSession to = VelmarPluginDB::DB(target, true);
            ASSERT_TRUE(VelmarPluginDB::copyDB(to, from, keep));
        }
        Rows expected = copied;
        if (keep)
            expected["T1"] = "t1|ti1|"; // D1 went: S1 took its host
        EXPECT_EQ(expected, rows(target)) << keep;
        Poco::File(target).remove();
    }
    // Every column is carried.
    fillTarget();
    {
        DataBaseSession from = VelmarPluginDB::DB(source, false);
        DataBaseSession to = VelmarPluginDB::DB(target, true);
        ASSERT_TRUE(VelmarPluginDB::copyDB(to, from, false));
    }
    VelmarPrinterInformation s1;
    VelmarPluginDB db(target, 1);
    ASSERT_TRUE(db.LookupBySerialNo("S1", s1));
    EXPECT_EQ(2, s1.type);
    EXPECT_EQ(1700000000000000, s1.crashlogstamp.epochMicroseconds());
    EXPECT_EQ("rev-S1", s1.revjobpos);
    EXPECT_TRUE(lines(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(PrinterDatabaseCopyTest, UnreadableSourceLeavesTheDestinationAsItWas)
{
    fillTarget();
    const Rows before = rows(target);
    const std::string noTable = dir.file("empty.db");
    {
        Poco::Data::Session empty("SQLite", noTable); // a database without the table
    }
    for (const std::string& from : {dir.file("no/such/folder/x.db"), noTable}) {
        DataBaseSession to = VelmarPluginDB::DB(target, true);
        DataBaseSession unreadable(from, false, 1);
        capture->messages.clear();
        EXPECT_FALSE(VelmarPluginDB::copyDB(to, unreadable, false)) << from;
        EXPECT_TRUE(capture->messages.empty()) << from;
    }
    EXPECT_EQ(before, rows(target));
}

TEST_F(PrinterDatabaseCopyTest, BackupAndRestoreGoThroughTheDatabaseAtAPath)
{
    const std::string backupFile = dir.file("backup.db");
    {
        DataBaseSession backup = VelmarPluginDB::DB(backupFile, true);
        ASSERT_TRUE(VelmarPluginDB::backupDB(source, backup, false));
    }
    EXPECT_EQ(rows(source), rows(backupFile));

    // The servers change; restoring puts the backup's rows back.
    const Rows saved = rows(source);
    fill(source, {record("S3", "h3", "i3"), record("S1", "h1", "i1", "{}")});
    {
        DataBaseSession backup = VelmarPluginDB::DB(backupFile, false);
        ASSERT_TRUE(VelmarPluginDB::restoreDB(source, backup, false));
    }
    EXPECT_EQ(saved, rows(source));
    // Kept rows stay beside the restored ones.
    fill(source, {record("S3", "h3", "i3")});
    {
        DataBaseSession backup = VelmarPluginDB::DB(backupFile, false);
        ASSERT_TRUE(VelmarPluginDB::restoreDB(source, backup, true));
    }
    EXPECT_EQ(3u, rows(source).size());
    // Nothing to back up from: the backup stays as it was.
    {
        DataBaseSession backup = VelmarPluginDB::DB(backupFile, true);
        EXPECT_FALSE(VelmarPluginDB::backupDB(dir.file("no/such/folder/x.db"), backup, false));
    }
    EXPECT_EQ(saved, rows(backupFile));
    EXPECT_TRUE(lockFree());
}

// Before any printer database was made in the process, the schema map is
// empty: the table cannot be made through DB.
TEST_F(PrinterDatabaseCopyTest, TableCreationWithoutTheSchemaMapFailsWithItsLine)
{
    VelmarPluginDB::s_schemamap.clear();
    capture->messages.clear();
    {
        DataBaseSession db = VelmarPluginDB::DB(target, true);
        EXPECT_NE(nullptr, db.session());
    }
    const auto errors = lines(Poco::Message::PRIO_ERROR);
    VelmarPluginDB refill(dir.file("refill.db"), 1);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("Could not create VelmarPrinterInformation table (Poco::Exception)", errors[0]);
    EXPECT_NE(std::string::npos, errors[1].find("invalid intrenal schema map")) << errors[1];
}

TEST_F(PrinterDatabaseCopyTest, PositionsNameColumnNumbersUntilTheFirstUnknownName)
{
    struct Case {
        const char* prefix;
        std::list<std::string> names;
        bool result;
        std::list<std::string> out; // after "x", which was there before
    };
    const Case cases[] = {
        {"?", {"serial", "syncstate", "curjobpos"}, true, {"x", "?1", "?7", "?8"}},
        {":", {"crashlogstamp"}, true, {"x", ":5"}},
        {"", {}, true, {"x"}},
        {"?", {"host", "nope", "ID"}, false, {"x", "?2"}},
        {"?", {"Serial"}, false, {"x"}}, // names are exact
    };
    for (const Case& c : cases) {
        capture->messages.clear();
        std::list<std::string> out{"x"};
        EXPECT_EQ(c.result, VelmarPluginDB::GetPositions(c.prefix, c.names, &out)) << c.out.size();
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.result, VelmarPluginDB::GetPositions(c.prefix, c.names, nullptr));
        const auto errors = lines(Poco::Message::PRIO_ERROR);
        if (c.result) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(2u, errors.size()); // once for each call
        EXPECT_EQ(0u, errors[0].find("failed to create column position list: ")) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find("invalid column name: ")) << errors[0];
    }
}

} // namespace
