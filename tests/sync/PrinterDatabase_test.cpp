#include "sync/SaveSyncState.h"
#include "sync/VelmarPluginDB.h"
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"
#include "tests/sync/DatabaseTestSupport.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>

#include <fcntl.h>
#include <unistd.h>

using namespace Poco::Data::Keywords;

namespace {

class PrinterDatabaseTest : public db_test::DatabaseTest {
protected:
    std::vector<std::string> columns()
    {
        Poco::Data::Session s("SQLite", path);
        std::vector<std::string> names;
        s << "SELECT name FROM pragma_table_info('VelmarPrinterInformation')", into(names), now;
        return names;
    }
    static Poco::JSON::Object::Ptr json(const std::string& text)
    {
        return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    }
};

TEST_F(PrinterDatabaseTest, OldTableGainsItsMissingColumnsAndKeepsItsRows)
{
    {
        Poco::Data::Session s("SQLite", path);
        s << "CREATE TABLE VelmarPrinterInformation ( serial VARCHAR(48) PRIMARY KEY, host VARCHAR(63) UNIQUE NOT "
             "NULL, ID VARCHAR(255) UNIQUE NOT NULL, type INTEGER )",
            now;
        s << "INSERT INTO VelmarPrinterInformation VALUES('S1', '10.0.0.1', 'X:10.0.0.1', 3)", now;
    }
    VelmarPluginDB db(path, 1);
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(columns(), (std::vector<std::string>{"serial", "host", "ID", "type", "crashlogstamp", "revjobpos",
                                                   "syncstate", "curjobpos"}));
    VelmarPrinterInformation row;
    ASSERT_TRUE(db.LookupBySerialNo("S1", row));
    EXPECT_EQ(row.type, 3);
    EXPECT_EQ(row.crashlogstamp.epochMicroseconds(), 0);
    EXPECT_EQ(row.syncstate, "");
    VelmarPluginDB again(path, 1); // a current table is left as it is
    EXPECT_EQ(columns().size(), 8u);
}

TEST_F(PrinterDatabaseTest, WriteLookUpUpdateAndReplace)
{
    VelmarPluginDB db(path, 1);
    VelmarPrinterInformation a("S1", "10.0.0.1", "A:10.0.0.1", 0, Poco::Timestamp(0));
    ASSERT_TRUE(db.Write(a, {}));
    a.syncstate = "{}";
    ASSERT_TRUE(db.Write(a, {})); // the same serial: replaced
    std::vector<VelmarPrinterInformation> rows;
    ASSERT_TRUE(db.Read(&rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].syncstate, "{}");

    VelmarPrinterInformation found("untouched");
    EXPECT_FALSE(db.LookupByPrinterID("nobody", found));
    EXPECT_EQ(found.serial, "untouched");
    ASSERT_TRUE(db.LookupByPrinterID("A:10.0.0.1", found));
    EXPECT_EQ(found.serial, "S1");

    VelmarPrinterInformation change("S1");
    change.syncstate = R"({"directiveid":"debugging"})";
    change.host = "must not be written";
    std::size_t changed = 0;
    ASSERT_TRUE(db.UpdateBySerialNo("S1", change, {"syncstate"}, &changed));
    EXPECT_EQ(changed, 1u);
    ASSERT_TRUE(db.LookupBySerialNo("S1", found));
    EXPECT_EQ(found.syncstate, R"({"directiveid":"debugging"})");
    EXPECT_EQ(found.host, "10.0.0.1");
    EXPECT_TRUE(db.UpdateBySerialNo("S9", change, {"syncstate"}, &changed));
    EXPECT_EQ(changed, 0u);
    EXPECT_FALSE(db.UpdateBySerialNo("S1", change, {"nocolumn"}, &changed));

    // Another serial with the same host replaces the old row.
    VelmarPrinterInformation b("S2", "10.0.0.1", "B:10.0.0.1", 0, Poco::Timestamp(0));
    ASSERT_TRUE(db.Write(b, {}));
    ASSERT_TRUE(db.Read(&rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].serial, "S2");
    ASSERT_TRUE(db.Delete(b));
    ASSERT_TRUE(db.Read(&rows));
    EXPECT_TRUE(rows.empty());
}

TEST_F(PrinterDatabaseTest, UnopenableDatabaseFailsWithoutThrowing)
{
    VelmarPluginDB db(dir.file("no/such/folder/x.db"), 1);
    EXPECT_FALSE(db.IsOpen());
    VelmarPrinterInformation row;
    EXPECT_FALSE(db.LookupBySerialNo("S1", row));
    EXPECT_FALSE(db.Write(row, {}));
    EXPECT_FALSE(VelmarSync::SaveSyncState::InProgress("S1", dir.file("no/such/folder/x.db")));
}

TEST_F(PrinterDatabaseTest, SavedSessionMergesClearsAndNeverClaimsAMissingRow)
{
    {
        VelmarPluginDB db(path, 1);
        ASSERT_TRUE(db.Write(VelmarPrinterInformation("S1", "h", "i", 0, Poco::Timestamp(0)), {}));
    }
    {
        VelmarSync::SaveSyncState state("S1", "h", path);
        EXPECT_FALSE(state.InProgress());
        ASSERT_TRUE(state.UpdateSyncSession(json(R"({"directiveid":"debugging"})")));
        ASSERT_TRUE(state.UpdateSyncSession(json(R"({"features":7})")));
        ASSERT_TRUE(state.UpdateSyncSession(json(R"({"directiveid":"other"})")));
        EXPECT_TRUE(VelmarSync::SaveSyncState::InProgress("S1", path));
        Poco::JSON::Object::Ptr stored;
        ASSERT_TRUE(VelmarSync::SaveSyncState::ReadSyncSession("S1", path, &stored));
        EXPECT_EQ(stored->getValue<std::string>("directiveid"), "other");
        EXPECT_EQ(stored->getValue<int>("features"), 7);
        VelmarSync::SaveSyncState second("S1", "h", path); // loads what the first stored
        EXPECT_TRUE(second.InProgress());
        ASSERT_TRUE(second.ClearSyncSession());
        EXPECT_FALSE(VelmarSync::SaveSyncState::InProgress("S1", path));
    }
    {
        VelmarSync::SaveSyncState orphan("NO-ROW", "h", path);
        EXPECT_FALSE(orphan.InProgress());
        EXPECT_FALSE(orphan.UpdateSyncSession(json(R"({"directiveid":"debugging"})")));
    }
    {
        VelmarPluginDB db(path, 1);
        VelmarPrinterInformation bad("S1");
        bad.syncstate = "not json";
        ASSERT_TRUE(db.UpdateBySerialNo("S1", bad, {"syncstate"}));
    }
    EXPECT_FALSE(VelmarSync::SaveSyncState::InProgress("S1", path));
}

// What an apply removed and has not replaced outlives every end of the
// session, yet alone never passes for an apply in progress.
TEST_F(PrinterDatabaseTest, KeptRestoresOutliveTheSessionUntilDropped)
{
    {
        VelmarPluginDB db(path, 1);
        ASSERT_TRUE(db.Write(VelmarPrinterInformation("S1", "h", "i", 0, Poco::Timestamp(0)), {}));
    }
    {
        VelmarSync::VelmarSaveSyncState state("S1", "h", path);
        ASSERT_TRUE(state.UpdateSyncSession(json(R"({"directiveid":"debugging"})")));
        ASSERT_TRUE(state.KeepForRestore("preset", "Colour Proof", json(R"({"file":"a"})")));
        ASSERT_TRUE(state.KeepForRestore("preset", "Draft", Poco::Dynamic::Var("b")));
        ASSERT_TRUE(state.KeepForRestore("media", "Plain", Poco::Dynamic::Var("c")));
        ASSERT_TRUE(state.DropRestore("preset", "Draft"));
        ASSERT_TRUE(state.DropRestore("preset", "never kept"));
        EXPECT_TRUE(state.InProgress());
    } // the run's end clears the session
    EXPECT_FALSE(VelmarSync::SaveSyncState::InProgress("S1", path));
    {
        VelmarSync::SaveSyncState state("S1", "h", path);
        state.KeepSession();
        EXPECT_FALSE(state.InProgress());
        EXPECT_EQ(state.RestoreKinds(), (std::vector<std::string>{"media", "preset"}));
        Poco::JSON::Object::Ptr presets = state.Restores("preset");
        EXPECT_EQ(presets->size(), 1u);
        EXPECT_EQ(presets->getObject("Colour Proof")->getValue<std::string>("file"), "a");
        EXPECT_EQ(state.Restores("colour")->size(), 0u);
        ASSERT_TRUE(state.ClearSyncSession());
        ASSERT_TRUE(state.DropRestore("preset", "Colour Proof"));
        ASSERT_TRUE(state.DropRestore("media", "Plain"));
    }
    Poco::JSON::Object::Ptr stored;
    ASSERT_TRUE(VelmarSync::SaveSyncState::ReadSyncSession("S1", path, &stored));
    EXPECT_EQ(stored->size(), 0u);
    VelmarSync::SaveSyncState orphan("NO-ROW", "h", path);
    EXPECT_FALSE(orphan.KeepForRestore("preset", "x", Poco::Dynamic::Var("y")));
}

TEST_F(PrinterDatabaseTest, RunStateDeletesOnlyFilesInsideTheWorkFolder)
{
    {
        VelmarPluginDB db(path, 1);
        ASSERT_TRUE(db.Write(VelmarPrinterInformation("S1", "h", "i", 0, Poco::Timestamp(0)), {}));
    }
    const std::string inside = Ombrix::NewWorkPath("pkg");
    kvt_test::WriteFile(inside, "package");
    const std::string insideDir = Ombrix::NewWorkPath("vu");
    Poco::File(insideDir + "/sub").createDirectories();
    const std::string outside = dir.write("keep.zip", "user data");
    {
        VelmarSync::VelmarSaveSyncState state("S1", "h", path);
        Poco::JSON::Object::Ptr members(new Poco::JSON::Object);
        members->set("syncfile", inside);
        members->set("tempdir", insideDir);
        ASSERT_TRUE(state.UpdateSyncSession(members));
    }
    EXPECT_FALSE(Poco::File(inside).exists());
    EXPECT_FALSE(Poco::File(insideDir).exists());
    EXPECT_FALSE(VelmarSync::SaveSyncState::InProgress("S1", path));
    {
        VelmarSync::VelmarSaveSyncState state("S1", "h", path);
        Poco::JSON::Object::Ptr members(new Poco::JSON::Object);
        members->set("syncfile", outside);
        members->set("tempdir", Ombrix::WorkFolder() + "/../..");
        ASSERT_TRUE(state.UpdateSyncSession(members));
    }
    EXPECT_EQ(kvt_test::ReadFile(outside), "user data");
    EXPECT_TRUE(Poco::File(Ombrix::WorkFolder()).exists());
}

// The package copy is written through the descriptor that created it: a
// link planted under its name meanwhile receives nothing. Streams read from
// a file (copied by the kernel) and other streams behave alike, from where
// the stream stands, and are rewound afterwards.
TEST(SaveSyncStateHelpers, FileCopyGoesThroughTheDescriptorWhateverTheNameLeadsTo)
{
    kvt_test::TempDir dir;
    const std::string bytes = std::string(300000, 'p') + "end";
    const std::string package = dir.write("package.zip", bytes);
    const std::string outside = dir.write("outside", "user data");
    struct Case {
        const char* what;
        bool fromFile;
        std::streamoff start;
    };
    const Case cases[] = {{"a memory stream", false, 0}, {"a file", true, 0}, {"a file part read", true, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream memory(bytes);
        Ombrix::FileReader file(package);
        std::istream& in = c.fromFile ? static_cast<std::istream&>(file) : memory;
        ASSERT_TRUE(in.good());
        in.seekg(c.start);
        const std::string name = dir.file("copy");
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Swapped between the creation and the copy.
        ASSERT_EQ(::rename(name.c_str(), dir.file("moved").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
        EXPECT_TRUE(VelmarSync::SaveSyncState::CreateFileCopy(fd, in));
        ::close(fd);
        EXPECT_EQ(kvt_test::ReadFile(outside), "user data");
        EXPECT_EQ(kvt_test::ReadFile(dir.file("moved")), bytes.substr(static_cast<std::size_t>(c.start)));
        EXPECT_EQ(in.tellg(), 0); // rewound
        Poco::File(name).remove();
        Poco::File(dir.file("moved")).remove();
    }
}

TEST(SaveSyncStateHelpers, FileCopyAndConversions)
{
    kvt_test::TempDir dir;
    std::istringstream in(std::string(20000, 'x') + "end");
    ASSERT_TRUE(VelmarSync::SaveSyncState::CreateFileCopy(dir.file("copy"), in));
    EXPECT_EQ(kvt_test::ReadFile(dir.file("copy")).size(), 20003u);
    std::string again;
    std::getline(in, again); // rewound: readable again
    EXPECT_EQ(again.size(), 20003u);
    in.setstate(std::ios::eofbit);
    EXPECT_FALSE(VelmarSync::SaveSyncState::CreateFileCopy(dir.file("copy2"), in));

    auto object = Poco::JSON::Parser().parse(R"({"n":5,"s":"t"})").extract<Poco::JSON::Object::Ptr>();
    std::map<std::string, std::string> map{{"s", "kept"}};
    VelmarSync::SaveSyncState::ObjectToSyncMap(object, &map);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"n", "5"}, {"s", "kept"}}));
    std::vector<std::string> list{"a"};
    auto array = Poco::JSON::Parser().parse(R"(["b","c"])").extract<Poco::JSON::Array::Ptr>();
    VelmarSync::SaveSyncState::ArrayToSyncVector(array, &list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
