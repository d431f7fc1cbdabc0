#include "sync/engine/PackageWriter.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/ZipArchiveInfo.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velmar_package {

namespace {

constexpr std::size_t kBoundPerThread = std::size_t(2) << 20;
// Buffers smaller than this are not worth keeping for a later entry.
constexpr std::size_t kKeptRoom = std::size_t(64) << 10;
constexpr std::uint64_t kZip32 = 0xFFFFFFFFu;
// Entries up to this size get the room of their deflate bound at once.
constexpr std::size_t kWholeBound = std::size_t(2) << 20;
constexpr std::size_t kFirstRoom = std::size_t(256) << 10;

// Raw deflate at the maximum level, as POCO's zip stream makes it: all the
// data, then a sync flush (its stream is flushed before it is closed), then
// the end of the stream.
void deflateInto(const std::string& data, std::string& packed)
{
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Poco::IOException("cannot start deflating a package entry");
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
    // A large entry (the manifest text) shrinks much: its room starts at a
    // part of the bound and grows as needed, instead of taking the bound at once.
    const std::size_t bound = deflateBound(&z, static_cast<uLong>(data.size())) + 64;
    packed.resize(data.size() > kWholeBound ? std::max(kFirstRoom, data.size() / 16) : bound);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::size_t used = 0;
    for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH}) {
        for (;;) {
            if (used == packed.size())
                packed.resize(packed.size() < bound ? std::min(bound, packed.size() * 2) : packed.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(&packed[used]);
            z.avail_out = static_cast<uInt>(packed.size() - used);
            const int rc = deflate(&z, flush);
            used = packed.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR)
                throw Poco::IOException("cannot deflate a package entry");
            const bool room = z.avail_out > 0;
            if (flush == Z_NO_FLUSH ? z.avail_in == 0 && room : flush == Z_SYNC_FLUSH ? room : rc == Z_STREAM_END)
                break;
        }
    }
    packed.resize(used);
}

} // namespace

struct PackageWriter::Entry {
    std::string name;
    Poco::DateTime stamp;
    std::string owned;
    const std::string* data = nullptr;
    std::size_t size = 0;
    std::string packed;
    Poco::UInt32 crc = 0;
    bool finished = false;
};

PackageWriter::PackageWriter(std::ostream& out, unsigned threads) : m_out(out)
{
    if (threads == 0)
        threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    m_bound = threads * kBoundPerThread;
    for (unsigned i = 0; i < threads; ++i)
        m_workers.emplace_back([this] { work(); });
}

PackageWriter::~PackageWriter()
{
    stop();
}

void PackageWriter::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_workReady.notify_all();
    m_roomReady.notify_all();
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
}

std::string PackageWriter::buffer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.empty())
        return std::string();
    std::string kept = std::move(m_spare.back());
    m_spare.pop_back();
    return kept;
}

void PackageWriter::add(const std::string& name, std::string data, const Poco::DateTime& stamp)
{
    std::unique_ptr<Entry> entry(new Entry);
    entry->name = name;
    entry->stamp = stamp;
    entry->owned = std::move(data);
    entry->data = &entry->owned;
    queue(std::move(entry));
}

void PackageWriter::addBorrowed(const std::string& name, const std::string& data, const Poco::DateTime& stamp)
{
    std::unique_ptr<Entry> entry(new Entry);
    entry->name = name;
    entry->stamp = stamp;
    entry->data = &data;
    queue(std::move(entry));
}

void PackageWriter::queue(std::unique_ptr<Entry> entry)
{
    entry->size = entry->data->size();
    if (entry->size > kZip32)
        throw Poco::IOException("package entry too large for the package format", entry->name);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_roomReady.wait(lock, [this, &entry] {
        return m_failure || m_stopping || m_pending.empty() || m_pendingBytes + entry->size <= m_bound;
    });
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (m_stopping)
        throw Poco::IllegalStateException("package writer closed");
    m_pendingBytes += entry->size;
    m_todo.push_back(entry.get());
    m_pending.push_back(std::move(entry));
    lock.unlock();
    m_workReady.notify_one();
}

void PackageWriter::work()
{
    for (;;) {
        Entry* entry = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_workReady.wait(lock, [this] { return m_stopping || (!m_todo.empty() && !m_failure); });
            if (m_stopping)
                return;
            entry = m_todo.front();
            m_todo.pop_front();
        }
        try {
            entry->crc = static_cast<Poco::UInt32>(
                crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry->data->data()),
                      static_cast<uInt>(entry->size)));
            // An empty entry is stored, as POCO's writer stores it.
            if (entry->size > 0)
                deflateInto(*entry->data, entry->packed);
            std::lock_guard<std::mutex> lock(m_mutex);
            entry->finished = true;
            if (entry->owned.capacity() >= kKeptRoom && m_spare.size() <= m_workers.size()) {
                entry->owned.clear();
                m_spare.push_back(std::move(entry->owned));
            }
            entry->owned = std::string();
        } catch (...) {
            fail(std::current_exception());
            continue;
        }
        writeFinished();
    }
}

// Whoever finishes an entry writes every finished entry at the head of the
// queue, so entries leave in the order they came.
void PackageWriter::writeFinished()
{
    std::lock_guard<std::mutex> writing(m_writing);
    for (;;) {
        std::unique_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_failure || m_pending.empty() || !m_pending.front()->finished)
                return;
            entry = std::move(m_pending.front());
            m_pending.pop_front();
        }
        try {
            write(*entry);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pendingBytes -= entry->size;
        }
        m_roomReady.notify_all();
    }
}

void PackageWriter::write(Entry& entry)
{
    const bool stored = entry.size == 0;
    Poco::Path path;
    path.setFileName(entry.name);
    Poco::Zip::ZipLocalFileHeader header(path, entry.stamp,
                                         stored ? Poco::Zip::ZipCommon::CM_STORE : Poco::Zip::ZipCommon::CM_DEFLATE,
                                         stored ? Poco::Zip::ZipCommon::CL_NORMAL : Poco::Zip::ZipCommon::CL_MAXIMUM);
    header.setCRC(entry.crc);
    header.setUncompressedSize(entry.size);
    header.setCompressedSize(entry.packed.size());
    header.setStartPos(static_cast<std::streamoff>(m_offset));
    const std::string head = header.createHeader();
    if (m_offset + head.size() + entry.packed.size() > kZip32)
        throw Poco::IOException("package too large for the package format", entry.name);
    m_out.write(head.data(), static_cast<std::streamsize>(head.size()));
    m_out.write(entry.packed.data(), static_cast<std::streamsize>(entry.packed.size()));
    if (!m_out)
        throw Poco::IOException("Bad output stream");
    Poco::Zip::ZipFileInfo info(header);
    info.setOffset(m_offset);
    // A name given twice keeps its first entry in the directory, as in POCO's writer.
    m_directory.emplace(path.toString(Poco::Path::PATH_UNIX), info);
    m_offset += head.size() + entry.packed.size();
}

void PackageWriter::fail(std::exception_ptr failure)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failure)
            m_failure = failure;
    }
    m_roomReady.notify_all();
    m_workReady.notify_all();
}

void PackageWriter::close()
{
    if (m_closed)
        throw Poco::IllegalStateException("package writer closed");
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_roomReady.wait(lock, [this] { return m_failure || m_pending.empty(); });
    }
    stop();
    m_closed = true;
    if (m_failure)
        std::rethrow_exception(m_failure);
    if (m_directory.size() >= 0xFFFF)
        throw Poco::IOException("too many entries for the package format");
    const std::uint64_t start = m_offset;
    for (const auto& entry : m_directory) {
        const std::string record = entry.second.createHeader();
        m_out.write(record.data(), static_cast<std::streamsize>(record.size()));
        m_offset += record.size();
    }
    if (m_offset > kZip32)
        throw Poco::IOException("package too large for the package format");
    Poco::Zip::ZipArchiveInfo end;
    end.setCentralDirectorySize(static_cast<Poco::UInt32>(m_offset - start));
    end.setCentralDirectoryOffset(static_cast<Poco::UInt32>(start));
    end.setNumberOfEntries(static_cast<Poco::UInt16>(m_directory.size()));
    end.setTotalNumberOfEntries(static_cast<Poco::UInt16>(m_directory.size()));
    end.setHeaderOffset(static_cast<std::streamoff>(m_offset));
    const std::string record = end.createHeader();
    m_out.write(record.data(), static_cast<std::streamsize>(record.size()));
    m_out.flush();
    if (!m_out)
        throw Poco::IOException("Bad output stream");
}

} // namespace velmar_package
