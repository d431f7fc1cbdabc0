// What the saved session names is opened or deleted only when it is really a
// file or folder of the work folder, whatever links, ".." or FIFOs the name
// goes through; a package copy is read through its descriptor, seekable as
// the zip reader needs. What runs that ended left in it is removed, and
// nothing else (not a live run's, not what a saved session names, not a
// link, a FIFO or a name the program does not make).
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

class WorkFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = ::getenv("TMPDIR");
        m_oldTmp = old ? old : "";
        m_hadTmp = old != nullptr;
        ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        Poco::File(dir.file("tmp")).createDirectories();
    }
    void TearDown() override
    {
        if (m_hadTmp) {
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // The id of a process that has ended.
    static pid_t endedProcess()
    {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
        return child;
    }
    std::vector<std::string> names(const std::string& folder) const
    {
        std::vector<std::string> list;
        Poco::File(folder).list(list);
        std::sort(list.begin(), list.end());
        return list;
    }

    kvt_test::TempDir dir;

private:
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

TEST_F(WorkFolderTest, LeftoversOfEndedRunsAreRemovedAndNothingElse)
{
    const std::string folder = Ombrix::WorkFolder();
    const std::string dead = "tmp" + std::to_string(endedProcess());
    const std::string live = "tmp" + std::to_string(::getpid());
    Poco::File(dir.file("outside")).createDirectories();
    kvt_test::WriteFile(dir.file("outside/keep"), "user data");

    // Removed: what an ended run made and nothing names.
    Poco::File(folder + "/" + dead + "aaaaaa-patches").createDirectories();
    kvt_test::WriteFile(folder + "/" + dead + "aaaaaa-patches/P2.bin", "download");
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (folder + "/" + dead + "aaaaaa-patches/link").c_str()), 0);
    kvt_test::WriteFile(folder + "/" + dead + "baaaaa-package", "copy");
    kvt_test::WriteFile(folder + "/" + dead + "caaaaa", "no stem");
    // Left: named by a saved session, a live run's, a link, a FIFO, names
    // the program does not make.
    kvt_test::WriteFile(folder + "/" + dead + "daaaaa-package", "still saved");
    Poco::File(folder + "/" + live + "aaaaaa-patches").createDirectories();
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (folder + "/" + dead + "eaaaaa-patches").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/" + dead + "faaaaa-package").c_str(), 0600), 0);
    for (const std::string& other : {std::string("notours.txt"), dead + "ab-patches", dead + "gaaaaa.bak",
                                     std::string("tmpaaaaaa-patches"), dead + "haaaaa-"}) {
        kvt_test::WriteFile(folder + "/" + other, "x");
    }

    const std::string saved = dead + "daaaaa-package";
    EXPECT_EQ(Ombrix::RemoveLeftovers([&](const std::string& name) { return name == saved; }), 3);

    std::vector<std::string> expected{"notours.txt",
                                      dead + "ab-patches",
                                      dead + "daaaaa-package",
                                      dead + "eaaaaa-patches",
                                      dead + "faaaaa-package",
                                      dead + "gaaaaa.bak",
                                      dead + "haaaaa-",
                                      live + "aaaaaa-patches",
                                      "tmpaaaaaa-patches"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(folder), expected);
    EXPECT_EQ(kvt_test::ReadFile(dir.file("outside/keep")), "user data") << "no link was followed";
}

TEST_F(WorkFolderTest, AWorkFolderThatIsNotPrivateIsLeftAlone)
{
    const std::string folder = Ombrix::WorkFolder();
    const std::string leftover = folder + "/tmp" + std::to_string(endedProcess()) + "aaaaaa-patches";
    Poco::File(leftover).createDirectories();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(Ombrix::RemoveLeftovers([](const std::string&) { return false; }), 0);
    EXPECT_TRUE(Poco::File(leftover).exists());
    ::chmod(folder.c_str(), 0700);
}

} // namespace
