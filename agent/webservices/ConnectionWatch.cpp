#include "agent/webservices/ConnectionWatch.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>

namespace {

// An admitted connection not taken up within this is taken for one the
// server dropped (it drops what its queue cannot hold).
const std::chrono::seconds kAdmittedFor(10);
const std::size_t kOnTheirWay = 16;

}  // namespace

ConnectionWatch::ConnectionWatch(int peerBound) : _peerBound(peerBound > 0 ? peerBound : 1), _watcher([this] { Watch(); })
{
}

ConnectionWatch::~ConnectionWatch()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closing = true;
    }
    _wake.notify_all();
    _watcher.join();
}

std::string ConnectionWatch::PeerOf(const Poco::Net::StreamSocket& socket)
{
    const Poco::Net::IPAddress host = socket.peerAddress().host();
    return std::string(static_cast<const char*>(host.addr()), static_cast<std::size_t>(host.length()));
}

int ConnectionWatch::Held(const std::string& peer) const
{
    const auto held = _perPeer.find(peer);
    return held == _perPeer.end() ? 0 : held->second;
}

void ConnectionWatch::Forget(int queued, const Clock::time_point& now)
{
    // With none queued, every admitted one has been taken up, is about to
    // be (it then joins as a new one) or was dropped.
    for (auto it = _admitted.begin(); it != _admitted.end();)
    {
        if (queued > 0 && now - it->second.since < kAdmittedFor)
        {
            ++it;
            continue;
        }
        if (!it->second.cut)
        {
            const auto held = _perPeer.find(it->second.peer);
            if (held != _perPeer.end() && --held->second <= 0)
                _perPeer.erase(held);
        }
        it = _admitted.erase(it);
    }
}

bool ConnectionWatch::Admit(const Poco::Net::StreamSocket& socket, const std::string& peer, int queued, int bound)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopped)
        return true;
    // Beyond the queue, only those on their way to a worker are admitted still.
    if (queued == 0 || _admitted.size() > static_cast<std::size_t>(queued) + kOnTheirWay)
        Forget(queued, now);
    if (Held(peer) >= _peerBound && !CutOldest(&peer))
        return false;
    if (_counted + queued >= bound)
        CutOldest(nullptr);  // none waiting: the connection waits for a busy worker
    _admitted[socket.impl()] = Admitted{peer, socket, now, false};
    ++_perPeer[peer];
    return true;
}

bool ConnectionWatch::Join(const void* connection, const Poco::Net::StreamSocket& socket, const std::string& peer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto admitted = _admitted.find(socket.impl());
    if (admitted != _admitted.end())
    {
        const bool cut = admitted->second.cut;
        if (!cut)
        {
            const auto held = _perPeer.find(peer);
            if (held != _perPeer.end() && --held->second <= 0)
                _perPeer.erase(held);
        }
        _admitted.erase(admitted);
        if (cut)
            return false;
    }
    // Connections that came at once may have been admitted past the bound.
    if (Held(peer) >= _peerBound && !CutOldest(&peer))
        return false;
    Entry& entry = _entries[connection];
    entry.peer = peer;
    ++_perPeer[peer];
    ++_counted;
    return true;
}

void ConnectionWatch::Leave(const void* connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _entries.find(connection);
    if (it == _entries.end())
        return;
    Uncount(it->second);
    _entries.erase(it);
}

bool ConnectionWatch::Arm(const void* connection, poco_socket_t socket, const Poco::Timespan& within)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = now + std::chrono::microseconds(within.totalMicroseconds());
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _entries.find(connection);
        if (_stopped || it == _entries.end())
            return false;
        Entry& entry = it->second;
        entry.socket = socket;
        entry.waiting = true;
        entry.since = now;
        entry.deadline = deadline;
        sooner = deadline < _nextCheck;
    }
    if (sooner)
        _wake.notify_one();
    return true;
}

void ConnectionWatch::Disarm(const void* connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _entries.find(connection);
    if (it != _entries.end())
        it->second.waiting = false;
}

void ConnectionWatch::Stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    for (auto& entry : _entries)
    {
        if (entry.second.waiting)
            Cut(entry.second);
    }
}

void ConnectionWatch::Uncount(Entry& entry)
{
    if (!entry.counted)
        return;
    entry.counted = false;
    --_counted;
    const auto held = _perPeer.find(entry.peer);
    if (held != _perPeer.end() && --held->second <= 0)
        _perPeer.erase(held);
}

void ConnectionWatch::Cut(Entry& entry)
{
    // A blocked read then sees the end of the stream and the connection ends.
    ::shutdown(entry.socket, SHUT_RD);
    entry.waiting = false;
    // On its way out: it no longer holds a place.
    Uncount(entry);
}

bool ConnectionWatch::CutOldest(const std::string* peer)
{
    // Of the peer given, else of the one that holds the most; the oldest.
    const auto better = [&](const std::string& candidate, const Clock::time_point& since, const std::string* best,
                            const Clock::time_point& bestSince) {
        if (peer)
            return candidate == *peer && (!best || since < bestSince);
        if (!best)
            return true;
        const int held = Held(candidate);
        const int most = Held(*best);
        return held > most || (held == most && since < bestSince);
    };
    Entry* entry = nullptr;
    Admitted* admitted = nullptr;
    const std::string* best = nullptr;
    Clock::time_point bestSince;
    for (auto& each : _entries)
    {
        Entry& candidate = each.second;
        if (candidate.waiting && candidate.counted && better(candidate.peer, candidate.since, best, bestSince))
        {
            entry = &candidate;
            best = &candidate.peer;
            bestSince = candidate.since;
        }
    }
    for (auto& each : _admitted)
    {
        Admitted& candidate = each.second;
        if (!candidate.cut && better(candidate.peer, candidate.since, best, bestSince))
        {
            entry = nullptr;
            admitted = &candidate;
            best = &candidate.peer;
            bestSince = candidate.since;
        }
    }
    if (admitted)
    {
        // Still waiting for a worker, which will find it ended.
        admitted->cut = true;
        ::shutdown(admitted->socket.impl()->sockfd(), SHUT_RD);
        const auto held = _perPeer.find(admitted->peer);
        if (held != _perPeer.end() && --held->second <= 0)
            _perPeer.erase(held);
        return true;
    }
    if (!entry)
        return false;
    Cut(*entry);
    return true;
}

void ConnectionWatch::Watch()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_closing)
    {
        const Clock::time_point now = Clock::now();
        _nextCheck = now + std::chrono::seconds(1);
        for (auto& each : _entries)
        {
            Entry& entry = each.second;
            if (!entry.waiting)
                continue;
            if (entry.deadline <= now)
                Cut(entry);
            else if (entry.deadline < _nextCheck)
                _nextCheck = entry.deadline;
        }
        _wake.wait_until(lock, _nextCheck);
    }
}
