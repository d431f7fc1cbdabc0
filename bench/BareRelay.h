// The least a relay between the gateway's callers and the cloud service can
// cost on this machine: a thread per caller with its own kept-alive upstream
// connection, one read and one write per message each way, the credential
// fields checked and taken out of the head by plain text search, no HTTP
// library, no logging and no allocation per message. Only for the benchmark:
// it knows messages with a Content-Length field and nothing else of HTTP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class BareRelay
{
public:
    BareRelay(int upstreamPort, const std::string& clientID, const std::string& clientSecret)
        : _upstreamPort(upstreamPort), _clientID(clientID), _clientSecret(clientSecret)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof(address);
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(_listener, 128) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { Accept(); });
    }

    ~BareRelay()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            for (int fd : _open)
                ::shutdown(fd, SHUT_RDWR);
        }
        if (_listener >= 0)
        {
            ::shutdown(_listener, SHUT_RDWR);
            if (_acceptor.joinable())
                _acceptor.join();
            ::close(_listener);
        }
        for (std::thread& each : _relays)
            each.join();
        // Closed only now, so that no number is reused while the relay may still cut it.
        for (int fd : _open)
            ::close(fd);
    }

    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    // 0 when it could not listen.
    int Port() const { return _port; }

private:
    static sockaddr_in Loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static void NoDelay(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }

    // One message, read into the relay thread's own block: the relay threads
    // allocate nothing, so they leave no heap behind in the benchmark's process.
    struct Message
    {
        char bytes[64 * 1024];
        std::size_t size = 0;
    };

    // One whole message; false at the end of the stream, on a failure, or when it does not fit.
    static bool ReadMessage(int fd, Message& message)
    {
        message.size = 0;
        std::size_t total = 0;
        for (;;)
        {
            if (total == 0)
            {
                const char* headEnd = static_cast<const char*>(::memmem(message.bytes, message.size, "\r\n\r\n", 4));
                if (headEnd)
                {
                    const std::size_t head = static_cast<std::size_t>(headEnd - message.bytes) + 4;
                    static const char kLength[] = "\r\nContent-Length:";
                    const char* field = static_cast<const char*>(::memmem(message.bytes, head, kLength, sizeof(kLength) - 1));
                    const long body = field ? std::atol(field + sizeof(kLength) - 1) : 0;
                    total = head + static_cast<std::size_t>(body < 0 ? 0 : body);
                }
            }
            if (total != 0 && message.size >= total)
                return message.size == total;
            if (message.size == sizeof(message.bytes))
                return false;
            const ssize_t got = ::recv(fd, message.bytes + message.size, sizeof(message.bytes) - message.size, 0);
            if (got <= 0)
                return false;
            message.size += static_cast<std::size_t>(got);
        }
    }

    static bool WriteAll(int fd, const char* bytes, std::size_t size)
    {
        std::size_t sent = 0;
        while (sent < size)
        {
            const ssize_t put = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }

    // Takes the field out of the head and says whether its value was the one expected.
    static bool TakeField(Message& message, const std::string& name, const std::string& expected)
    {
        char key[64];
        const int keySize = std::snprintf(key, sizeof(key), "\r\n%s:", name.c_str());
        char* at = static_cast<char*>(::memmem(message.bytes, message.size, key, static_cast<std::size_t>(keySize)));
        char* const last = message.bytes + message.size;
        char* end = at ? static_cast<char*>(::memmem(at + 2, static_cast<std::size_t>(last - at - 2), "\r\n", 2)) : nullptr;
        if (!end)
            return false;
        const char* value = at + keySize;
        while (value < end && *value == ' ')
            ++value;
        const bool same = static_cast<std::size_t>(end - value) == expected.size() &&
                          std::memcmp(value, expected.data(), expected.size()) == 0;
        std::memmove(at, end, static_cast<std::size_t>(last - end));
        message.size -= static_cast<std::size_t>(end - at);
        return same;
    }

    void Accept()
    {
        for (;;)
        {
            const int caller = ::accept(_listener, nullptr, nullptr);
            if (caller < 0)
                return;
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopping)
            {
                ::close(caller);
                return;
            }
            _open.push_back(caller);
            _relays.emplace_back([this, caller] { Relay(caller); });
        }
    }

    void Relay(int caller)
    {
        NoDelay(caller);
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = Loopback(_upstreamPort);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        {
            NoDelay(upstream);
            Message message;
            while (ReadMessage(caller, message))
            {
                const bool id = TakeField(message, "client_id", _clientID);
                const bool secret = TakeField(message, "client_secret", _clientSecret);
                if (!id || !secret)
                {
                    static const char kRefused[] =
                        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    WriteAll(caller, kRefused, sizeof(kRefused) - 1);
                    break;
                }
                if (!WriteAll(upstream, message.bytes, message.size) || !ReadMessage(upstream, message) ||
                    !WriteAll(caller, message.bytes, message.size))
                    break;
            }
        }
        if (upstream >= 0)
            ::close(upstream);
        std::lock_guard<std::mutex> lock(_mutex);
        ::shutdown(caller, SHUT_RDWR);
    }

    const int _upstreamPort;
    const std::string _clientID;
    const std::string _clientSecret;
    int _listener = -1;
    int _port = 0;
    std::mutex _mutex;
    bool _stopping = false;
    std::vector<int> _open;
    std::vector<std::thread> _relays;
    std::thread _acceptor;
};

}  // namespace bench
