// Client sessions whose socket keeps a pushback buffer: bytes put back are
// read again before anything from the network.
#pragma once

#include "agent/cloud/HTTPRequest.h"

#include <Poco/Buffer.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/SharedPtr.h>

#include <algorithm>
#include <cstring>
#include <utility>

template <class SocketImplT>
class BufferedSS : public SocketImplT
{
public:
    template <class... Args>
    explicit BufferedSS(Args&&... args) : SocketImplT(std::forward<Args>(args)...)
    {
    }

    using SocketImplT::receiveBytes;

    int receiveBytes(void* buffer, int length, int flags = 0) override
    {
        int served = 0;
        if (buffer && _pushback.size() > 0)
        {
            served = static_cast<int>(std::min<std::size_t>(_pushback.size(),
                                                            static_cast<std::size_t>(std::max(length, 0))));
            std::memcpy(buffer, _pushback.begin(), static_cast<std::size_t>(served));
            const std::size_t rest = _pushback.size() - static_cast<std::size_t>(served);
            std::memmove(_pushback.begin(), _pushback.begin() + served, rest);
            _pushback.resize(rest, true);
            buffer = static_cast<char*>(buffer) + served;
            length -= served;
        }
        if (length == 0)
            return served;
        return SocketImplT::receiveBytes(buffer, length, flags) + served;
    }

    // The pending bytes.
    Poco::Buffer<char>& Pushback() { return _pushback; }
    const Poco::Buffer<char>& Pushback() const { return _pushback; }

protected:
    ~BufferedSS() override = default;

private:
    Poco::Buffer<char> _pushback{0};
};

template <class SessionT, class BufferedSocketT>
class BufferedCS : public SessionT
{
public:
    template <class SocketT>
    explicit BufferedCS(const SocketT& socket) : SessionT(socket)
    {
    }
    ~BufferedCS() override = default;

    // Moves what the session received but did not consume into the pushback
    // buffer of the bound socket.
    bool XferBuffer()
    {
        const int n = this->buffered();
        if (!_pushbackSocket || n <= 0)
            return false;
        Poco::Buffer<char>& pending = _pushbackSocket->Pushback();
        pending.resize(static_cast<std::size_t>(n), false);
        this->read(pending.begin(), n);
        return true;
    }

    // The session then talks through the given, connected socket (a tunnel).
    void AttachSocket(const Poco::Net::StreamSocket& socket) { this->attachSocket(socket); }

    BufferedSocketT* PushbackSocket() const { return _pushbackSocket; }

private:
    BufferedSocketT* _pushbackSocket = nullptr;  // not owned; nothing binds one
};

template <class SessionPtrT>
class ClientSessionInterface : public CHTTPRequest::IClientSessionInterface
{
public:
    explicit ClientSessionInterface(const SessionPtrT& session) : _session(session) {}
    ~ClientSessionInterface() override = default;

    bool XferBuffer() override { return _session ? _session->XferBuffer() : false; }

    std::size_t BufferSize() const override
    {
        if (!_session || !_session->PushbackSocket())
            return 0;
        return _session->PushbackSocket()->Pushback().size();
    }

    Poco::Net::HTTPClientSession* GetSession() override { return _session.get(); }

private:
    SessionPtrT _session;
};

// A secure stream socket over a secure pushback implementation made with the
// given context.
class BufferedSecureStreamSocket : public Poco::Net::SecureStreamSocket
{
public:
    BufferedSecureStreamSocket(Poco::Net::StreamSocketImpl* impl,
                               Poco::AutoPtr<Poco::Net::Context> context);
    ~BufferedSecureStreamSocket() override;
};

typedef BufferedSS<Poco::Net::StreamSocketImpl> PlainPushbackImpl;
typedef BufferedSS<Poco::Net::SecureStreamSocketImpl> SecurePushbackImpl;
typedef BufferedCS<Poco::Net::HTTPClientSession, PlainPushbackImpl> PlainBufferedSession;
typedef BufferedCS<Poco::Net::HTTPSClientSession, SecurePushbackImpl> SecureBufferedSession;
