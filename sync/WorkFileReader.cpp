#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrix {

// Reads by position, so seeking (which the zip reader does) needs no system call.
class FileReader::Buffer : public std::streambuf
{
public:
    Buffer(int fd, off_t size) : m_fd(fd), m_size(size), m_block(65536) { setg(nullptr, nullptr, nullptr); }
    ~Buffer() override { ::close(m_fd); }
    int fd() const { return m_fd; }

protected:
    int_type underflow() override
    {
        m_start = position();
        ssize_t count = 0;
        do {
            count = ::pread(m_fd, m_block.data(), m_block.size(), m_start);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) {
            setg(m_block.data(), m_block.data(), m_block.data());
            return traits_type::eof();
        }
        setg(m_block.data(), m_block.data(), m_block.data() + count);
        return traits_type::to_int_type(m_block[0]);
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in)) {
            return pos_type(off_type(-1));
        }
        const off_t base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? position() : m_size;
        const off_t target = base + offset;
        if (target < 0) {
            return pos_type(off_type(-1));
        }
        m_start = target;
        setg(m_block.data(), m_block.data(), m_block.data());
        return pos_type(target);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // The file offset of the next byte to read.
    off_t position() const { return m_start + (eback() ? gptr() - eback() : 0); }

    int m_fd;
    off_t m_size;
    off_t m_start = 0; // file offset of the block's first byte
    std::vector<char> m_block;
};

FileReader::FileReader() : std::istream(nullptr) {}

FileReader::FileReader(const std::string& path) : std::istream(nullptr)
{
    Open(path, 0, "");
}

void FileReader::Open(const std::string& path, int flags, std::string problem)
{
    int fd = -1;
    struct stat st {};
    if (!problem.empty()) {
        m_problem = problem;
    } else if ((fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags)) < 0) {
        m_problem = std::strerror(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Swapped after a check, or never a file: only a regular file is read.
        m_problem = "not a regular file";
        ::close(fd);
    } else {
        m_buffer.reset(new Buffer(fd, st.st_size));
        rdbuf(m_buffer.get());
        clear();
        return;
    }
    setstate(std::ios::failbit);
}

FileReader::~FileReader()
{
    rdbuf(nullptr);
}

bool FileReader::is_open() const
{
    return m_buffer != nullptr;
}

int FileReader::Descriptor() const
{
    return m_buffer ? m_buffer->fd() : -1;
}

WorkFileReader::WorkFileReader(const std::string& path)
{
    const std::string entry = WorkFolderEntry(path);
    Open(entry, O_NOFOLLOW, entry.empty() ? "not a file of the work folder" : "");
}

} // namespace Ombrix
