// Socket helpers for the HTTP paths of the gateway and the cloud transport:
// a readiness wait with one poll call (the framework makes and closes an
// epoll set per wait), and a cork that lets a message larger than the
// framework's stream buffer leave in full segments, so that the peer wakes
// once per message, not once per buffer.
#pragma once

#include <Poco/Net/HTTPBufferAllocator.h>

#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace kvt_common {

// True when the socket is readable, closed or failed within the time (negative: no limit).
inline bool WaitReadable(int fd, long milliseconds)
{
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do
    {
        ready = ::poll(&entry, 1, milliseconds < 0 ? -1 : static_cast<int>(milliseconds));
    } while (ready < 0 && errno == EINTR);
    // A failed wait is left for the read to report.
    return ready != 0;
}

// Holds partial segments of a TCP socket until released (at the latest when it goes).
class SocketCork
{
public:
    explicit SocketCork(int fd) : _fd(fd) { Set(1); }
    // Only for a message that does not fit in one buffer of the framework's
    // HTTP streams: a smaller one leaves in one send anyway, and the two
    // extra calls would be all the cork does.
    SocketCork(int fd, std::size_t messageSize)
        : _fd(messageSize > static_cast<std::size_t>(Poco::Net::HTTPBufferAllocator::BUFFER_SIZE) ? fd : -1)
    {
        if (_fd >= 0)
            Set(1);
    }
    ~SocketCork() { Release(); }
    SocketCork(const SocketCork&) = delete;
    SocketCork& operator=(const SocketCork&) = delete;

    // Sends what is held.
    void Release()
    {
        if (_fd >= 0)
            Set(0);
        _fd = -1;
    }

private:
    void Set(int on)
    {
        // Not every socket is TCP; there it is simply not held.
        (void)::setsockopt(_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
    }

    int _fd;
};

}  // namespace kvt_common
