// Files and folders held by their descriptors: the stream over a created
// file, its sealing and renaming, and names swapped while they are held.
#include "common/HeldFiles.h"
#include "tests/support/TestFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using kvt_common::HeldFolder;
using kvt_common::OwnedFile;

std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    Poco::File(directory).list(names);
    return names;
}

mode_t ModeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(OwnedFile, WritesSeeksReadsAndIsCutToWhatWasWritten)
{
    kvt_test::TempDir dir;
    const HeldFolder folder = HeldFolder::Open(dir.path());
    std::string path;
    {
        OwnedFile file(folder, "#stage-", 0600);
        path = file.Path();
        EXPECT_EQ(0600u, ModeOf(path));
        std::iostream& stream = file.Stream();
        stream << std::string(20000, 'a');
        // A copy that broke off is written over from where it began.
        stream.seekp(100);
        stream << "xyz";
        EXPECT_EQ(103, stream.tellp());
        file.Seal();
        std::string back((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string(100, 'a') + "xyz", back);
        stream.clear();
        stream.seekg(0, std::ios::end);
        EXPECT_EQ(103, stream.tellg());
        stream.seekg(50);
        char ch = 0;
        EXPECT_TRUE(stream.get(ch));
        EXPECT_EQ('a', ch);
    }
    // Not committed: gone with its holder.
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(OwnedFile, TakesTheTargetsPlaceOnlyOnCommitAndUnderFreshNames)
{
    kvt_test::TempDir dir;
    const HeldFolder folder = HeldFolder::Open(dir.path());
    const std::string target = dir.write("key.pem", "old");
    {
        OwnedFile first(folder, ".key.pem.", 0600);
        OwnedFile second(folder, ".key.pem.", 0600);
        EXPECT_NE(first.Name(), second.Name());
        first.Stream() << "new";
        EXPECT_EQ("old", kvt_test::ReadFile(target));
        first.Commit("key.pem");
    }
    EXPECT_EQ("new", kvt_test::ReadFile(target));
    EXPECT_EQ(0600u, ModeOf(target));
    EXPECT_EQ(std::vector<std::string>{"key.pem"}, Names(dir.path()));
}

// Someone renames their own file or a link over the name while it is written:
// nothing written reaches them, and what they put there never takes the target's place.
TEST(OwnedFile, ANameSwappedWhileItIsWrittenIsRefusedAtCommit)
{
    const struct
    {
        const char* what;
        bool link;
    } cases[] = {{"a file", false}, {"a link", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        kvt_test::TempDir dir;
        const HeldFolder folder = HeldFolder::Open(dir.path());
        const std::string target = dir.write("key.pem", "old");
        const std::string victim = dir.write("victim", "keep me");
        std::string staged;
        {
            OwnedFile file(folder, ".key.pem.", 0600);
            staged = file.Path();
            const std::string planted = dir.file("planted");
            if (c.link)
                ASSERT_EQ(0, ::symlink(victim.c_str(), planted.c_str()));
            else
                dir.write("planted", "");
            ASSERT_EQ(0, ::rename(planted.c_str(), staged.c_str()));
            file.Stream() << "secret";
            EXPECT_THROW(file.Commit("key.pem"), Poco::WriteFileException);
        }
        EXPECT_EQ("old", kvt_test::ReadFile(target));
        EXPECT_EQ("keep me", kvt_test::ReadFile(victim));
        // What was planted is not ours to remove.
        EXPECT_EQ(c.link ? "keep me" : "", kvt_test::ReadFile(staged));
    }
}

TEST(HeldFolder, WritesStayInTheFolderHeldWhenItsPathIsSwappedForALink)
{
    kvt_test::TempDir dir;
    Poco::File(dir.file("root/pkg")).createDirectories();
    Poco::File(dir.file("outside")).createDirectories();
    ASSERT_EQ(0, ::symlink(dir.file("outside").c_str(), dir.file("root/link").c_str()));
    const HeldFolder root = HeldFolder::Open(dir.file("root"));
    EXPECT_THROW(root.Sub("link", false), Poco::OpenFileException);
    EXPECT_THROW(root.Sub("link", true), Poco::OpenFileException);
    EXPECT_THROW(root.Sub("..", true), Poco::OpenFileException);

    const HeldFolder package = root.Sub("pkg", false);
    const HeldFolder version = package.Sub("1.0", true);
    EXPECT_TRUE(version.IsAt(dir.file("root/pkg/1.0/")));
    ASSERT_EQ(0, ::rename(dir.file("root/pkg").c_str(), dir.file("root/aside").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("outside").c_str(), dir.file("root/pkg").c_str()));
    EXPECT_FALSE(version.IsAt(dir.file("root/pkg/1.0/")));
    {
        OwnedFile file(version, "f-", 0644);
        file.Stream() << "content";
        file.Commit("file.txt");
    }
    EXPECT_EQ("content", kvt_test::ReadFile(dir.file("root/aside/1.0/file.txt")));
    EXPECT_TRUE(Names(dir.file("outside")).empty());
}

} // namespace
