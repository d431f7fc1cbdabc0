#include "sync/engine/PackageEntryCompare.h"
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/MemoryStream.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velmar_profiles {

namespace {

const std::size_t kChunk = 64 * 1024;

// The checksum of the server's copy, worked out in slices on other threads
// while the entry unpacks: once every unpacked byte has matched the copy, the
// copy's checksum is the entry's. Stops early when told the bytes differ.
class CopyChecksum
{
public:
    explicit CopyChecksum(const std::string& bytes) : m_bytes(bytes)
    {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t slices = std::min<std::size_t>({kSlices, cores, bytes.size() / kStep + 1});
        const std::size_t each = (bytes.size() + slices - 1) / slices;
        for (std::size_t at = 0; at < bytes.size() || m_slices.empty(); at += each) {
            m_slices.push_back({at, std::min(each, bytes.size() - at), crc32(0L, Z_NULL, 0)});
        }
        // Slices without a thread of their own (one slice, or no thread to be had) are summed by value().
        m_threads.reserve(m_slices.size());
        for (std::size_t i = 0; m_slices.size() > 1 && i < m_slices.size(); ++i) {
            try {
                Slice& slice = m_slices[i];
                m_threads.emplace_back([this, &slice] { sum(slice); });
            } catch (const std::system_error&) {
                break;
            }
            m_threaded = i + 1;
        }
    }
    ~CopyChecksum()
    {
        m_stop = true;
        join();
    }
    CopyChecksum(const CopyChecksum&) = delete;
    CopyChecksum& operator=(const CopyChecksum&) = delete;

    uLong value()
    {
        for (std::size_t i = m_threaded; i < m_slices.size(); ++i)
            sum(m_slices[i]);
        join();
        uLong crc = m_slices.front().crc;
        for (std::size_t i = 1; i < m_slices.size(); ++i)
            crc = crc32_combine(crc, m_slices[i].crc, static_cast<z_off_t>(m_slices[i].size));
        return crc;
    }

private:
    static constexpr std::size_t kSlices = 3;
    static constexpr std::size_t kStep = 1024 * 1024;
    struct Slice {
        std::size_t at;
        std::size_t size;
        uLong crc;
    };

    void sum(Slice& slice)
    {
        const auto* data = reinterpret_cast<const Bytef*>(m_bytes.data()) + slice.at;
        for (std::size_t done = 0; done < slice.size && !m_stop; done += kStep)
            slice.crc = crc32(slice.crc, data + done, static_cast<uInt>(std::min(kStep, slice.size - done)));
    }
    void join()
    {
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    const std::string& m_bytes;
    std::vector<Slice> m_slices;
    std::vector<std::thread> m_threads;
    std::size_t m_threaded = 0; // slices [0, m_threaded) are summed on threads
    std::atomic<bool> m_stop{false};
};

// Bytes of the entry in the order they unpack, checked against the server's
// copy; the checksum comes from the copy once all of it matched.
class Matcher
{
public:
    explicit Matcher(const std::string& bytes) : m_bytes(bytes), m_checksum(bytes) {}

    // False at the first byte that differs or one past the copy's end.
    bool take(const char* data, std::size_t size)
    {
        if (size > m_bytes.size() - m_at || std::memcmp(data, m_bytes.data() + m_at, size) != 0)
            return false;
        m_at += size;
        return true;
    }
    EntryMatch end(Poco::UInt32 crc)
    {
        return m_at == m_bytes.size() && m_checksum.value() == crc ? EntryMatch::Same : EntryMatch::Different;
    }

private:
    const std::string& m_bytes;
    std::size_t m_at = 0;
    CopyChecksum m_checksum;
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
    velmar_package::EntryStream entry(package, local);
    Poco::MemoryInputStream copy(bytes.data(), bytes.size());
    return CVelmarSync::CompareStreams(entry, copy);
}

} // namespace velmar_profiles
