#include "agent/webservices/GuardedHTTPServer.h"

#include "agent/webservices/ConnectionWatch.h"
#include "common/PlainHTTPHead.h"
#include "common/SocketWaits.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

const int kHeadSeconds = 5;
const int kIdleSeconds = 5;
const int kDefaultThreads = 512;
const int kDefaultQueued = 1024;
const int kMinimumIdleThreads = 2;
const int kThreadIdleSeconds = 60;
// As long as the thread pool waits for a worker when it goes.
const Poco::Timestamp::TimeDiff kWorkerJoinMicroseconds = 10 * 1000 * 1000;

}  // namespace

namespace {

// The Date field of an answer given now; formatted once a second per thread.
const std::string& DateNow()
{
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const Poco::Timestamp now;
    if (now.epochTime() != second)
    {
        second = now.epochTime();
        text = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(second),
                                               Poco::DateTimeFormat::HTTP_FORMAT);
    }
    return text;
}

void SendError(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

// The framework's session, with its test for another request waiting by one
// poll call where no request count limits the connection.
class GuardedSession : public Poco::Net::HTTPServerSession
{
public:
    GuardedSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
        : Poco::Net::HTTPServerSession(socket, params), _keepAliveTimeout(params->getKeepAliveTimeout()),
          _counted(params->getMaxKeepAliveRequests() > 0)
    {
    }

    // As hasMoreRequests. The framework's own test runs first, where it keeps
    // the count canKeepAlive reads; without a limit the count stays as it is.
    bool MoreRequests()
    {
        if (_first || _counted)
        {
            _first = false;
            return hasMoreRequests();
        }
        if (!socket().impl()->initialized() || !getKeepAlive())
            return false;
        return buffered() > 0 ||
               kvt_common::WaitReadable(socket().impl()->sockfd(),
                                        static_cast<long>(_keepAliveTimeout.totalMilliseconds()));
    }

private:
    const Poco::Timespan _keepAliveTimeout;
    const bool _counted;
    bool _first = true;
};

// Whether another reader could find the body of the request elsewhere than
// the framework does: a field name that is no token (a blank before its
// colon), a transfer coding other than one "chunked", a length beside a
// coding, or lengths that are not one and the same number. The framework
// keeps every field as it came, so its fields show the head as it was sent.
bool AmbiguousFraming(const Poco::Net::HTTPRequest& request)
{
    using kvt_common::PlainHTTPHead::detail::IsTokenChar;
    int codings = 0;
    bool chunked = false;
    const std::string* length = nullptr;
    for (const auto& field : request)
    {
        const std::string& name = field.first;
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
            return true;
        if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0)
        {
            const Poco::StringTokenizer tokens(field.second, ",",
                                               Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
            for (const std::string& token : tokens)
            {
                ++codings;
                chunked = Poco::icompare(token, Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING) == 0;
            }
            if (tokens.count() == 0)
                return true;
        }
        else if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0)
        {
            const std::string& value = field.second;
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                (length && *length != value))
                return true;
            length = &value;
        }
    }
    return codings > 0 && (codings > 1 || !chunked || length);
}

// The framework's request loop of one connection, with every head read and
// every idle wait under a deadline.
class GuardedConnection : public Poco::Net::TCPServerConnection
{
public:
    GuardedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::SharedPtr<ConnectionWatch> watch,
                      const GuardedHTTPServer::Limits& limits)
        : Poco::Net::TCPServerConnection(socket), _params(params), _factory(factory), _watch(watch), _limits(limits)
    {
    }

    void run() override
    {
        GuardedSession session(socket(), _params);
        // Declared after the session: out of the watch before the session closes the socket.
        const Membership membership(*_watch, this);
        if (!Join())
            return;
        Poco::Timespan within = _limits.head;
        for (;;)
        {
            // An upgraded connection has left the session.
            const poco_socket_t fd = session.socket().impl()->sockfd();
            if (fd == POCO_INVALID_SOCKET || !_watch->Arm(this, fd, within) || !session.MoreRequests())
                break;
            try
            {
                Serve(session);
            }
            catch (Poco::Net::NoMessageException&)
            {
                break;
            }
            catch (Poco::Net::MessageException&)
            {
                SendError(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            }
            catch (Poco::Exception&)
            {
                if (session.networkException())
                    session.networkException()->rethrow();
                throw;
            }
            within = _limits.idle + _limits.head;
        }
    }

private:
    struct Membership
    {
        Membership(ConnectionWatch& watch, const void* connection) : watch(watch), connection(connection) {}
        ~Membership() { watch.Leave(connection); }
        ConnectionWatch& watch;
        const void* connection;
    };

    bool Join()
    {
        std::string peer;
        try
        {
            peer = ConnectionWatch::PeerOf(socket());
        }
        catch (const Poco::Exception&)
        {
            return false;  // the caller has gone already
        }
        return _watch->Join(this, socket(), peer);
    }

    void Serve(Poco::Net::HTTPServerSession& session)
    {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, _params);
        _watch->Disarm(this);
        // Such a request is refused and its connection ends, as for any malformed head.
        if (AmbiguousFraming(request))
            throw Poco::Net::MessageException("ambiguous message framing");

        response.set(Poco::Net::HTTPResponse::DATE, DateNow());
        response.setVersion(request.getVersion());
        response.setKeepAlive(_params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
        const std::string software = _params->getSoftwareVersion();
        if (!software.empty())
            response.set("Server", software);
        try
        {
            std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(_factory->createRequestHandler(request));
            if (!handler)
            {
                SendError(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
                return;
            }
            if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                response.sendContinue();
            handler->handleRequest(request, response);
            session.setKeepAlive(_params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
        }
        catch (Poco::Exception&)
        {
            if (!response.sent())
            {
                try
                {
                    SendError(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                }
                catch (...)
                {
                    // the caller has gone
                }
            }
            throw;
        }
    }

    Poco::Net::HTTPServerParams::Ptr _params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _factory;
    Poco::SharedPtr<ConnectionWatch> _watch;
    GuardedHTTPServer::Limits _limits;
};

class GuardedConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    GuardedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                             Poco::SharedPtr<ConnectionWatch> watch, const GuardedHTTPServer::Limits& limits)
        : _params(params), _factory(factory), _watch(watch), _limits(limits)
    {
    }

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        return new GuardedConnection(socket, _params, _factory, _watch, _limits);
    }

private:
    Poco::Net::HTTPServerParams::Ptr _params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _factory;
    Poco::SharedPtr<ConnectionWatch> _watch;
    GuardedHTTPServer::Limits _limits;
};

// Makes room for each connection as it is accepted, before it waits for a worker.
class AdmissionFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    AdmissionFilter(const Poco::Net::TCPServer& server, Poco::SharedPtr<ConnectionWatch> watch, int bound)
        : _server(server), _watch(watch), _bound(bound)
    {
    }

    bool accept(const Poco::Net::StreamSocket& socket) override
    {
        std::string peer;
        try
        {
            peer = ConnectionWatch::PeerOf(socket);
        }
        catch (const Poco::Exception&)
        {
            return false;  // gone already
        }
        return _watch->Admit(socket, peer, _server.queuedConnections(), _bound);
    }

private:
    const Poco::Net::TCPServer& _server;  // owns the filter
    Poco::SharedPtr<ConnectionWatch> _watch;
    const int _bound;
};

}  // namespace

GuardedHTTPServerResources::GuardedHTTPServerResources(int threads, int peerBound)
    : _pool(std::min(kMinimumIdleThreads, threads), threads, kThreadIdleSeconds),
      _watch(new ConnectionWatch(peerBound > 0 ? peerBound : std::max(1, threads / 2)))
{
}

GuardedHTTPServerResources::~GuardedHTTPServerResources() = default;

GuardedHTTPServer::Limits GuardedHTTPServer::DefaultLimits()
{
    return Limits{Poco::Timespan(kHeadSeconds, 0), Poco::Timespan(kIdleSeconds, 0), kDefaultThreads, kDefaultQueued};
}

int GuardedHTTPServer::Prepare(Poco::Net::HTTPServerParams& params, const Limits& limits)
{
    params.setKeepAliveTimeout(limits.idle);
    if (params.getMaxThreads() <= 0)
        params.setMaxThreads(limits.threads);
    return params.getMaxThreads();
}

GuardedHTTPServer::GuardedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                                     const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                     const Limits& limits)
    : GuardedHTTPServerResources(Prepare(*params, limits), limits.peerConnections),
      Poco::Net::TCPServer(new GuardedConnectionFactory(params, factory, _watch, limits), _pool, socket, params)
{
    // Every worker may be held by a connection: that many are served at once.
    setConnectionFilter(new AdmissionFilter(*this, _watch, params->getMaxThreads()));
}

GuardedHTTPServer::~GuardedHTTPServer()
{
    try
    {
        stop();
    }
    catch (...)
    {
        // the listening thread is gone already
    }
    _watch->Stop();
    // A connection accepted as the server stopped may have handed a worker the
    // dispatcher, with a reference taken for it, before the worker started.
    // The pool ends such a worker without running it as it goes, and that
    // reference, and the dispatcher with it, would never be given back. So
    // the workers finish first, for as long as the pool would wait for each.
    const Poco::Timestamp stopped;
    while (currentThreads() > 0 && !stopped.isElapsed(kWorkerJoinMicroseconds))
        Poco::Thread::sleep(1);
}
