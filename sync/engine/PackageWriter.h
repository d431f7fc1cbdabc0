// Writes a sync package: every entry is deflated at the maximum level on
// worker threads into memory, and the entries are written in the order they
// were added, each as soon as those before it are out; the central directory
// follows at close(). The archive is the one POCO's zip writer makes on a
// seekable stream (no zip64) for the same entries and times, byte for byte,
// so POCO's reader, unzip and Python's zipfile read it alike.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/Zip/ZipFileInfo.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace velmar_package {

class PackageWriter
{
public:
    // threads: how many entries deflate at once (0: one per core, at most 8).
    explicit PackageWriter(std::ostream& out, unsigned threads = 0);
    // Stops the workers; entries not yet written are dropped, the directory
    // is not written (close() writes it).
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    // An empty buffer for an entry's data, keeping the room of one that an
    // earlier entry gave back, so that large entries do not each take fresh memory.
    std::string buffer();
    // Queues one entry under the name as given. Waits while the entries not
    // yet written hold more than the writer's bound (one entry always fits).
    // Throws the failure of an earlier entry (deflating or writing).
    void add(const std::string& name, std::string data, const Poco::DateTime& stamp = Poco::DateTime());
    // The same for data that stays the caller's: it must live, unchanged,
    // until close() has returned.
    void addBorrowed(const std::string& name, const std::string& data,
                     const Poco::DateTime& stamp = Poco::DateTime());
    // Waits for every entry, writes the central directory and flushes the
    // stream; throws the first failure (Poco::IOException for a bad stream).
    void close();

private:
    struct Entry;
    void queue(std::unique_ptr<Entry> entry);
    void work();
    void writeFinished();
    void write(Entry& entry);
    void fail(std::exception_ptr failure);
    void rethrow();
    void stop();

    std::ostream& m_out;
    std::size_t m_bound;
    std::vector<std::thread> m_workers;

    std::mutex m_mutex; // guards everything below up to m_writing
    std::condition_variable m_workReady;
    std::condition_variable m_roomReady;
    std::deque<std::unique_ptr<Entry>> m_pending; // added, not yet written, in order
    std::deque<Entry*> m_todo;                     // not yet taken by a worker
    std::size_t m_pendingBytes = 0;
    std::vector<std::string> m_spare;
    std::exception_ptr m_failure;
    bool m_stopping = false;

    std::mutex m_writing; // one writer of the stream at a time
    std::uint64_t m_offset = 0;
    std::map<std::string, Poco::Zip::ZipFileInfo> m_directory;
    bool m_closed = false;
};

} // namespace velmar_package
