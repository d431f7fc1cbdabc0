#include "sync/WorkFile.h"

#include "sync/WorkFolder.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrix {

WorkFile::WorkFile(const std::string& stem) : m_path(NewWorkPath(stem))
{
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        throw Poco::CreateFileException("cannot create a work file", m_path);
    }
}

WorkFile::~WorkFile()
{
    ::close(m_fd);
    ::unlink(m_path.c_str());
}

bool WorkFile::Write(std::istream& in)
{
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        const char* p = block;
        std::streamsize left = in.gcount();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            p += n;
            left -= n;
        }
    }
    return !in.bad();
}

} // namespace Ombrix
