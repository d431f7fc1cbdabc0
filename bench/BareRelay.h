// The least a relay between the gateway's callers and the cloud service can
// cost on this machine: a thread per caller with its own kept-alive upstream
// connection, one read and one write per message each way, the credential
// fields checked and taken out of the head by plain text search, no HTTP
// library and no logging. Only for the benchmark: it knows messages with a
// Content-Length and nothing else of HTTP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

    // One whole message into the buffer; false at the end of the stream or on a failure.
    static bool ReadMessage(int fd, std::string& message)
    {
        message.clear();
        char block[16384];
        std::string::size_type headEnd = std::string::npos;
        std::string::size_type total = std::string::npos;
        for (;;)
        {
            if (headEnd == std::string::npos && (headEnd = message.find("\r\n\r\n")) != std::string::npos)
            {
                headEnd += 4;
                const char* field = ::strcasestr(message.c_str(), "\r\nContent-Length:");
                const long body = field && field < message.c_str() + headEnd ? std::atol(field + 17) : 0;
                total = headEnd + static_cast<std::string::size_type>(body < 0 ? 0 : body);
            }
            if (total != std::string::npos && message.size() >= total)
                return message.size() == total;
            const ssize_t got = ::recv(fd, block, sizeof(block), 0);
            if (got <= 0)
                return false;
            message.append(block, static_cast<std::size_t>(got));
        }
    }

    static bool WriteAll(int fd, const std::string& message)
    {
        std::size_t sent = 0;
        while (sent < message.size())
        {
            const ssize_t put = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return false;
            sent += static_cast<std::size_t>(put);
        }
        return true;
    }

    // Takes the field out of the head and says whether its value was the one expected.
    static bool TakeField(std::string& message, const std::string& name, const std::string& expected)
    {
        const std::string key = "\r\n" + name + ":";
        const std::string::size_type at = message.find(key);
        const std::string::size_type end = at == std::string::npos ? at : message.find("\r\n", at + 2);
        if (end == std::string::npos)
            return false;
        std::string::size_type value = at + key.size();
        while (value < end && message[value] == ' ')
            ++value;
        const bool same = message.compare(value, end - value, expected) == 0;
        message.erase(at, end - at);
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
            std::string message;
            while (ReadMessage(caller, message))
            {
                const bool id = TakeField(message, "client_id", _clientID);
                const bool secret = TakeField(message, "client_secret", _clientSecret);
                if (!id || !secret)
                {
                    WriteAll(caller, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    break;
                }
                if (!WriteAll(upstream, message) || !ReadMessage(upstream, message) || !WriteAll(caller, message))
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
