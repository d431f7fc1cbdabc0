// The key files of CreateKeys in a folder others can write: a name swapped
// while the keys are made never takes the key's place, and nothing of the
// key reaches what was swapped in.
#include "agent/Kadrill.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/support/StatusLog.h"
#include "tests/support/TestFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/Delegate.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {


class KadrillKeys : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SignatureTool::Initialize(); }
    static void TearDownTestSuite() { SignatureTool::Uninitialize(); }

    // The file the action stages for a key file, beside it.
    std::string Staged(const std::string& key) const
    {
        std::vector<std::string> names;
        Poco::File(dir.path()).list(names);
        for (const std::string& name : names)
            if (name.compare(0, key.size() + 2, "." + key + ".") == 0)
                return dir.file(name);
        return std::string();
    }

    kvt_test::TempDir dir;
    Poco::AutoPtr<Kadrill> app = new Kadrill;
};

TEST_F(KadrillKeys, ANameSwappedWhileTheKeysAreMadeNeverTakesTheKeysPlace)
{
    const std::string victim = dir.write("victim.txt", "keep me");
    const struct
    {
        const char* what;
        bool link;
    } cases[] = {{"an intruder's empty file", false}, {"a link to another file", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string privateKey = dir.write("pri.pem", "old private key");
        const std::string publicKey = dir.file("pub.pem");
        const std::string intruder = dir.file("intruder");
        int held = -1;  // the intruder keeps its file open
        // When the key maker starts, the key files are open.
        kvt_test::AtUpdate attack;
        attack.message = "creating RSA keys";
        attack.action = [&] {
            if (c.link)
                ASSERT_EQ(0, ::symlink(victim.c_str(), intruder.c_str()));
            else
                ASSERT_LE(0, held = ::open(intruder.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644));
            const std::string staged = Staged("pri.pem");
            ASSERT_FALSE(staged.empty());
            ASSERT_EQ(0, ::rename(intruder.c_str(), staged.c_str()));
        };
        app->statusEvent += Poco::delegate(&attack, &kvt_test::AtUpdate::On);
        const bool made = app->CreateRSAKeys("1024", "Large", privateKey, publicKey, "");
        app->statusEvent -= Poco::delegate(&attack, &kvt_test::AtUpdate::On);

        EXPECT_TRUE(attack.ran);
        EXPECT_FALSE(made);
        struct stat info;
        ASSERT_EQ(0, ::lstat(privateKey.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ("old private key", kvt_test::ReadFile(privateKey));
        EXPECT_EQ("keep me", kvt_test::ReadFile(victim));
        if (held >= 0)
        {
            ASSERT_EQ(0, ::fstat(held, &info));
            EXPECT_EQ(0, info.st_size);
            ::close(held);
        }
        EXPECT_FALSE(Poco::File(publicKey).exists());
        for (const char* key : {"pri.pem", "pub.pem"})
            if (!Staged(key).empty())
                ::unlink(Staged(key).c_str());
    }
}

} // namespace
