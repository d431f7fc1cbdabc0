// Ombrix applying packages built to take its memory: one entry (the
// manifest, a preset file, a preflight file, a profile, the media list)
// expands far past what an entry may, or the manifest parses into a huge
// tree, or the package's directory holds a huge number of entries. The item
// fails with a line that names the limit, nothing of the entry reaches the
// server, the rest of the package applies as a clean apply does, and no run
// of the program takes 256 MiB. (Slow: every apply waits for an idle server.)
#include "tests/e2e/OmbrixFaultsSupport.h"
#include "tests/support/ZipBytes.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Zip/Compress.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <streambuf>

namespace {

using kvt_test::Items;
using kvt_test::OmbrixHarness;
using kvt_test::ServerItems;

const char* const kA = "127.0.0.231";     // the configured server, colour
const char* const kB = "127.0.0.232";     // the target of the hostile package
const char* const kClean = "127.0.0.233"; // the same target, given the package as retrieved

const std::size_t kMiB = std::size_t(1) << 20;

// Bytes made as they are read: a head, one byte many times, a tail.
class RepeatBuffer : public std::streambuf
{
public:
    RepeatBuffer(std::string head, char fill, std::size_t count, std::string tail)
        : m_head(std::move(head)), m_tail(std::move(tail)), m_left(count), m_block(64 * 1024, fill)
    {
    }

protected:
    int_type underflow() override
    {
        for (;;) {
            if (m_part == 0) {
                m_part = 1;
                if (!m_head.empty())
                    return serve(&m_head[0], m_head.size());
            } else if (m_part == 1 && m_left > 0) {
                const std::size_t n = std::min(m_left, m_block.size());
                m_left -= n;
                return serve(&m_block[0], n);
            } else if (m_part == 1) {
                m_part = 2;
                if (!m_tail.empty())
                    return serve(&m_tail[0], m_tail.size());
            } else {
                return traits_type::eof();
            }
        }
    }

private:
    int_type serve(char* bytes, std::size_t size)
    {
        setg(bytes, bytes, bytes + size);
        return traits_type::to_int_type(*gptr());
    }

    std::string m_head, m_tail;
    std::size_t m_left;
    std::string m_block;
    int m_part = 0;
};

// What takes the place of a package entry: its bytes as a stream.
using Replacement = std::function<std::unique_ptr<std::streambuf>(const std::string& original)>;

Replacement Repeated(char fill, std::size_t count)
{
    return [=](const std::string&) { return std::unique_ptr<std::streambuf>(new RepeatBuffer("", fill, count, "")); };
}

// The original text with `count` bytes of `fill` (or of `unit` repeated)
// before its last byte: a manifest's closing brace, a media list's last line.
Replacement Padded(char fill, std::size_t count)
{
    return [=](const std::string& original) {
        return std::unique_ptr<std::streambuf>(
            new RepeatBuffer(original.substr(0, original.size() - 1), fill, count, original.substr(original.size() - 1)));
    };
}

// The manifest with one more member holding that many empty objects.
Replacement ManyObjects(std::size_t count)
{
    return [=](const std::string& original) {
        std::string text = original.substr(0, original.size() - 1) + ",\"x\":[";
        for (std::size_t i = 0; i < count; ++i)
            text += "{},";
        text += "{}]}";
        return std::unique_ptr<std::streambuf>(new RepeatBuffer(text, ' ', 0, ""));
    };
}

// The package with the named entries replaced, deflated as the program writes them.
void WritePackage(const std::string& from, const std::string& to, const std::map<std::string, Replacement>& replace)
{
    Poco::StringTokenizer names(kvt_test::RunProcess("unzip", {"-Z1", from}).out, "\n",
                                Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    Poco::Zip::Compress zip(out, true, false);
    for (const std::string& name : names) {
        const std::string original = kvt_test::EntryBytes(from, name);
        const auto it = replace.find(name);
        std::unique_ptr<std::streambuf> bytes =
            it != replace.end() ? it->second(original) : std::unique_ptr<std::streambuf>(new std::stringbuf(original));
        std::istream in(bytes.get());
        Poco::Path path;
        path.setFileName(name);
        zip.addFile(in, Poco::DateTime(), path, Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
    }
    zip.close();
}

// The headers (local and central) of the named entry claim `size` unpacked bytes.
void ClaimSize(const std::string& zip, const std::string& name, std::uint32_t size)
{
    std::string bytes = kvt_test::ReadFile(zip);
    int patched = 0;
    auto patch = [&](const char* signature, std::size_t nameLength, std::size_t nameAt, std::size_t sizeAt) {
        for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
            const std::size_t length = static_cast<unsigned char>(bytes[at + nameLength]) |
                                       static_cast<unsigned char>(bytes[at + nameLength + 1]) << 8;
            if (bytes.compare(at + nameAt, length, name) != 0 || length != name.size())
                continue;
            for (int i = 0; i < 4; ++i)
                bytes[at + sizeAt + i] = static_cast<char>((size >> (8 * i)) & 0xff);
            ++patched;
        }
    };
    patch("PK\x03\x04", 26, 30, 22);
    patch("PK\x01\x02", 28, 46, 24);
    ASSERT_EQ(patched, 2) << name;
    kvt_test::WriteFile(zip, bytes);
}

// The package's entries as they are, and that many more empty ones.
void WriteCrowdedPackage(const std::string& from, const std::string& to, std::size_t extra)
{
    Poco::StringTokenizer names(kvt_test::RunProcess("unzip", {"-Z1", from}).out, "\n",
                                Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& name : names)
        entries.emplace_back(name, kvt_test::EntryBytes(from, name));
    for (std::size_t i = 0; i < extra; ++i)
        entries.emplace_back(Poco::format("x%z", i), std::string());
    kvt_test::WriteFile(to, kvt_test::MakeZip(entries));
}

// The lines of a run's output that hold the text.
std::string Lines(const std::string& output, const std::string& text)
{
    std::string lines;
    Poco::StringTokenizer all(output, "\n");
    for (const auto& line : all)
        if (line.find(text) != std::string::npos)
            lines += line + "\n";
    return lines;
}

// The largest resident size of any program this test ran, in KiB.
long PeakOfChildrenKiB()
{
    struct rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

struct BoundRow {
    const char* name;
    std::map<std::string, Replacement> replace; // empty: the package's directory is crowded
    std::uint32_t claimed;                      // >0: the replaced entry's headers claim this size
    const char* operation;                      // that reports the item's failure
    const char* message;                        // the failure, naming the limit
    const char* path;                           // the item's
    // Items (by key prefix) that keep their value from before the apply; "" all of them.
    std::vector<std::string> untouched;
    // Items (by key prefix) that may differ from a clean apply, as they
    // name what was refused.
    std::vector<std::string> excused;
};

bool Matches(const std::string& key, const std::vector<std::string>& prefixes)
{
    for (const auto& prefix : prefixes)
        if (key.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

const char* const kPreflight = "file:/not-scsi0/preflight/proof-rules.xml";
const char* const kProfile = "profile:\xEF\xBB\xBFHouse Coated Press v3";

std::vector<BoundRow> Rows()
{
    return {
        {"ManifestOfSpaces",
         {{"manifest", Padded(' ', 300 * kMiB)}},
         0,
         "ApplyFullConfguration",
         "package entry \"manifest\" expands past 33554432 bytes (PackageEntrySizeLimit)",
         "/",
         {""},
         {}},
        // Under 1 MiB of text, where the ratio is not looked at.
        {"ManifestOfManyObjects",
         {{"manifest", ManyObjects(320000)}},
         0,
         "ApplyFullConfguration",
         "package entry \"manifest\" parses into more than 67108864 bytes (twice PackageEntrySizeLimit)",
         "/",
         {""},
         {}},
        {"CrowdedDirectory",
         {},
         0,
         "ApplyFullConfguration",
         "sync package's directory takes more than 33554432 bytes (PackageEntrySizeLimit)",
         "/",
         {""},
         {}},
        {"PresetFile",
         {{"presets/Colour Proof", Repeated('\0', 300 * kMiB)}},
         0,
         "ApplyPresets",
         "package entry \"presets/Colour Proof\" expands past 33554432 bytes (PackageEntrySizeLimit)",
         "/presets/Colour Proof",
         {"preset:Colour Proof"},
         {}},
        // The header says 73 bytes: the bytes are counted as they unpack,
        // and 100 times the packed size come before the size limit.
        {"PresetFileUnderAFalseSize",
         {{"presets/Colour Proof", Repeated('\0', 300 * kMiB)}},
         73,
         "ApplyPresets",
         "package entry \"presets/Colour Proof\" expands past 100 times its packed size (PackageEntryRatioLimit)",
         "/presets/Colour Proof",
         {"preset:Colour Proof"},
         {}},
        {"PreflightFile",
         {{"logicalprinters/Proof_hold", Repeated('\0', 300 * kMiB)}},
         0,
         "ApplyLogicalPrinters",
         "package entry \"logicalprinters/Proof_hold\" expands past 33554432 bytes (PackageEntrySizeLimit)",
         "/logicalprinters/Proof_hold",
         {"lp:Proof_hold", kPreflight},
         {}},
        {"Profile",
         {{"profilesdesc/OUTPUT/1", Repeated('\0', 300 * kMiB)}},
         0,
         "ApplyProfiles",
         "package entry \"profilesdesc/OUTPUT/1\" expands past 33554432 bytes (PackageEntrySizeLimit)",
         "/profilesdesc/OUTPUT/1",
         {kProfile},
         // What names the profile the target never got; the current
         // settings name it too, so their group is put back whole.
         {"colour:", "media:", "spot:", "default:"}},
        {"ProfileUnderAFalseSize",
         {{"profilesdesc/OUTPUT/1", Repeated('\0', 300 * kMiB)}},
         20000,
         "ApplyProfiles",
         "package entry \"profilesdesc/OUTPUT/1\" expands past 100 times its packed size (PackageEntryRatioLimit)",
         "/profilesdesc/OUTPUT/1",
         {kProfile},
         {"colour:", "media:", "spot:", "default:"}},
        {"MediaList",
         {{"mediacatalogdesc", Padded(' ', 300 * kMiB)}},
         0,
         "ApplyMediaCatalog",
         "package entry \"mediacatalogdesc\" expands past 33554432 bytes (PackageEntrySizeLimit)",
         "/mediacatalogdesc/medialist",
         {"media:"},
         // Trays and colour settings name media by the ids the merge would have given.
         {"tray:", "colour:"}},
    };
}

class OmbrixApplyBounds : public kvt_test::PackageApplies, public ::testing::TestWithParam<BoundRow>
{
protected:
    void SetUp() override { RetrieveForTargets(kA, {kB, kClean}); }
};

TEST_P(OmbrixApplyBounds, ItemFailsNamingTheLimitTheRestAppliesAndMemoryStaysBounded)
{
    const BoundRow& row = GetParam();
    const std::string hostile = h.dir.file("hostile.zip");
    if (row.replace.empty()) {
        WriteCrowdedPackage(package, hostile, 700000);
    } else {
        WritePackage(package, hostile, row.replace);
        if (row.claimed)
            ClaimSize(hostile, row.replace.begin()->first, row.claimed);
    }
    const std::string cleanSummary = h.dir.file("clean.zip");
    ASSERT_EQ(Apply(kClean, cleanSummary).exitCode, 0);
    const Items clean = ServerItems(kClean).items;
    const Items before = ServerItems(kB).items;

    kvt_test::RunResult r = Apply(kB, summary, {}, hostile);
    const std::string output = r.out + r.err;
    ASSERT_EQ(r.exitCode, 0) << output;
    const std::string line =
        Poco::format("%s:%s (%s)", std::string(row.operation), std::string(row.message), std::string(row.path));
    EXPECT_NE(output.find(line), std::string::npos) << line << "\nnot in:\n" << Lines(output, "package");
    EXPECT_EQ(output.find("Success: full configuration applied"), std::string::npos);
    EXPECT_LT(PeakOfChildrenKiB(), 256 * 1024) << "KiB at the peak";

    const Items after = ServerItems(kB).items;
    auto value = [](const Items& items, const std::string& key) {
        const auto it = items.find(key);
        return it == items.end() ? std::string("<absent>") : it->second;
    };
    std::map<std::string, int> keys;
    for (const Items* items : {&before, &after, &clean})
        for (const auto& item : *items)
            keys[item.first] = 1;
    for (const auto& key : keys) {
        const std::string now = value(after, key.first);
        if (Matches(key.first, row.untouched)) {
            EXPECT_EQ(now, value(before, key.first)) << "reached the server: " << key.first;
        } else if (!Matches(key.first, row.excused)) {
            EXPECT_EQ(now, value(clean, key.first)) << "not applied as a clean apply does: " << key.first;
        }
    }
    if (std::string(row.path) != "/") {
        // The refused item is reckoned failed with its line in the summary.
        Poco::StringTokenizer pieces(row.path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        EXPECT_EQ(kvt_test::Tag(kvt_test::Node(kvt_test::Manifest(summary), {pieces.begin(), pieces.end()}), "RKNG"),
                  "failed:" + std::string(row.message));
    }
    OmbrixHarness::ExpectCleanUnload(kB);
}

// The limit is the program's setting: the package as retrieved, whose
// manifest is its largest entry (some 64 KB), is refused under a lower one.
TEST_F(OmbrixApplyBounds, TheLimitIsTheProgramsSetting)
{
    h.config["PackageEntrySizeLimit"] = "50000";
    const Items before = ServerItems(kB).items;
    kvt_test::RunResult r = Apply(kB, summary);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string line =
        "ApplyFullConfguration:package entry \"manifest\" expands past 50000 bytes (PackageEntrySizeLimit) (/)";
    EXPECT_NE((r.out + r.err).find(line), std::string::npos) << Lines(r.out + r.err, "package");
    EXPECT_EQ(ServerItems(kB).items, before);
}

INSTANTIATE_TEST_SUITE_P(Packages, OmbrixApplyBounds, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<BoundRow>& info) { return std::string(info.param.name); });

} // namespace
