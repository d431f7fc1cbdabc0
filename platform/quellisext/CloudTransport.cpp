#include "platform/quellisext/CloudTransport.h"

#include "common/HTTPStatusCode.h"
#include "common/SocketWaits.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPDigestCredentials.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

using Poco::Net::HTTPClientSession;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;
using Poco::Net::StreamSocket;

namespace QuellisExtImpl {

POCO_IMPLEMENT_EXCEPTION(TransportException, Poco::IOException, "Cloud transport failure")

namespace {

const std::streamsize kBufferSize = 8192;
// A kept connection idle for longer is not used again: servers close idle
// connections after a few seconds.
const Poco::Timespan kKeptIdle(4, 0);
// Request bodies up to this size are held, so that a request whose kept
// connection turns out closed can go again on a fresh one.
const Poco::Int64 kReplayLimit = 64 * 1024;

std::string Authority(const ServiceSettings& service)
{
    return service.host + ":" + std::to_string(service.port);
}

bool UsesProxy(const ServiceSettings& service)
{
    return !service.proxy.host.empty();
}

// Basic goes up front; Digest needs a challenge first.
void PreemptiveProxyCredentials(const ProxySettings& proxy, HTTPRequest& request)
{
    if (!proxy.user.empty() && proxy.method == 0)
        Poco::Net::HTTPBasicCredentials(proxy.user, proxy.password).proxyAuthenticate(request);
}

// Answers a Digest challenge; false for any other (Basic went up front, so
// a Basic challenge means the credentials were refused).
bool AnswerProxyChallenge(const ProxySettings& proxy, HTTPRequest& request,
                          const HTTPResponse& challenge)
{
    if (proxy.user.empty() ||
        !Poco::Net::HTTPCredentials::isDigestCredentials(challenge.get("Proxy-Authenticate", "")))
        return false;
    Poco::Net::HTTPDigestCredentials(proxy.user, proxy.password).proxyAuthenticate(request, challenge);
    return true;
}

StreamSocket ConnectSocket(const std::string& host, Poco::UInt16 port, const Poco::Timespan& timeout)
{
    StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress(host, port), timeout);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    return socket;
}

StreamSocket OpenTunnel(const ServiceSettings& service)
{
    const ProxySettings& proxy = service.proxy;
    HTTPRequest connect(HTTPRequest::HTTP_CONNECT, Authority(service), HTTPRequest::HTTP_1_1);
    connect.set("Host", Authority(service));
    connect.set("Proxy-Connection", "keep-alive");
    PreemptiveProxyCredentials(proxy, connect);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // A fresh connection per attempt: a proxy may close after its 407.
        HTTPClientSession session(ConnectSocket(proxy.host, proxy.port, service.timeout));
        session.setTimeout(service.timeout);
        session.setKeepAlive(true);
        session.sendRequest(connect);
        HTTPResponse answer;
        session.receiveResponse(answer);
        const int status = kvt_common::StatusCode(answer);
        if (status == HTTPResponse::HTTP_OK)
            return session.detachSocket();
        if (status != HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED || attempt > 0 ||
            !AnswerProxyChallenge(proxy, connect, answer))
            throw TransportException("proxy refused the tunnel", std::to_string(status) + " " + answer.getReason());
    }
    throw TransportException("proxy refused the tunnel");
}

// The connection a thread keeps open to the service it last called
// directly; requests of one thread follow each other, so it needs no lock.
struct KeptConnection
{
    std::string key;
    Poco::Net::Context::Ptr context;
    std::unique_ptr<HTTPClientSession> session;
    Poco::Timestamp used;
};
thread_local KeptConnection t_kept;

std::string KeyOf(const ServiceSettings& service)
{
    return (service.secure ? "https://" : "http://") + Authority(service);
}

// The thread's kept connection to the service, when it is fit for another request.
std::unique_ptr<HTTPClientSession> TakeKept(const ServiceSettings& service)
{
    std::unique_ptr<HTTPClientSession> session = std::move(t_kept.session);
    if (!session || t_kept.key != KeyOf(service) || t_kept.context != service.context ||
        t_kept.used.isElapsed(kKeptIdle.totalMicroseconds()))
        return nullptr;
    // Readable while idle: the server has closed it, or sent what nobody asked for.
    if (kvt_common::WaitReadable(session->socket().impl()->sockfd(), 0))
        return nullptr;
    return session;
}

void Keep(const ServiceSettings& service, std::unique_ptr<HTTPClientSession> session)
{
    t_kept.key = KeyOf(service);
    t_kept.context = service.context;
    t_kept.session = std::move(session);
    t_kept.used.update();
}

// Whether the answer's end was marked, so the connection can carry another request.
bool AnswerDelimited(const HTTPRequest& request, const HTTPResponse& response)
{
    if (response.getChunkedTransferEncoding() || response.hasContentLength() ||
        request.getMethod() == HTTPRequest::HTTP_HEAD)
        return true;
    const int status = kvt_common::StatusCode(response);
    return status < 200 || status == HTTPResponse::HTTP_NO_CONTENT || status == HTTPResponse::HTTP_NOT_MODIFIED;
}

std::unique_ptr<HTTPClientSession> OpenSession(const ServiceSettings& service)
{
    if (!service.secure)
    {
        const std::string& host = UsesProxy(service) ? service.proxy.host : service.host;
        const Poco::UInt16 port = UsesProxy(service) ? service.proxy.port : service.port;
        return std::make_unique<HTTPClientSession>(ConnectSocket(host, port, service.timeout));
    }
    StreamSocket plain = UsesProxy(service)
                             ? OpenTunnel(service)
                             : ConnectSocket(service.host, service.port, service.timeout);
    Poco::Net::SecureStreamSocket secure =
        Poco::Net::SecureStreamSocket::attach(plain, service.host, service.context);
    // The handshake checks the chain; the name is ours to check.
    if (!secure.peerCertificate().verify(service.host))
        throw TransportException("server certificate does not match host", service.host);
    // A plain session over the TLS socket: HTTPSClientSession wants to connect itself.
    return std::make_unique<HTTPClientSession>(secure);
}

void SendBody(HTTPRequest& request, std::istream& body, std::ostream& out)
{
    if (!request.hasContentLength())
    {
        Poco::StreamCopier::copyStream(body, out, kBufferSize);
        return;
    }
    Poco::Int64 left = request.getContentLength64();
    char buffer[kBufferSize];
    while (left > 0 && body)
    {
        body.read(buffer, std::min<Poco::Int64>(left, kBufferSize));
        out.write(buffer, body.gcount());
        left -= body.gcount();
    }
    if (left > 0)
        throw TransportException("request body shorter than its Content-Length");
}

// The whole body of a request with a Content-Length (at most kReplayLimit).
std::string HoldBody(const HTTPRequest& request, std::istream& body)
{
    std::string held(static_cast<std::size_t>(request.getContentLength64()), '\0');
    if (held.empty())
        return held;
    body.read(&held[0], static_cast<std::streamsize>(held.size()));
    if (body.gcount() != static_cast<std::streamsize>(held.size()))
        throw TransportException("request body shorter than its Content-Length");
    return held;
}

// What a request head may take besides the body; a guess for the cork only.
const std::size_t kHeadGuess = 1024;

// Host, connection and body framing are ours; the rest of the head is the caller's.
void PrepareHead(const ServiceSettings& service, HTTPRequest& request, std::istream& body)
{
    request.setURI(service.basePath + request.getURI());
    if (UsesProxy(service) && !service.secure)
        request.setURI("http://" + Authority(service) + request.getURI());
    request.setHost(service.host, service.port);
    request.erase("Proxy-Connection");
    request.erase("Proxy-Authorization");
    // Direct connections are kept for the thread's next request.
    request.setKeepAlive(!UsesProxy(service));
    if (request.getChunkedTransferEncoding() || request.hasContentLength())
        return;
    const bool empty = body.peek() == std::char_traits<char>::eof();
    body.clear(body.rdstate() & ~std::ios::eofbit);
    // Some servers read a body without framing up to the end of the connection.
    if (!empty)
        request.setChunkedTransferEncoding(true);
    else if (request.getMethod() != HTTPRequest::HTTP_GET &&
             request.getMethod() != HTTPRequest::HTTP_HEAD)
        request.setContentLength(0);
}

// Basic goes up front; Digest is answered from the challenge to a HEAD probe
// of the same target, so the body is sent once.
void AddProxyCredentials(const ServiceSettings& service, HTTPRequest& request)
{
    const ProxySettings& proxy = service.proxy;
    if (proxy.user.empty() || proxy.method == 0)
        return PreemptiveProxyCredentials(proxy, request);
    HTTPRequest probe(HTTPRequest::HTTP_HEAD, request.getURI(), HTTPRequest::HTTP_1_1);
    probe.setHost(service.host, service.port);
    probe.setKeepAlive(false);
    std::unique_ptr<HTTPClientSession> session = OpenSession(service);
    session->setTimeout(service.timeout);
    session->sendRequest(probe);
    HTTPResponse challenge;
    session->receiveResponse(challenge);
    if (kvt_common::StatusCode(challenge) == HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED &&
        !AnswerProxyChallenge(proxy, request, challenge))
        throw TransportException("proxy refused the request");
}

}  // namespace

void Exchange(const ServiceSettings& service, HTTPRequest& request, std::istream& body,
              HTTPResponse& response, std::ostream& responseBody)
{
    PrepareHead(service, request, body);
    const bool plainProxy = UsesProxy(service) && !service.secure;
    if (plainProxy)
        AddProxyCredentials(service, request);
    const bool keep = !UsesProxy(service);

    // Only a request that can go twice goes on a kept connection.
    bool replayable = false;
    std::string held;
    if (keep && !request.getChunkedTransferEncoding() &&
        (!request.hasContentLength() || request.getContentLength64() <= kReplayLimit))
    {
        if (request.hasContentLength())
            held = HoldBody(request, body);
        replayable = true;
    }
    std::unique_ptr<HTTPClientSession> session;
    if (replayable)
        session = TakeKept(service);

    for (;;)
    {
        const bool reused = session != nullptr;
        if (!session)
            session = OpenSession(service);
        session->setTimeout(service.timeout);
        session->setKeepAlive(keep);
        bool answered = false;
        try
        {
            {
                // Head and body leave together where they fit in one segment.
                kvt_common::SocketCork cork(session->socket().impl()->sockfd(),
                                            replayable ? held.size() + kHeadGuess : SIZE_MAX);
                std::ostream& out = session->sendRequest(request);
                if (replayable)
                    out.write(held.data(), static_cast<std::streamsize>(held.size()));
                else
                    SendBody(request, body, out);
                out.flush();
                if (!out)
                    throw TransportException("unable to send the request body");
            }
            response.clear();
            std::istream& in = session->receiveResponse(response);
            answered = true;
            if (plainProxy && kvt_common::StatusCode(response) == HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED)
                throw TransportException("proxy refused the request");
            Poco::StreamCopier::copyStream(in, responseBody, kBufferSize);
            if (in.bad())
                throw TransportException("answer body cut short");
            if (keep && response.getKeepAlive() && AnswerDelimited(request, response))
                Keep(service, std::move(session));
            return;
        }
        catch (const Poco::Exception&)
        {
            // A kept connection the server closed meanwhile fails before any
            // answer: the request goes once more on a fresh one.
            if (!reused || answered)
                throw;
            session.reset();
        }
    }
}

}  // namespace QuellisExtImpl
