// What the saved session names is opened or deleted only when it is really a
// file or folder of the work folder, whatever links, ".." or FIFOs the name
// goes through; a package copy is read through its descriptor, seekable as
// the zip reader needs.
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class WorkFolderEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = Ombrix::NewWorkPath("entries");
        Poco::File(base).createDirectories();
        kvt_test::WriteFile(base + "/file.zip", "package bytes");
        Poco::File(base + "/folder/sub").createDirectories();
        ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/out").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/file.zip").c_str(), (base + "/link.zip").c_str()), 0);
        outside.write("victim.zip", "user data");
    }
    void TearDown() override { Poco::File(base).remove(true); }

    kvt_test::TempDir outside;
    std::string base;
};

TEST_F(WorkFolderEntries, OnlyRegularFilesAndFoldersReallyInsideAreEntries)
{
    const struct {
        std::string name;
        bool entry;
    } cases[] = {
        {"/file.zip", true},
        {"/folder", true},
        {"/folder/../file.zip", true},
        {"/out/../file.zip", false}, // ".." climbs from the link's target
        {"/out/victim.zip", false},
        {"/link.zip", false}, // a link, even to a file inside
        {"/fifo", false},
        {"/missing", false},
        {"/..", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ombrix::WorkFolderEntry(base + c.name).empty(), !c.entry) << c.name;
        Ombrix::WorkFileReader reader(base + c.name);
        EXPECT_EQ(reader.is_open(), c.entry && c.name != "/folder") << c.name;
        EXPECT_EQ(reader.fail(), !reader.is_open()) << c.name;
    }
    EXPECT_TRUE(Ombrix::IsInsideWorkFolder(base + "/missing"));
    EXPECT_FALSE(Ombrix::IsInsideWorkFolder(base + "/out/../victim.zip"));
    EXPECT_FALSE(Ombrix::IsInsideWorkFolder(""));
}

TEST_F(WorkFolderEntries, RemovalLeavesWhatIsNoEntryAlone)
{
    std::string why;
    EXPECT_FALSE(Ombrix::RemoveWorkFolderEntry(base + "/out/../victim.zip", &why));
    EXPECT_EQ(why, "outside the work folder");
    EXPECT_FALSE(Ombrix::RemoveWorkFolderEntry(base + "/fifo", &why));
    EXPECT_EQ(why, "neither a file nor a folder");
    EXPECT_FALSE(Ombrix::RemoveWorkFolderEntry(base + "/link.zip", nullptr));
    EXPECT_TRUE(Poco::File(base + "/file.zip").exists());
    EXPECT_TRUE(Ombrix::RemoveWorkFolderEntry(base + "/missing", nullptr));
    // A folder goes with its contents; a link in it goes as a link.
    ASSERT_EQ(::symlink(outside.path().c_str(), (base + "/folder/sub/out").c_str()), 0);
    EXPECT_TRUE(Ombrix::RemoveWorkFolderEntry(base + "/folder", nullptr));
    EXPECT_FALSE(Poco::File(base + "/folder").exists());
    EXPECT_TRUE(Ombrix::RemoveWorkFolderEntry(base + "/file.zip", nullptr));
    EXPECT_FALSE(Poco::File(base + "/file.zip").exists());
    EXPECT_EQ(kvt_test::ReadFile(outside.file("victim.zip")), "user data");
}

TEST_F(WorkFolderEntries, ReaderSeeksAsTheZipReaderDoes)
{
    const std::string bytes(200000, 'x');
    kvt_test::WriteFile(base + "/big.zip", bytes + "tail");
    Ombrix::WorkFileReader in(base + "/big.zip");
    ASSERT_TRUE(in.is_open());
    in.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<long>(in.tellg()), 200004);
    in.seekg(-4, std::ios::end);
    std::string tail(4, '\0');
    in.read(&tail[0], 4);
    EXPECT_EQ(tail, "tail");
    in.seekg(100, std::ios::beg);
    in.seekg(10, std::ios::cur);
    EXPECT_EQ(static_cast<long>(in.tellg()), 110);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.size(), 200004u - 110);
    in.clear();
    in.seekg(0);
    EXPECT_EQ(in.get(), 'x');
}

} // namespace
