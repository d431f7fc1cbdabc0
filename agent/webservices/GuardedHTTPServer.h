// A local HTTP(S) server that bounds how long a connection may take to send a
// request head and how long it may sit idle between requests, so callers that
// connect and send nothing, or send a head a byte at a time, hold a worker
// only for that long. It serves on a thread pool of its own; once a peer
// address, or all callers together, hold as many connections as it allows, a
// new connection ends one that has waited longest (see ConnectionWatch), so
// connections held open without requests cannot shut the others out. A
// request whose body another reader could frame otherwise is refused (400,
// and the connection ends), so a server behind it reads every request as it did.
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

class ConnectionWatch;

// What the server owns besides the framework's server object; a base, so it
// exists before that object starts and outlives it.
class GuardedHTTPServerResources
{
protected:
    // peerBound 0: half the workers.
    GuardedHTTPServerResources(int threads, int peerBound);
    ~GuardedHTTPServerResources();

    Poco::ThreadPool _pool;
    Poco::SharedPtr<ConnectionWatch> _watch;
};

class GuardedHTTPServer : private GuardedHTTPServerResources, public Poco::Net::TCPServer
{
public:
    struct Limits
    {
        // The whole request head must arrive within this, counted from the
        // connection's start or from the end of the previous request (then
        // with the idle time added).
        Poco::Timespan head;
        // A kept-alive connection that sends nothing for this long is closed.
        Poco::Timespan idle;
        // Workers, unless the parameters set a maximum of threads.
        int threads;
        // Accepted connections that may wait for a worker; for the maker of
        // the parameters, as they cannot tell whether a maximum was set.
        int queued;
        // Connections one peer address may hold; 0: half the workers. All
        // workers together are the bound of all connections.
        int peerConnections = 0;
    };
    static Limits DefaultLimits();

    // The parameters get the limits' idle time as keep-alive time-out and,
    // when they set no positive maximum of threads, the limits' thread count.
    GuardedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const Poco::Net::ServerSocket& socket,
                      Poco::Net::HTTPServerParams::Ptr params, const Limits& limits = DefaultLimits());
    // Stops accepting, ends the connections that wait for a head, and waits
    // for the requests in progress.
    ~GuardedHTTPServer() override;

private:
    static int Prepare(Poco::Net::HTTPServerParams& params, const Limits& limits);
};
