// Files the program hands to framework calls: created owner-only below its
// private work folder, holding exactly what was written, gone afterwards.
#include "sync/WorkFile.h"
#include "sync/WorkFolder.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace {

TEST(WorkFile, IsPrivateHoldsWhatWasWrittenAndGoesAway)
{
    kvt_test::TempDir tmp;
    const char* was = ::getenv("TMPDIR");
    const std::string old = was ? was : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string path;
    {
        Ombrix::WorkFile file("resource");
        path = file.Path();
        EXPECT_TRUE(Ombrix::IsInsideWorkFolder(path)) << path;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string bytes(100000, '\x7f');
        std::istringstream in(bytes + std::string("\0end", 4));
        EXPECT_TRUE(file.Write(in));
        EXPECT_EQ(kvt_test::ReadFile(path), bytes + std::string("\0end", 4));
    }
    EXPECT_FALSE(Poco::File(path).exists());
    if (was) {
        ::setenv("TMPDIR", old.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

} // namespace
