// The database session's maintenance operations: size in use, column
// information, a backup copy and pruning the oldest rows, each with what it
// does without a database.
#include "sync/DataBaseSession.h"
#include "sync/VelmarPluginDB.h"
#include "tests/sync/DatabaseTestSupport.h"

#include <Poco/File.h>

using namespace Poco::Data::Keywords;

namespace {

using Tables = std::vector<Poco::Tuple<std::string, std::string, std::string>>;

class DataBaseMaintenanceTest : public db_test::DatabaseTest {
protected:
    static int count(DataBaseSession& db, const std::string& table)
    {
        int n = 0;
        *db.session() << "SELECT COUNT(*) FROM " + table, into(n), now;
        return n;
    }
    // Two tables whose IDs overlap, with time stamps interleaved across them.
    static void cache(DataBaseSession& db)
    {
        DataBaseSession::doNow(db, "CREATE TABLE a (id INTEGER, ts REAL)", true);
        DataBaseSession::doNow(db, "CREATE TABLE b (key INTEGER, stamp REAL)", true);
        DataBaseSession::doNow(db, "INSERT INTO a VALUES (1, 10), (2, 30), (3, 50)", true);
        DataBaseSession::doNow(db, "INSERT INTO b VALUES (1, 20), (2, 40), (3, 60)", true);
    }
    static std::vector<int> ids(DataBaseSession& db, const std::string& table, const std::string& column)
    {
        std::vector<int> out;
        *db.session() << "SELECT " + column + " FROM " + table + " ORDER BY " + column, into(out), now;
        return out;
    }

    const Tables tables{{"a", "id", "ts"}, {"b", "key", "stamp"}};
};

TEST_F(DataBaseMaintenanceTest, CurrentSizeCountsPagesInUseNotFreeOnes)
{
    DataBaseSession db(path, true, 1);
    DataBaseSession::doNow(db, "CREATE TABLE t (x BLOB)", true);
    DataBaseSession::doNow(db, "INSERT INTO t VALUES (zeroblob(200000))", true);
    const int full = DataBaseSession::CurrentSize(db);
    EXPECT_EQ(Poco::File(path).getSize(), Poco::File::FileSize(full));
    // The deleted blob's pages stay in the file, on the free list.
    DataBaseSession::doNow(db, "DELETE FROM t", true);
    const int inUse = DataBaseSession::CurrentSize(db);
    EXPECT_GT(inUse, 0);
    EXPECT_LT(inUse, full - 190000);
    EXPECT_EQ(Poco::File(path).getSize(), Poco::File::FileSize(full));
    EXPECT_TRUE(lines(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(DataBaseMaintenanceTest, TableInformationDescribesEachColumnOnce)
{
    VelmarPluginDB printers(path, 1); // the printer table
    DataBaseSession db(path, false, 1);
    DataBaseSession::doNow(db, "CREATE TABLE t (n INTEGER DEFAULT 5, m INTEGER NOT NULL DEFAULT 0)", true);
    std::map<std::string, DataBaseSession::TableColumnInfo> columns;
    columns["host"].type = "kept";
    ASSERT_TRUE(DataBaseSession::TableInformation(db, "VelmarPrinterInformation", &columns));
    ASSERT_EQ(8u, columns.size());
    EXPECT_EQ("kept", columns["host"].type); // an entry already there stays
    const auto& serial = columns["serial"];
    EXPECT_EQ(0, serial.id);
    EXPECT_EQ("serial", serial.name);
    EXPECT_EQ("VARCHAR(48)", serial.type);
    EXPECT_FALSE(serial.notNull);
    EXPECT_EQ(2, columns["ID"].id);
    EXPECT_TRUE(columns["ID"].notNull);
    EXPECT_EQ("VARCHAR(255)", columns["syncstate"].type);
    EXPECT_EQ(7, columns["curjobpos"].id);

    ASSERT_TRUE(DataBaseSession::TableInformation(db, "t", &columns));
    EXPECT_TRUE(columns["n"].defaultValue);
    EXPECT_FALSE(columns["n"].notNull);
    EXPECT_FALSE(columns["m"].defaultValue);
    EXPECT_TRUE(columns["m"].notNull);

    EXPECT_TRUE(DataBaseSession::TableInformation(db, "t", nullptr));
    std::map<std::string, DataBaseSession::TableColumnInfo> none;
    EXPECT_TRUE(DataBaseSession::TableInformation(db, "nosuchtable", &none));
    EXPECT_TRUE(none.empty());
    // A name that is more than a table name is refused, and runs nothing.
    EXPECT_FALSE(DataBaseSession::TableInformation(db, "t ); DROP TABLE t; --", &none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(0, count(db, "t"));
    EXPECT_TRUE(capture->messages.empty());
}

TEST_F(DataBaseMaintenanceTest, BackupCopiesTheWholeDatabaseAndFreesItsLock)
{
    {
        VelmarPluginDB printers(path, 1);
        ASSERT_TRUE(printers.Write(VelmarPrinterInformation("S1", "h1", "i1", 0, Poco::Timestamp(0)), {}));
        ASSERT_TRUE(printers.Write(VelmarPrinterInformation("S2", "h2", "i2", 0, Poco::Timestamp(0)), {}));
    }
    const std::string copy = dir.file("copy.db");
    for (bool write : {false, true}) {
        DataBaseSession db(path, write, 1); // holds a lock of its own meanwhile
        ASSERT_TRUE(DataBaseSession::BackupDatabase(db, copy)) << write;
        VelmarPluginDB backup(copy, 1);
        std::vector<VelmarPrinterInformation> rows;
        ASSERT_TRUE(backup.Read(&rows));
        EXPECT_EQ(2u, rows.size());
    }
    EXPECT_TRUE(lockFree());
    // The copy's own failure is not examined.
    DataBaseSession db(path, false, 1);
    EXPECT_TRUE(DataBaseSession::BackupDatabase(db, dir.file("no/such/folder/copy.db")));
    EXPECT_FALSE(dir.exists("no/such/folder/copy.db"));
    EXPECT_TRUE(lines(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(DataBaseMaintenanceTest, PruneRemovesTheOldestShareAcrossTables)
{
    struct Case {
        double percentage;
        std::vector<int> a, b; // what is left
        const char* logged;
    };
    const Case cases[] = {
        {50, {3}, {2, 3}, "Cache has been pruned by 3 records"},
        // A share rounds up to a whole row: the oldest is table a's row 1,
        // not table b's row of the same ID.
        {10, {2, 3}, {1, 2, 3}, "Cache has been pruned by 1 records"},
        {0, {1, 2, 3}, {1, 2, 3}, "Cache has been pruned by 0 records"},
        {-50, {1, 2, 3}, {1, 2, 3}, "Cache has been pruned by -3 records"},
        {150, {}, {}, "Cache has been pruned by 9 records"},
    };
    for (const Case& c : cases) {
        if (Poco::File(path).exists())
            Poco::File(path).remove();
        capture->messages.clear();
        DataBaseSession db(path, true, 1);
        cache(db);
        ASSERT_TRUE(DataBaseSession::Prune(db, tables, c.percentage)) << c.percentage;
        EXPECT_EQ(c.a, ids(db, "a", "id")) << c.percentage;
        EXPECT_EQ(c.b, ids(db, "b", "key")) << c.percentage;
        EXPECT_EQ(std::vector<std::string>{c.logged}, lines(Poco::Message::PRIO_DEBUG)) << c.percentage;
    }
}

TEST_F(DataBaseMaintenanceTest, PruneRefusesAnEmptyListAndNamesThatAreNotColumns)
{
    DataBaseSession db(path, true, 1);
    cache(db);
    const std::string message = "Could not prune records from 'HTTPFileInformationDB' table";
    EXPECT_FALSE(DataBaseSession::Prune(db, {}, 50));
    auto errors = lines(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(message, errors[0]);
    EXPECT_NE(std::string::npos, errors[1].find("ORDER")) << errors[1];

    capture->messages.clear();
    EXPECT_FALSE(DataBaseSession::Prune(db, {{"a", "id", "ts FROM a; DELETE FROM b; --"}}, 50));
    EXPECT_EQ(message, lines(Poco::Message::PRIO_ERROR).at(0));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids(db, "b", "key"));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids(db, "a", "id"));
}

// A database that cannot be opened: every operation fails with its own
// message (a backup has nothing to copy and says true), none throws, and the
// lock is still asked for and given back.
TEST_F(DataBaseMaintenanceTest, WithoutADatabaseEachOperationFailsItsOwnWay)
{
    const std::string unopenable = dir.file("no/such/folder/x.db");
    {
        DataBaseSession db(unopenable, true, 1);
        ASSERT_EQ(nullptr, db.session());
        const auto opening = lines(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(1u, opening.size());
        EXPECT_EQ(0u, opening[0].find("Could not open SQL databse ("));

        capture->messages.clear();
        EXPECT_EQ(0, DataBaseSession::CurrentSize(db));
        const auto size = lines(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(2u, size.size()); // the message, then the exception's text
        EXPECT_EQ("Could not get the current DB size", size[0]);

        capture->messages.clear();
        std::map<std::string, DataBaseSession::TableColumnInfo> columns;
        EXPECT_FALSE(DataBaseSession::TableInformation(db, "t", &columns));
        EXPECT_TRUE(capture->messages.empty());

        EXPECT_TRUE(DataBaseSession::BackupDatabase(db, dir.file("copy.db")));
        EXPECT_FALSE(dir.exists("copy.db"));
        EXPECT_TRUE(capture->messages.empty());

        EXPECT_FALSE(DataBaseSession::Prune(db, tables, 50));
        EXPECT_EQ("Could not prune records from 'HTTPFileInformationDB' table",
                  lines(Poco::Message::PRIO_ERROR).at(0));
    }
    EXPECT_TRUE(lockFree());
}

} // namespace
