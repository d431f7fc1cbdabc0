// Server files: reads in parts, writes from another process, refusals.
#include "TavikTestSupport.h"

#include "platform/tavik/TavikFiles.h"

using namespace tavik_test;

namespace {

struct FileSession : WithSession<FT_openSession, FT_closeSession> {
    using WithSession::WithSession;
    // The whole file, read in parts of `part` bytes; "<status>" on failure.
    std::string read(const char* path, int32_t part = 32767)
    {
        int32_t length = 0;
        if (int status = FT_getFileLength(&s, path, &length, nullptr))
            return "<" + std::to_string(status) + ">";
        std::string out;
        std::vector<char> buffer(std::size_t(part) + 1);
        while (int32_t(out.size()) < length) {
            int32_t size = part;
            if (int status = FT_read(&s, path, buffer.data(), int32_t(out.size()), &size, nullptr))
                return "<" + std::to_string(status) + ">";
            if (size == 0)
                break;
            out.append(buffer.data(), std::size_t(size));
        }
        return out;
    }
};

} // namespace

TEST(TavikFiles, AFileWrittenByOneProcessIsReadByAnother)
{
    std::string address = seedServer("colour");
    std::string content(70000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 26);
    int child = inChild([&] {
        FileSession b(address);
        int s1 = FT_mkdir(&b.s, "/not-scsi0/x", nullptr);
        int s2 = FT_mkdir(&b.s, "/not-scsi0/x/y", nullptr);
        int s3 = FT_write(&b.s, "/not-scsi0/x/y/rules.xml", content.data(), 0, int32_t(content.size()), nullptr);
        return s1 == 0 && s2 == 0 && s3 == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, child);
    FileSession a(address);
    EXPECT_EQ(content, a.read("/not-scsi0/x/y/rules.xml"));   // three parts
    EXPECT_EQ(content, a.read("/not-scsi0/x/y/rules.xml", 1000));
    int32_t exists = -1;
    ASSERT_EQ(0, FT_fileExists(&a.s, "/not-scsi0/x/y/rules.xml", &exists, nullptr));
    EXPECT_EQ(1, exists);
    ASSERT_EQ(0, FT_fileExists(&a.s, "/not-scsi0/x", &exists, nullptr));
    EXPECT_EQ(2, exists);

    // Writing past the start keeps what is before; offset 0 replaces.
    ASSERT_EQ(0, FT_write(&a.s, "/not-scsi0/x/y/rules.xml", "ZZ", 2, 2, nullptr));
    EXPECT_EQ("abZZef", a.read("/not-scsi0/x/y/rules.xml").substr(0, 6));
    ASSERT_EQ(0, FT_write(&a.s, "/not-scsi0/x/y/rules.xml", "new", 0, 3, nullptr));
    EXPECT_EQ("new", a.read("/not-scsi0/x/y/rules.xml"));
    ASSERT_EQ(0, FT_delete(&a.s, "/not-scsi0/x/y/rules.xml", nullptr));
    ASSERT_EQ(0, FT_fileExists(&a.s, "/not-scsi0/x/y/rules.xml", &exists, nullptr));
    EXPECT_EQ(0, exists);
}

TEST(TavikFiles, TheFixturesConfigurationFileReads)
{
    FileSession a(seedServer("colour2"));
    EXPECT_NE(std::string::npos, a.read("/scsi0/dev0/papercatalog/data/sysconfig.xml").find("ForceUniqueName=\"no\""));
}

TEST(TavikFiles, Refusals)
{
    FileSession a(seedServer("colour"));
    struct Case {
        const char* what;
        std::function<int()> call;
        int status;
    } cases[] = {
        {"volume", [&] { return FT_mkdir(&a.s, "/newvolume", nullptr); }, OSTREL_E_ARGUMENT},
        {"missing parent", [&] { return FT_mkdir(&a.s, "/not-scsi0/a/b", nullptr); }, OSTREL_E_NOT_FOUND},
        {"existing directory", [&] { return FT_mkdir(&a.s, "/scsi0/dev0", nullptr); }, OSTREL_E_EXISTS},
        {"write without parent", [&] { return FT_write(&a.s, "/not-scsi0/a/f", "x", 0, 1, nullptr); },
         OSTREL_E_NOT_FOUND},
        {"write over a directory", [&] { return FT_write(&a.s, "/scsi0/dev0", "x", 0, 1, nullptr); },
         OSTREL_E_ARGUMENT},
        {"leaving the tree", [&] { return FT_write(&a.s, "/not-scsi0/../../server.json", "{}", 0, 2, nullptr); },
         OSTREL_E_ARGUMENT},
        {"root", [&] { return FT_delete(&a.s, "/", nullptr); }, OSTREL_E_ARGUMENT},
        {"delete a directory", [&] { return FT_delete(&a.s, "/scsi0/dev0", nullptr); }, OSTREL_E_ARGUMENT},
        {"delete a missing file", [&] { return FT_delete(&a.s, "/not-scsi0/nothing", nullptr); }, OSTREL_E_NOT_FOUND},
        {"length of a missing file", [&] { int32_t n; return FT_getFileLength(&a.s, "/x/y", &n, nullptr); },
         OSTREL_E_NOT_FOUND},
        {"null length", [&] { return FT_getFileLength(&a.s, "/scsi0/dev0", nullptr, nullptr); },
         OSTREL_E_ARGUMENT},
        {"negative offset", [&] { char b[4]; int32_t n = 4; return FT_read(&a.s, "/x", b, -1, &n, nullptr); },
         OSTREL_E_ARGUMENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, c.call()) << c.what;
    EXPECT_TRUE(Poco::File(osim::serverDir(osim::serverOf(a.h)->address()) + "/server.json").getSize() > 10);
    OstrelSessionHandle none{};
    int32_t n = 0;
    EXPECT_EQ(OSTREL_E_HANDLE, FT_getFileLength(&none, "/scsi0", &n, nullptr));
}
