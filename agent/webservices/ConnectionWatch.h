// The connections of one local server: which peer each comes from, and which
// ones wait, either for a worker or for a request head (a new connection, or
// a kept-alive one between requests). A head that does not arrive in time
// ends its connection; and as a server has only so many workers, a
// connection that arrives when its peer, or the whole server, holds as many
// as allowed ends the one of that peer, or of the peer that holds the most,
// that has waited longest, so that callers who hold connections open and
// send nothing cannot shut the others out. A socket is only cut while the
// watch holds it open (a connection leaves the watch before it closes its
// socket), so a socket number reused later is never touched.
#pragma once

#include <Poco/Net/Socket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class ConnectionWatch
{
public:
    // peerBound: the most connections one peer address may hold.
    explicit ConnectionWatch(int peerBound);
    ~ConnectionWatch();

    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // The peer's address as a key; throws when the peer has gone already.
    static std::string PeerOf(const Poco::Net::StreamSocket& socket);

    // On the accepting thread, for a connection about to wait for a worker:
    // queued connections wait already, and the server serves at most bound
    // at once. Makes room by cutting the connection that has waited longest,
    // of the peer when it is at its bound, else of the peer that holds the
    // most when the server is; false when the peer is at its bound and has
    // none waiting: the connection is to be closed.
    bool Admit(const Poco::Net::StreamSocket& socket, const std::string& peer, int queued, int bound);

    // On the worker that takes the connection up; false when it was cut
    // while it waited for the worker, or its peer holds too many that are
    // all busy: the connection is to end at once.
    bool Join(const void* connection, const Poco::Net::StreamSocket& socket, const std::string& peer);
    void Leave(const void* connection);

    // The connection waits for a head, to arrive within the time; false once
    // the server stops: the connection is to end.
    bool Arm(const void* connection, poco_socket_t socket, const Poco::Timespan& within);
    void Disarm(const void* connection);

    // Cuts every waiting connection now and every later one as it arms.
    void Stop();

private:
    typedef std::chrono::steady_clock Clock;
    // A connection taken up by a worker.
    struct Entry
    {
        std::string peer;
        poco_socket_t socket = POCO_INVALID_SOCKET;
        bool waiting = false;
        // Counted against the bounds until it is cut or leaves.
        bool counted = true;
        Clock::time_point since;
        Clock::time_point deadline;
    };
    // An admitted connection that waits for a worker; the copy of its socket
    // keeps the socket number from being reused while it is here.
    struct Admitted
    {
        std::string peer;
        Poco::Net::StreamSocket socket;
        Clock::time_point since;
        bool cut = false;
    };

    void Watch();
    // Ends the wait of the entry's connection; under the lock.
    void Cut(Entry& entry);
    // Cuts the connection waiting longest, of the peer when one is given,
    // else of the peer that holds the most; false when none waits. Under the lock.
    bool CutOldest(const std::string* peer);
    void Uncount(Entry& entry);
    // The peer's connections, taken up or admitted; under the lock.
    int Held(const std::string& peer) const;
    // Forgets admitted connections that the server no longer holds for a worker.
    void Forget(int queued, const Clock::time_point& now);

    const int _peerBound;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::map<const void*, Entry> _entries;
    std::map<const void*, Admitted> _admitted;
    // Counted connections by peer, taken up and admitted.
    std::map<std::string, int> _perPeer;
    int _counted = 0;
    Clock::time_point _nextCheck = Clock::now();
    bool _stopped = false;
    bool _closing = false;
    std::thread _watcher;
};
