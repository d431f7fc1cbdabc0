#include "agent/monitor/PackagePipes.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace PackagePipes {

namespace {

// How long one poll waits before it looks at the abort flag again.
const int kPollMilliseconds = 100;

}  // namespace

PipeStreamBuf::PipeStreamBuf(const Poco::Pipe& pipe_, std::ios::openmode mode):
    Poco::BasicBufferedStreamBuf<char, std::char_traits<char>>(1024, mode),
    pipe(pipe_)
{
}

PipeStreamBuf::~PipeStreamBuf()
{
}

void PipeStreamBuf::close()
{
    pipe.close(Poco::Pipe::CLOSE_BOTH);
}

void PipeStreamBuf::Abort()
{
    aborted = true;
}

int PipeStreamBuf::readFromDevice(char* buffer, std::streamsize length)
{
    const int fd = pipe.readHandle();
    if (fd < 0)
        return -1;
    while (!aborted)
    {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollMilliseconds);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            continue;
        if (entry.revents & POLLNVAL)
            return -1;
        ssize_t n;
        do
        {
            n = ::read(fd, buffer, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<int>(n);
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
