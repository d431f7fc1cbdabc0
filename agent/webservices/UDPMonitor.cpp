#include "agent/webservices/UDPMonitor.h"

#include "agent/webservices/ApplicationLog.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace QORInternal {

namespace {

const int kAttempts = 10;
const long kAttemptPauseMs = 1000;
const std::size_t kBufferSize = 2048;
const long kSelectSeconds = 300;

void writeWakeUpByte(Poco::Net::StreamSocket& socket)
{
    const char zero = 0;
    socket.sendBytes(&zero, 1);
}

} // namespace

UDPMonitor::UDPMonitor(unsigned short port, Poco::Event& stopEvent)
    : _port(port), _connected(false), _ready(Poco::Event::EVENT_MANUALRESET), _stop(stopEvent)
{
    const bool started = LogFailures(Poco::Message::PRIO_ERROR, "failed to start UDP monitor: %s",
                                     "failed to start UDP monitor", [this] {
        try
        {
            _runnable = new Poco::RunnableAdapter<UDPMonitor>(*this, &UDPMonitor::Listener);
        }
        catch (...)
        {
            throw Poco::Exception("failed to allocate UDP Listen process");
        }
        _thread.start(*_runnable);
    });
    if (!started)
        _stop.set();
}

UDPMonitor::~UDPMonitor()
{
    _stop.set();
    _ready.set();
    Poco::Logger& logger = WebServicesLogger();
    try
    {
        if (_connected)
            writeWakeUpByte(_control);
    }
    catch (...)
    {
        // the listener still sees the stop event after its select
    }
    logger.debug("stopping UDP monitoring");
    if (_thread.isRunning())
        _thread.join();
    try
    {
        _socket.close();
        _control.close();
        _controlServer.close();
    }
    catch (...)
    {
    }
    logger.debug("completed UDP monitoring");
}

bool UDPMonitor::StopSeen()
{
    if (!_stop.tryWait(0))
        return false;
    _stop.set();
    return true;
}

bool UDPMonitor::StartListening(Poco::Net::DatagramSocket& socket)
{
    if (_ready.tryWait(0))
        return false;
    for (int attempt = 1;; ++attempt)
    {
        _connected = Connect(socket);
        if (_connected)
            break;
        Poco::Thread::sleep(kAttemptPauseMs);
        if (_ready.tryWait(0) || attempt == kAttempts)
            return false;
    }
    WebServicesLogger().information("started listening for UDP responses");
    _ready.set();
    return true;
}

bool UDPMonitor::Connect(Poco::Net::DatagramSocket& socket)
{
    return LogFailures(Poco::Message::PRIO_ERROR, "failed to initialize UDP monitor: %s",
                       "failed to initialize UDP monitor: ", [&] {
        Poco::Net::ServerSocket server;
        server.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
        server.listen(64);
        Poco::Net::StreamSocket control;
        control.connect(server.address());
        _socket = socket;
        _controlServer = server;
        _control = control;
    });
}

bool UDPMonitor::GetUDPPacketList(PacketList* packets)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_packets.empty() || !packets)
        return false;
    packets->clear();
    packets->splice(packets->end(), _packets);
    return true;
}

bool UDPMonitor::GetUDPPacketList(const std::list<unsigned int>& tags, PacketList* packets)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    bool removed = false;
    for (auto it = _packets.begin(); it != _packets.end();)
    {
        if (std::find(tags.begin(), tags.end(), it->first) == tags.end())
        {
            ++it;
            continue;
        }
        auto next = std::next(it);
        if (packets)
            packets->splice(packets->end(), _packets, it);
        else
            _packets.erase(it);
        it = next;
        removed = true;
    }
    return removed;
}

bool UDPMonitor::AddUDPPacket(const std::string& packet)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _packets.emplace_back(0u, packet);
    return true;
}

void UDPMonitor::Listener()
{
    _ready.wait();
    Poco::Net::StreamSocket control;
    try
    {
        if (!StopSeen())
        {
            control = _controlServer.acceptConnection();
            writeWakeUpByte(_control);
        }
    }
    catch (...)
    {
        return;
    }
    while (!StopSeen())
    {
        LogFailures(Poco::Message::PRIO_DEBUG, "Exception in UDP monitoring monitor: %s",
                    "Exception in UDP monitoring monitor: pressing on", [&] { Listening(control); });
    }
}

void UDPMonitor::Listening(Poco::Net::StreamSocket& control)
{
    Poco::Logger& logger = WebServicesLogger();
    std::vector<char> buffer(kBufferSize);
    const Poco::Timespan timeout(kSelectSeconds, 0);
    logger.debug("Start UDP monitoring monitor");
    while (!StopSeen())
    {
        Poco::Net::Socket::SocketList readList{control, _socket};
        Poco::Net::Socket::SocketList writeList;
        Poco::Net::Socket::SocketList errorList(readList);
        const int count = Poco::Net::Socket::select(readList, writeList, errorList, timeout);

        if (control.available() > 0)
            logger.debug("control has data available");
        if (_socket.available() > 0)
            logger.debug("UDP has data available");
        for (auto& socket : errorList)
        {
            int error = 0;
            socket.impl()->getOption(SOL_SOCKET, SO_ERROR, error);
            logger.warning(Poco::format("error received on socket (%?i)", error));
        }
        for (auto& socket : readList)
        {
            logger.debug(Poco::format("sockets awaiting processing: %?d", count));
            const int available = socket.available();
            // An empty datagram shows no bytes but must still be taken off the
            // queue, or it would hold up every datagram behind it.
            if (available <= 0 && socket == control)
            {
                logger.debug(Poco::format("socket hasn't any data available: %s", socket.address().toString()));
                continue;
            }
            if (static_cast<std::size_t>(available) > buffer.size())
                buffer.assign(static_cast<std::size_t>(available), 0);
            if (socket == control)
            {
                control.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                logger.debug("control packet received");
            }
            else
            {
                const int received = _socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                logger.information("received UDP response packet");
                AddUDPPacket(std::string(buffer.data(), received > 0 ? static_cast<std::size_t>(received) : 0));
            }
        }
    }
    _stop.set();
    logger.debug("UDP monitor stopping");
}

} // namespace QORInternal
