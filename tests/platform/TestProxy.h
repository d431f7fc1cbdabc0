// A tiny HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and
// absolute-URI requests, Basic or Digest credentials required, upstream
// only to 127.0.0.1.
#pragma once

#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvt_test {

class TestProxy
{
public:
    TestProxy(const std::string& user, const std::string& password, bool digest = false)
        : server_(Poco::Net::SocketAddress("127.0.0.1", 0)), user_(user), password_(password),
          digest_(digest)
    {
        acceptor_ = std::thread([this] { Accept(); });
    }

    ~TestProxy()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : connections_)
            t.join();
    }

    Poco::UInt16 port() const { return server_.address().port(); }
    int tunnels() const { return tunnels_; }
    int forwards() const { return forwards_; }
    int refusals() const { return refusals_; }
    std::vector<std::string> targets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

private:
    static std::string Base64(const std::string& text)
    {
        std::ostringstream out;
        Poco::Base64Encoder encoder(out);
        encoder.rdbuf()->setLineLength(0);
        encoder << text;
        encoder.close();
        return out.str();
    }

    static std::string MD5(const std::string& text)
    {
        Poco::MD5Engine engine;
        engine.update(text);
        return Poco::DigestEngine::digestToHex(engine.digest());
    }

    bool Authorized(const Poco::Net::HTTPRequest& request) const
    {
        const std::string value = request.get("Proxy-Authorization", "");
        if (!digest_)
            return value == "Basic " + Base64(user_ + ":" + password_);
        if (!Poco::Net::HTTPCredentials::isDigestCredentials(value))
            return false;
        const Poco::Net::HTTPAuthenticationParams params(value.substr(7));
        const std::string ha1 = MD5(user_ + ":" + kRealm + ":" + password_);
        const std::string ha2 = MD5(request.getMethod() + ":" + params.get("uri", ""));
        const std::string expected =
            MD5(ha1 + ":" + kNonce + ":" + params.get("nc", "") + ":" + params.get("cnonce", "") +
                ":auth:" + ha2);
        return params.get("username", "") == user_ && params.get("nonce", "") == kNonce &&
               params.get("qop", "") == "auth" && params.get("uri", "") == request.getURI() &&
               params.get("response", "") == expected;
    }

    std::string Challenge() const
    {
        return digest_ ? std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce +
                             "\", qop=\"auth\""
                       : std::string("Basic realm=\"") + kRealm + "\"";
    }

    void Accept()
    {
        while (!stop_)
        {
            // Polling lets the destructor end the loop.
            if (!server_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket client = server_.acceptConnection();
            connections_.emplace_back([this, client]() mutable { Serve(client); });
        }
    }

    static bool ReadHead(Poco::Net::StreamSocket& socket, std::string& head)
    {
        char c;
        while (head.size() < 65536 && socket.receiveBytes(&c, 1) == 1)
        {
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                return true;
        }
        return false;
    }

    static void Pump(Poco::Net::StreamSocket from, Poco::Net::StreamSocket to)
    {
        char buffer[16384];
        try
        {
            int n;
            while ((n = from.receiveBytes(buffer, sizeof buffer)) > 0)
                to.sendBytes(buffer, n);
            to.shutdownSend();
        }
        catch (...)
        {
        }
    }

    static void Relay(Poco::Net::StreamSocket client, Poco::Net::StreamSocket upstream)
    {
        std::thread up([client, upstream] { Pump(client, upstream); });
        Pump(upstream, client);
        up.join();
    }

    void Serve(Poco::Net::StreamSocket client)
    {
        try
        {
            std::string head;
            if (!ReadHead(client, head))
                return;
            std::istringstream in(head);
            Poco::Net::HTTPRequest request;
            request.read(in);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                targets_.push_back(request.getURI());
            }
            if (!Authorized(request))
            {
                ++refusals_;
                const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                           "Proxy-Authenticate: " + Challenge() + "\r\n"
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
                client.sendBytes(answer.data(), static_cast<int>(answer.size()));
                return;
            }
            if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_CONNECT)
            {
                Poco::Net::SocketAddress target(request.getURI());
                Poco::Net::StreamSocket upstream(
                    Poco::Net::SocketAddress("127.0.0.1", target.port()));
                ++tunnels_;
                const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
                client.sendBytes(answer.data(), static_cast<int>(answer.size()));
                Relay(client, upstream);
                return;
            }
            const Poco::URI target(request.getURI());
            Poco::Net::StreamSocket upstream(Poco::Net::SocketAddress("127.0.0.1", target.getPort()));
            ++forwards_;
            request.setURI(target.getPathAndQuery());
            request.erase("Proxy-Authorization");
            std::ostringstream forwarded;
            request.write(forwarded);
            const std::string text = forwarded.str();
            upstream.sendBytes(text.data(), static_cast<int>(text.size()));
            Relay(client, upstream);
        }
        catch (...)
        {
        }
    }

    static constexpr const char* kRealm = "test";
    static constexpr const char* kNonce = "5f0e7c1d2b";

    Poco::Net::ServerSocket server_;
    const std::string user_, password_;
    const bool digest_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tunnels_{0}, forwards_{0}, refusals_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::thread> connections_;  // touched by the acceptor only
    std::thread acceptor_;
};

}  // namespace kvt_test
