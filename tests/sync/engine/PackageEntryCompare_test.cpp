// A package's profile entry against the server's bytes: the short read
// straight from the package decides as the entry's zip stream does.
#include "sync/engine/PackageEntryCompare.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using velmar_profiles::EntryMatch;
using Poco::Zip::ZipCommon;

namespace {

const std::string kName = "profilesdesc/OUTPUT/1";

// Profile-like data over several read chunks: a packed part and noise.
std::string profileBytes()
{
    std::string bytes;
    for (int i = 0; i < 9000; ++i)
        bytes += "curv" + std::to_string(i % 97) + ";";
    std::mt19937 noise(7);
    for (int i = 0; i < 150000; ++i)
        bytes += static_cast<char>(noise());
    return bytes;
}

void put32(std::string& zip, std::size_t at, Poco::UInt32 value)
{
    for (int i = 0; i < 4; ++i)
        zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

Poco::UInt32 get32(const std::string& zip, std::size_t at)
{
    Poco::UInt32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
    return value;
}

std::size_t get16(const std::string& zip, std::size_t at)
{
    return static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8);
}

enum Damage { None, CRCBoth, CRCHeaderOnly, CRCDirectoryOnly, FlippedData, BadBlockType };

// A package with a manifest before the profile entry; the damage is done to
// the written archive.
std::string package(const std::string& entry, ZipCommon::CompressionMethod method, bool seekable, Damage damage)
{
    std::stringstream out;
    {
        Poco::Zip::Compress zip(out, seekable);
        std::istringstream manifest("{\"profilesdesc\": {}}");
        zip.addFile(manifest, Poco::DateTime(), Poco::Path("manifest", Poco::Path::PATH_UNIX), ZipCommon::CM_DEFLATE,
                    ZipCommon::CL_MAXIMUM);
        std::istringstream data(entry);
        Poco::Path path;
        path.setFileName(kName);
        zip.addFile(data, Poco::DateTime(), path, method, ZipCommon::CL_MAXIMUM);
        zip.close();
    }
    std::string zip = out.str();
    if (damage == None)
        return zip;
    Poco::Zip::ZipArchive archive(out);
    const Poco::Zip::ZipLocalFileHeader& local = archive.findHeader(kName)->second;
    if (damage == FlippedData) {
        zip[local.getDataStartPos() + local.getCompressedSize() / 2] ^= 0x5A;
        return zip;
    }
    if (damage == BadBlockType) {
        zip[local.getDataStartPos()] |= 0x06; // a deflate block type that does not exist
        return zip;
    }
    const Poco::UInt32 wrong = local.getCRC() ^ 0x00010000;
    if (damage != CRCDirectoryOnly)
        put32(zip, local.getStartPos() + 14, wrong);
    if (damage != CRCHeaderOnly) {
        std::size_t at = get32(zip, zip.rfind("PK\x05\x06") + 16);
        while (zip.compare(at + 46, get16(zip, at + 28), kName) != 0)
            at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
        put32(zip, at + 16, wrong);
    }
    return zip;
}

// How the entry's zip stream decides.
bool streamDecision(std::istream& package, const Poco::Zip::ZipLocalFileHeader& local, const std::string& bytes)
{
    package.clear();
    Poco::Zip::ZipInputStream entry(package, local);
    std::istringstream copy(bytes);
    return CVelmarSync::CompareStreams(entry, copy);
}

std::string changedAt(std::string bytes, std::size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

} // namespace

TEST(PackageEntryCompare, DecidesAsTheZipStream)
{
    const std::string bytes = profileBytes();
    // Large enough that the server copy's checksum is summed in slices.
    std::string large;
    for (int i = 0; i < 20; ++i)
        large += bytes;
    const auto D = ZipCommon::CM_DEFLATE;
    const auto S = ZipCommon::CM_STORE;
    struct Case {
        const char* name;
        std::string entry;
        ZipCommon::CompressionMethod method;
        bool seekable;
        Damage damage;
        std::string server;
        EntryMatch match;
    };
    const std::vector<Case> cases = {
        {"equal", bytes, D, true, None, bytes, EntryMatch::Same},
        {"first byte differs", bytes, D, true, None, changedAt(bytes, 0), EntryMatch::Different},
        {"middle byte differs", bytes, D, true, None, changedAt(bytes, bytes.size() / 2), EntryMatch::Different},
        {"last byte differs", bytes, D, true, None, changedAt(bytes, bytes.size() - 1), EntryMatch::Different},
        {"server copy longer", bytes, D, true, None, bytes + "x", EntryMatch::Different},
        {"server copy shorter", bytes, D, true, None, bytes.substr(0, bytes.size() - 1), EntryMatch::Different},
        {"stored, equal", bytes, S, true, None, bytes, EntryMatch::Same},
        {"stored, last byte differs", bytes, S, true, None, changedAt(bytes, bytes.size() - 1),
         EntryMatch::Different},
        {"stored, server copy longer", bytes, S, true, None, bytes + "x", EntryMatch::Different},
        {"wrong checksum", bytes, D, true, CRCBoth, bytes, EntryMatch::Different},
        {"stored, wrong checksum", bytes, S, true, CRCBoth, bytes, EntryMatch::Different},
        {"checksum wrong in the entry's header only", bytes, D, true, CRCHeaderOnly, bytes, EntryMatch::Unsure},
        {"checksum wrong in the directory only", bytes, D, true, CRCDirectoryOnly, bytes, EntryMatch::Unsure},
        {"damaged deflate data", bytes, D, true, FlippedData, bytes, EntryMatch::Different},
        {"broken deflate stream", bytes, D, true, BadBlockType, bytes, EntryMatch::Unsure},
        {"sizes after the data", bytes, D, false, None, bytes, EntryMatch::Unsure},
        {"large, equal", large, D, true, None, large, EntryMatch::Same},
        {"large, stored, equal", large, S, true, None, large, EntryMatch::Same},
        {"large, last byte differs", large, D, true, None, changedAt(large, large.size() - 1), EntryMatch::Different},
        {"large, wrong checksum", large, D, true, CRCBoth, large, EntryMatch::Different},
        {"empty profile", "", D, true, None, "", EntryMatch::Same},
        {"empty profile, server has bytes", "", D, true, None, "x", EntryMatch::Different},
        {"empty server copy", bytes, D, true, None, "", EntryMatch::Different},
    };
    for (const auto& c : cases) {
        std::stringstream file(package(c.entry, c.method, c.seekable, c.damage));
        Poco::Zip::ZipArchive archive(file);
        const auto entry = archive.findHeader(kName);
        ASSERT_NE(archive.headerEnd(), entry) << c.name;
        const auto info = std::find_if(archive.fileInfoBegin(), archive.fileInfoEnd(),
                                       [](const auto& named) { return named.first == kName; });
        ASSERT_NE(archive.fileInfoEnd(), info) << c.name;
        const bool expected = streamDecision(file, entry->second, c.server);
        EXPECT_EQ(c.match, velmar_profiles::MatchPackageEntry(file, entry->second, info->second, c.server)) << c.name;
        if (c.match != EntryMatch::Unsure) {
            EXPECT_EQ(c.match == EntryMatch::Same, expected) << c.name;
        }
        EXPECT_EQ(expected, velmar_profiles::SameAsPackageEntry(file, entry->second, &info->second, c.server))
            << c.name;
        EXPECT_EQ(expected, velmar_profiles::SameAsPackageEntry(file, entry->second, nullptr, c.server)) << c.name;
        // The stream is left so that the entry reads again.
        EXPECT_EQ(expected, streamDecision(file, entry->second, c.server)) << c.name;
    }
}
