#include "sync/engine/PackageEntryCompare.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/MemoryStream.h>
#include <Poco/Zip/ZipStream.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velmar_profiles {

namespace {

const std::size_t kChunk = 64 * 1024;

// Bytes of the entry in the order they unpack, checked against the server's
// copy and summed for the checksum as they come.
class Matcher
{
public:
    explicit Matcher(const std::string& bytes) : m_bytes(bytes) {}

    // False at the first byte that differs or one past the copy's end.
    bool take(const char* data, std::size_t size)
    {
        if (size > m_bytes.size() - m_at || std::memcmp(data, m_bytes.data() + m_at, size) != 0)
            return false;
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        m_at += size;
        return true;
    }
    EntryMatch end(Poco::UInt32 crc) const
    {
        return m_at == m_bytes.size() && m_crc == crc ? EntryMatch::Same : EntryMatch::Different;
    }

private:
    const std::string& m_bytes;
    std::size_t m_at = 0;
    uLong m_crc = crc32(0L, Z_NULL, 0);
};

// Reads exactly size bytes, or says it could not.
bool readPacked(std::istream& package, char* into, std::size_t size)
{
    package.read(into, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(package.gcount()) == size;
}

EntryMatch matchStored(std::istream& package, std::uint64_t packed, Poco::UInt32 crc, const std::string& bytes)
{
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    Matcher matcher(bytes);
    for (std::uint64_t left = packed; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (!readPacked(package, chunk.get(), n))
            return EntryMatch::Unsure;
        if (!matcher.take(chunk.get(), n))
            return EntryMatch::Different;
        left -= n;
    }
    return matcher.end(crc);
}

struct Inflater {
    z_stream z{};
    bool ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    ~Inflater()
    {
        if (ready)
            inflateEnd(&z);
    }
};

EntryMatch matchDeflated(std::istream& package, std::uint64_t packed, Poco::UInt32 crc, const std::string& bytes)
{
    Inflater inflater;
    if (!inflater.ready)
        return EntryMatch::Unsure;
    z_stream& z = inflater.z;
    std::unique_ptr<char[]> in(new char[kChunk]);
    std::unique_ptr<char[]> out(new char[kChunk]);
    Matcher matcher(bytes);
    std::uint64_t left = packed;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        if (z.avail_in == 0 && left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            if (!readPacked(package, in.get(), n))
                return EntryMatch::Unsure;
            left -= n;
            z.next_in = reinterpret_cast<Bytef*>(in.get());
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.get());
        z.avail_out = static_cast<uInt>(kChunk);
        // A broken or cut-off stream (no progress without more data) is the
        // zip stream's to judge.
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            return EntryMatch::Unsure;
        if (!matcher.take(out.get(), kChunk - z.avail_out))
            return EntryMatch::Different;
    }
    // Data after the stream's end: the zip stream reads on into it.
    if (left != 0 || z.avail_in != 0)
        return EntryMatch::Unsure;
    return matcher.end(crc);
}

} // namespace

EntryMatch MatchPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& local,
                             const Poco::Zip::ZipFileInfo& central, const std::string& bytes)
{
    using Poco::Zip::ZipCommon;
    const ZipCommon::CompressionMethod method = local.getCompressionMethod();
    // The zip stream checks the entry's own header; it is read the short way
    // only when the directory says the same and nothing follows the data.
    if (local.searchCRCAndSizesAfterData() || local.isEncrypted() || central.isEncrypted() || local.isDirectory() ||
        method != central.getCompressionMethod() || local.getCRC() != central.getCRC() ||
        local.getCompressedSize() != central.getCompressedSize() ||
        local.getUncompressedSize() != central.getUncompressedSize())
        return EntryMatch::Unsure;
    if (method == ZipCommon::CM_STORE && local.getCompressedSize() != local.getUncompressedSize())
        return EntryMatch::Unsure;
    if (method != ZipCommon::CM_STORE && method != ZipCommon::CM_DEFLATE)
        return EntryMatch::Unsure;
    package.clear();
    package.seekg(local.getDataStartPos());
    if (!package)
        return EntryMatch::Unsure;
    return method == ZipCommon::CM_STORE
               ? matchStored(package, local.getCompressedSize(), local.getCRC(), bytes)
               : matchDeflated(package, local.getCompressedSize(), local.getCRC(), bytes);
}

bool SameAsPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& local,
                        const Poco::Zip::ZipFileInfo* central, const std::string& bytes)
{
    if (central) {
        const EntryMatch match = MatchPackageEntry(package, local, *central, bytes);
        if (match != EntryMatch::Unsure)
            return match == EntryMatch::Same;
    }
    package.clear();
    Poco::Zip::ZipInputStream entry(package, local);
    Poco::MemoryInputStream copy(bytes.data(), bytes.size());
    return CVelmarSync::CompareStreams(entry, copy);
}

} // namespace velmar_profiles
