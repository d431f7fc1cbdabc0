// Receives the datagrams of one socket on a listener thread of its own and
// keeps them until its owner takes them. A byte written into a loopback
// control connection wakes the listener at once, so stopping never waits for
// the select time-out. Logs to the application's logger.
#ifndef KVT_AGENT_WEBSERVICES_UDPMONITOR_H
#define KVT_AGENT_WEBSERVICES_UDPMONITOR_H

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Types.h>

#include <list>
#include <string>
#include <utility>

namespace QORInternal {

class UDPMonitor
{
public:
    typedef std::list<std::pair<unsigned int, std::string>> PacketList;

    // Never throws; a listener that cannot start sets the stop event.
    UDPMonitor(unsigned short port, Poco::Event& stopEvent);
    ~UDPMonitor();

    UDPMonitor(const UDPMonitor&) = delete;
    UDPMonitor& operator=(const UDPMonitor&) = delete;

    bool StartListening(Poco::Net::DatagramSocket& socket);
    bool Connect(Poco::Net::DatagramSocket& socket);
    // Takes every stored packet; false when there is none or no list.
    bool GetUDPPacketList(PacketList* packets);
    // Takes the stored packets whose tag is listed, appending them to the list.
    bool GetUDPPacketList(const std::list<unsigned int>& tags, PacketList* packets);
    bool AddUDPPacket(const std::string& packet);

    void Listener();
    void Listening(Poco::Net::StreamSocket& control);

private:
    // A stop once seen stays set for every later test.
    bool StopSeen();

    Poco::UInt16 _port;
    bool _connected;
    Poco::Event _ready;
    Poco::Event& _stop;
    Poco::Mutex _mutex;
    Poco::Thread _thread;
    Poco::Net::DatagramSocket _socket;
    Poco::Net::ServerSocket _controlServer;
    Poco::Net::StreamSocket _control;
    Poco::SharedPtr<Poco::RunnableAdapter<UDPMonitor>> _runnable;
    PacketList _packets;
};

} // namespace QORInternal

#endif
