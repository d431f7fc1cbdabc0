// The package writer deflates entries on several threads and must still make,
// byte for byte, the archive POCO's zip writer makes of the same entries.
#include "sync/engine/PackageWriter.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<std::string, std::string>> Entries;

const Poco::DateTime kStamp(2026, 12, 18, 6, 30, 15);

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Text that deflates into many blocks, with repeats far apart.
std::string text(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "{\"media" + std::to_string(i % 977) + "\":\"" + std::to_string(i * 7919 % 100003) + "\"},";
    s.resize(n);
    return s;
}

// The entries a retrieval writes: profiles that do not shrink, small files,
// an empty one, names with folders and non-ASCII letters, a large manifest last.
Entries retrievalLike()
{
    Entries e;
    e.push_back({"presets/Proof hold", "template\n"});
    e.push_back({"logicalprinters/Druck\xC3\xA4r", text(300)});
    for (unsigned i = 0; i < 12; ++i)
        e.push_back({"profilesdesc/OUTPUT/" + std::to_string(20 - i), randomBytes((i + 1) * 24576 + i, i)});
    e.push_back({"mediacatalogdesc", ""});
    // Past the size whose deflated room is taken at once: its room grows.
    e.push_back({"manifest", text(3 << 20)});
    return e;
}

std::string withPoco(const Entries& entries)
{
    std::stringstream out;
    Poco::Zip::Compress zip(out, true, false);
    for (const auto& e : entries) {
        std::istringstream in(e.second);
        Poco::Path path;
        path.setFileName(e.first);
        zip.addFile(in, kStamp, path, Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
    }
    zip.close();
    return out.str();
}

std::string withWriter(const Entries& entries, unsigned threads, bool borrowed)
{
    std::stringstream out;
    velmar_package::PackageWriter writer(out, threads);
    for (const auto& e : entries) {
        if (borrowed) {
            writer.addBorrowed(e.first, e.second, kStamp);
        } else {
            std::string data = writer.buffer();
            data.assign(e.second);
            writer.add(e.first, std::move(data), kStamp);
        }
    }
    writer.close();
    return out.str();
}

TEST(PackageWriter, MakesTheArchivePocosWriterMakesWhateverTheThreads)
{
    const Entries entries = retrievalLike();
    const std::string expected = withPoco(entries);
    for (unsigned threads : {1u, 3u, 8u})
        for (bool borrowed : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (borrowed ? " threads, borrowed" : " threads"));
            const std::string made = withWriter(entries, threads, borrowed);
            ASSERT_EQ(expected.size(), made.size());
            EXPECT_TRUE(expected == made);
        }
}

TEST(PackageWriter, EntriesReadBackInTheOrderAdded)
{
    const Entries entries = retrievalLike();
    std::stringstream package(withWriter(entries, 4, false));
    Poco::Zip::ZipArchive archive(package);
    ASSERT_EQ(entries.size(), std::size_t(std::distance(archive.headerBegin(), archive.headerEnd())));
    std::vector<std::pair<std::streamoff, std::string>> byOffset;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        package.clear();
        Poco::Zip::ZipInputStream in(package, it->second);
        std::ostringstream bytes;
        Poco::StreamCopier::copyStream(in, bytes);
        byOffset.push_back({it->second.getStartPos(), it->first});
        bool found = false;
        for (const auto& e : entries)
            if (e.first == it->first) {
                EXPECT_TRUE(e.second == bytes.str()) << it->first;
                found = true;
            }
        EXPECT_TRUE(found) << it->first;
    }
    std::sort(byOffset.begin(), byOffset.end());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].first, byOffset[i].second);
}

// A stream that fails partway: the failure reaches close(), which throws.
class FailingBuffer : public std::stringbuf
{
public:
    explicit FailingBuffer(std::size_t room) : m_room(room) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (static_cast<std::size_t>(n) > m_room)
            return 0;
        m_room -= static_cast<std::size_t>(n);
        return std::stringbuf::xsputn(s, n);
    }

private:
    std::size_t m_room;
};

TEST(PackageWriter, AStreamThatFailsMakesAddOrCloseThrow)
{
    FailingBuffer buffer(200000);
    std::ostream out(&buffer);
    velmar_package::PackageWriter writer(out, 2);
    bool thrown = false;
    try {
        for (unsigned i = 0; i < 40; ++i)
            writer.add("profilesdesc/OUTPUT/" + std::to_string(i), randomBytes(65536, i), kStamp);
        writer.close();
    } catch (const Poco::IOException&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
}

} // namespace
