#include "agent/monitor/PackagePipes.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace PackagePipes {

namespace {

// Without a wake-up descriptor a wait looks at the abort flag this often.
const int kFallbackPollMilliseconds = 100;

}  // namespace

PipeStreamBuf::PipeStreamBuf(const Poco::Pipe& pipe_, std::ios::openmode mode):
    Poco::BasicBufferedStreamBuf<char, std::char_traits<char>>(1024, mode),
    pipe(pipe_)
{
    // The read end is ours alone (the process has the write end), so it may
    // answer at once when empty; the wait is then ours to do.
    const int fd = pipe.readHandle();
    if (fd >= 0)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PipeStreamBuf::~PipeStreamBuf()
{
    if (wake >= 0)
        ::close(wake);
}

void PipeStreamBuf::close()
{
    pipe.close(Poco::Pipe::CLOSE_BOTH);
}

void PipeStreamBuf::Abort()
{
    aborted = true;
    if (wake >= 0)
    {
        const uint64_t one = 1;
        ssize_t n;
        do
        {
            n = ::write(wake, &one, sizeof(one));
        } while (n < 0 && errno == EINTR);
    }
}

int PipeStreamBuf::readFromDevice(char* buffer, std::streamsize length)
{
    const int fd = pipe.readHandle();
    if (fd < 0)
        return -1;
    while (!aborted)
    {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(length));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(entries, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : kFallbackPollMilliseconds);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0 && (entries[0].revents & POLLNVAL))
            return -1;
    }
    return 0;
}

int PipeStreamBuf::writeToDevice(const char* buffer, std::streamsize length)
{
    return pipe.writeBytes(buffer, static_cast<int>(length));
}

PipeInputStream::PipeInputStream(const Poco::Pipe& pipe):
    std::istream(nullptr),
    buf(pipe, std::ios::in)
{
    rdbuf(&buf);
}

PipeInputStream::~PipeInputStream()
{
}

void PipeInputStream::close()
{
    buf.pubsync();
    buf.close();
}

void PipeInputStream::Abort()
{
    buf.Abort();
}

}  // namespace PackagePipes
