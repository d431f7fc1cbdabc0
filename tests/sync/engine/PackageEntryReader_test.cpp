// The bounded reading of package entries: no byte past the limits is ever
// delivered, whatever an entry's header claims; what the manifest, a media
// list and the package's directory would take in memory is refused before it
// is taken; the limits come from the program's settings.
#include "sync/engine/PackageEntryReader.h"

#include "tests/support/ZipBytes.h"

#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using velmar_package::EntryLimits;
using velmar_package::EntryStream;
using velmar_package::EntryTooLarge;

namespace {

const std::size_t kMiB = std::size_t(1) << 20;
const std::string kName = "presets/Big";

std::string noise(std::size_t size)
{
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

void put32(std::string& zip, std::size_t at, Poco::UInt32 value)
{
    for (int i = 0; i < 4; ++i)
        zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Both headers of the entry say `size` unpacked bytes (0: as written) and,
// when damaged, another checksum.
std::string package(const std::string& bytes, Poco::UInt32 claimed = 0, bool damaged = false)
{
    std::stringstream out;
    Poco::Zip::Compress zip(out, true);
    std::istringstream manifest("{}");
    zip.addFile(manifest, Poco::DateTime(), Poco::Path("manifest", Poco::Path::PATH_UNIX));
    std::istringstream entry(bytes);
    zip.addFile(entry, Poco::DateTime(), Poco::Path(kName, Poco::Path::PATH_UNIX));
    zip.close();
    std::string archive = out.str();
    // The entry's name follows its local header (30 bytes) and its central one (46).
    const std::size_t local = archive.find(kName) - 30;
    const std::size_t central = archive.rfind(kName) - 46;
    if (claimed) {
        put32(archive, local + 22, claimed);
        put32(archive, central + 24, claimed);
    }
    if (damaged) {
        put32(archive, local + 14, 0x12345678);
        put32(archive, central + 16, 0x12345678);
    }
    return archive;
}

struct Read {
    std::string bytes;
    bool bad = false;
    bool tooLarge = false;
    std::string problem;
};

// Everything the stream delivers before it ends or fails.
Read readAll(const std::string& archive, const EntryLimits& limits)
{
    std::istringstream in(archive);
    Poco::Zip::ZipArchive zip(in);
    EntryStream entry(in, zip.findHeader(kName)->second, limits);
    Read read;
    char block[10000];
    while (entry) {
        entry.read(block, sizeof block);
        read.bytes.append(block, static_cast<std::size_t>(entry.gcount()));
    }
    read.bad = entry.bad();
    read.tooLarge = entry.tooLarge();
    read.problem = entry.problem();
    return read;
}

TEST(PackageEntryReader, EntriesPastTheLimitsAreRefusedWithoutABytePastThem)
{
    const EntryLimits small{kMiB, 100}, roomy{64 * kMiB, 100};
    const std::string pastSize = "package entry \"presets/Big\" expands past 1048576 bytes (PackageEntrySizeLimit)";
    const std::string pastRatio =
        "package entry \"presets/Big\" expands past 100 times its packed size (PackageEntryRatioLimit)";
    const std::string zeros(kMiB + 200 * 1024, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        Poco::UInt32 claimed; // what the headers say, when not the truth
        EntryLimits limits;
        std::string problem; // empty: read whole
    } cases[] = {
        {"within the limits", noise(kMiB), 0, small, ""},
        {"small and very regular", std::string(kMiB, '\0'), 0, small, ""},
        {"past the size", noise(kMiB + 1), 0, small, pastSize},
        {"past the size under a false header", noise(3 * kMiB), 100, small, pastSize},
        {"past the ratio", zeros, 0, roomy, pastRatio},
        {"past the ratio under a false header", zeros, 100, roomy, pastRatio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = package(c.bytes, c.claimed);
        const Read read = readAll(archive, c.limits);
        EXPECT_EQ(read.problem, c.problem);
        EXPECT_EQ(read.tooLarge, !c.problem.empty());
        EXPECT_EQ(read.bad, !c.problem.empty());
        if (c.problem.empty())
            EXPECT_EQ(read.bytes, c.bytes);
        else
            EXPECT_EQ(read.bytes, c.bytes.substr(0, std::min<std::size_t>(read.bytes.size(), kMiB)));

        std::istringstream in(archive);
        Poco::Zip::ZipArchive zip(in);
        const auto& header = zip.findHeader(kName)->second;
        // A header that says so is refused before any byte is read.
        EXPECT_EQ(velmar_package::HeaderProblem(header, c.limits), c.claimed ? std::string() : c.problem);
        bool whole = false;
        try {
            EXPECT_EQ(velmar_package::ReadEntry(in, header, &whole, c.limits), c.bytes);
            EXPECT_TRUE(c.problem.empty());
            EXPECT_TRUE(whole);
        } catch (const EntryTooLarge& e) {
            EXPECT_EQ(e.message(), c.problem);
        }
    }
}

TEST(PackageEntryReader, ADamagedEntryIsBadButNotTooLarge)
{
    const std::string bytes = noise(300 * 1024);
    const Read read = readAll(package(bytes, 0, true), {kMiB, 100});
    EXPECT_TRUE(read.bad);
    EXPECT_FALSE(read.tooLarge);
    std::istringstream in(package(bytes, 0, true));
    Poco::Zip::ZipArchive zip(in);
    bool whole = true;
    velmar_package::ReadEntry(in, zip.findHeader(kName)->second, &whole, {kMiB, 100});
    EXPECT_FALSE(whole);
}

std::string manyObjects(std::size_t count)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ",{}" : "{}";
    return text + "]";
}

std::string quoted(const std::string& text)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(Poco::Dynamic::Var(text), out);
    return out.str();
}

// n JSON texts of empty objects, each of the length at which it could first
// parse past twice 1 MiB if every byte were an object.
std::string shortTexts(int n)
{
    std::string objects = "[{}";
    while (objects.size() + 4 <= 2 * kMiB / 1025)
        objects += ",{}";
    objects += "]";
    const std::string text = quoted(static_cast<const std::string&>(objects));
    std::string texts;
    for (int i = 0; i < n; ++i)
        texts += (i ? "," : "") + text;
    return texts;
}

TEST(PackageEntryReader, AManifestPastWhatItMayTakeOnceParsedIsRefused)
{
    // Twice 1 MiB for text and tree together, and for each JSON text inside.
    const EntryLimits limits{kMiB, 100};
    const std::string past = "package entry \"manifest\" parses into more than 2097152 bytes (twice PackageEntrySizeLimit)";
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"objects", "{\"x\":" + manyObjects(1500) + "}", false},
        {"more objects", "{\"x\":" + manyObjects(2500) + "}", true},
        {"a long text", "{\"DATA\":\"" + std::string(900 * 1024, 'a') + "\"}", false},
        {"a longer text", "{\"DATA\":\"" + std::string(1100 * 1024, 'a') + "\"}", true},
        {"objects inside a text", "{\"DATA\":" + quoted(manyObjects(1500)) + "}", false},
        {"more objects inside a text", "{\"DATA\":" + quoted(manyObjects(2500)) + "}", true},
        {"a text that only looks like JSON", "{\"DATA\":\"{" + std::string(500 * 1024, '{') + "\"}", false},
        // Texts as short as each medium's, the densest JSON can be, never add up.
        {"many short texts of objects", "{\"DATA\":[" + shortTexts(300) + "]}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        try {
            const Poco::Dynamic::Var tree = velmar_package::ParseManifest(text, "manifest", limits);
            EXPECT_FALSE(c.refused);
            EXPECT_TRUE(text.empty());
            std::ostringstream ours, plain;
            Poco::JSON::Stringifier::condense(tree, ours);
            Poco::JSON::Stringifier::condense(Poco::JSON::Parser().parse(c.text), plain);
            EXPECT_EQ(ours.str(), plain.str());
        } catch (const EntryTooLarge& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.message(), past);
        }
    }
    std::string bad = "{\"x\":";
    EXPECT_THROW(velmar_package::ParseManifest(bad, "manifest", limits), Poco::Exception);
}

// The count tells what it learnt of each long JSON text of the last manifest,
// for a handler that asks only whether the text is a JSON array.
TEST(PackageEntryReader, TheShapeOfALongTextTheCountParsedIsKnownUntilTheNextManifest)
{
    using velmar_package::CountedShape;
    const EntryLimits limits{kMiB, 100};
    const std::string array = manyObjects(1000), object = "{\"x\":" + manyObjects(1000) + "}",
                      broken = manyObjects(1000) + "]", shortArray = "[1,2]";
    ASSERT_GT(array.size(), 2 * kMiB / 1025);
    std::string text = "{\"a\":" + quoted(array) + ",\"o\":" + quoted(object) + ",\"b\":" + quoted(broken) +
                       ",\"s\":" + quoted(shortArray) + "}";
    velmar_package::ParseManifest(text, "manifest", limits);
    EXPECT_EQ(velmar_package::CountedShapeOf(array), CountedShape::Array);
    EXPECT_EQ(velmar_package::CountedShapeOf(object), CountedShape::Other);
    EXPECT_EQ(velmar_package::CountedShapeOf(broken), CountedShape::Other);
    EXPECT_EQ(velmar_package::CountedShapeOf(shortArray), CountedShape::Unknown);
    EXPECT_EQ(velmar_package::CountedShapeOf(array + " "), CountedShape::Unknown);
    std::string next = "{\"a\":" + quoted(object) + "}";
    velmar_package::ParseManifest(next, "manifest", limits);
    EXPECT_EQ(velmar_package::CountedShapeOf(array), CountedShape::Unknown);
    EXPECT_EQ(velmar_package::CountedShapeOf(object), CountedShape::Other);
}

std::string mediaList(std::size_t media, std::size_t attributes)
{
    std::string text = "<?xml version=\"1.0\"?>\n<PaperCatalog xmlns:QOR=\"urn:ostrel:papercatalog\"><MediaList>\n";
    for (std::size_t m = 0; m < media; ++m) {
        text += Poco::format("<Media QOR:MID=\"%z\" DescriptiveName=\"M%z\"", m + 1, m);
        for (std::size_t a = 0; a < attributes; ++a)
            text += Poco::format(" a%z=\"v\"", a);
        text += "/>\n";
    }
    return text + "</MediaList></PaperCatalog>\n";
}

TEST(PackageEntryReader, AMediaListPastWhatItMayTakeOnceParsedIsRefused)
{
    const EntryLimits limits{kMiB, 100};
    // 100 media of 12 attributes and 250 of 22 on either side of 2 MiB.
    EXPECT_NO_THROW(velmar_package::CheckMediaList(mediaList(100, 10), "mediacatalogdesc", limits));
    try {
        velmar_package::CheckMediaList(mediaList(250, 20), "mediacatalogdesc", limits);
        ADD_FAILURE() << "not refused";
    } catch (const EntryTooLarge& e) {
        EXPECT_EQ(e.message(), "package entry \"mediacatalogdesc\" parses into more than 2097152 bytes "
                               "(twice PackageEntrySizeLimit)");
    }
    // Left to the apply's own reading, which reports it.
    EXPECT_NO_THROW(velmar_package::CheckMediaList("<Media a=\"1\"", "mediacatalogdesc", limits));
}

TEST(PackageEntryReader, ThePackagesDirectoryIsCountedBeforeTheZipReaderKeepsIt)
{
    // Each entry: a local and a central record of 512 bytes, and its name twice in each.
    auto crowded = [](std::size_t entries, std::size_t nameLength) {
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = 0; i < entries; ++i) {
            std::string name = Poco::format("x%05z", i);
            name.resize(std::max(nameLength, name.size()), 'n');
            files.emplace_back(name, std::string());
        }
        return kvt_test::MakeZip(files);
    };
    const std::string problem = "sync package's directory takes more than %Lu bytes (PackageEntrySizeLimit)";
    struct Case {
        const char* name;
        std::string archive;
        Poco::UInt64 limit;
        bool refused;
    } cases[] = {
        // 2000 entries of 6-byte names over many 64 KiB blocks: 2000 * 2 * (512 + 12) bytes exactly.
        {"at the limit", crowded(2000, 6), 2000 * 2 * (512 + 12), false},
        {"one byte past it", crowded(2000, 6), 2000 * 2 * (512 + 12) - 1, true},
        {"long names", crowded(20, 30000), kMiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.archive);
        in.seekg(100);
        try {
            velmar_package::CheckDirectory(in, {c.limit, 100});
            EXPECT_FALSE(c.refused);
            // Ready for the zip reader.
            EXPECT_EQ(in.tellg(), 0);
            EXPECT_EQ(Poco::Zip::ZipArchive(in).headerEnd() == Poco::Zip::ZipArchive(in).headerBegin(), false);
        } catch (const EntryTooLarge& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.message(), Poco::format(problem, c.limit));
        }
    }
}

TEST(PackageEntryReader, TheLimitsAreTheProgramsSettingsOrTheirDefaults)
{
    EXPECT_EQ(velmar_package::CurrentLimits().size, velmar_package::kDefaultSizeLimit);
    EXPECT_EQ(velmar_package::CurrentLimits().ratio, velmar_package::kDefaultRatioLimit);
    Poco::AutoPtr<Poco::Util::Application> app(new Poco::Util::Application);
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings(new Poco::Util::MapConfiguration);
    app->config().add(settings, -200, false);
    struct Case {
        const char* size;
        const char* ratio;
        Poco::UInt64 expectedSize, expectedRatio;
    } cases[] = {
        {"1048576", "20", kMiB, 20},
        {"0", "ten", velmar_package::kDefaultSizeLimit, velmar_package::kDefaultRatioLimit},
        {"-5", "", velmar_package::kDefaultSizeLimit, velmar_package::kDefaultRatioLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        settings->setString("PackageEntrySizeLimit", c.size);
        settings->setString("PackageEntryRatioLimit", c.ratio);
        EXPECT_EQ(velmar_package::CurrentLimits().size, c.expectedSize);
        EXPECT_EQ(velmar_package::CurrentLimits().ratio, c.expectedRatio);
    }
}

} // namespace
