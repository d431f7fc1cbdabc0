// UDP discovery on loopback: the monitor that collects datagrams and the
// responder that answers hails with the local servers' addresses.
#include "LocalServerSupport.h"

#include "agent/webservices/UDPMonitor.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

using namespace wstest;
using QORInternal::UDPMonitor;

namespace {

Poco::Net::DatagramSocket loopbackSocket()
{
    Poco::Net::DatagramSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket.setReceiveTimeout(kSafetyLimit);
    return socket;
}

void send(const std::string& text, Poco::UInt16 port)
{
    Poco::Net::DatagramSocket sender = loopbackSocket();
    sender.sendTo(text.data(), static_cast<int>(text.size()), Poco::Net::SocketAddress("127.0.0.1", port));
}

std::string receive(Poco::Net::DatagramSocket& socket)
{
    char buffer[4096];
    const int n = socket.receiveBytes(buffer, sizeof(buffer));
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Waits until the monitor holds packets, within the safety limit.
UDPMonitor::PacketList takePackets(UDPMonitor& monitor, std::size_t count)
{
    UDPMonitor::PacketList all;
    const Poco::Timestamp start;
    while (all.size() < count && !start.isElapsed(kSafetyLimit.totalMicroseconds()))
    {
        UDPMonitor::PacketList some;
        if (monitor.GetUDPPacketList(&some))
            all.splice(all.end(), some);
        else
            Poco::Thread::sleep(10);
    }
    return all;
}

} // namespace

TEST(UDPMonitorTest, CollectsDatagramsUntilDestroyed)
{
    Poco::Event stop(Poco::Event::EVENT_MANUALRESET);
    Poco::Net::DatagramSocket socket = loopbackSocket();
    const Poco::UInt16 port = socket.address().port();
    {
        UDPMonitor monitor(port, stop);
        ASSERT_TRUE(monitor.StartListening(socket));
        EXPECT_FALSE(monitor.StartListening(socket));

        const std::string large(3000, 'x');
        send("first", port);
        send("second", port);
        send(large, port);
        const UDPMonitor::PacketList packets = takePackets(monitor, 3);
        const UDPMonitor::PacketList expected = {{0u, "first"}, {0u, "second"}, {0u, large}};
        EXPECT_EQ(packets, expected);
        UDPMonitor::PacketList none;
        EXPECT_FALSE(monitor.GetUDPPacketList(&none));

        // An empty datagram is taken like any other and holds up nothing.
        send("", port);
        send("after", port);
        EXPECT_EQ(takePackets(monitor, 2), (UDPMonitor::PacketList{{0u, ""}, {0u, "after"}}));

        // Taking by tag appends to what the list holds; other tags stay.
        monitor.AddUDPPacket("a");
        monitor.AddUDPPacket("b");
        EXPECT_FALSE(monitor.GetUDPPacketList({1u}, nullptr));
        UDPMonitor::PacketList tagged = {{7u, "kept"}};
        EXPECT_TRUE(monitor.GetUDPPacketList({0u}, &tagged));
        EXPECT_EQ(tagged, (UDPMonitor::PacketList{{7u, "kept"}, {0u, "a"}, {0u, "b"}}));
        monitor.AddUDPPacket("c");
        EXPECT_TRUE(monitor.GetUDPPacketList({0u}, nullptr));
        EXPECT_FALSE(monitor.GetUDPPacketList(nullptr));
    }
    // Destroying the monitor woke its listener and closed the shared socket.
    EXPECT_TRUE(stop.tryWait(0));
    EXPECT_EQ(socket.impl()->sockfd(), POCO_INVALID_SOCKET);
}

TEST(UDPMonitorTest, NeverStartedMonitorEndsQuietly)
{
    Poco::Event stop(Poco::Event::EVENT_AUTORESET);
    {
        UDPMonitor monitor(0, stop);
    }
    EXPECT_TRUE(stop.tryWait(0));
}

class DiscoveryTest : public LocalServerFixture
{
};

TEST_F(DiscoveryTest, HailsAreAnsweredWithTheServersOfTheService)
{
    WebServices::WebServerList servers;
    const WebServices::PropertyList list = {{{"port", "0"}, {"protocol", "http"}, {"service", "gateway"}},
                                            {{"port", "0"}, {"protocol", "http"}, {"service", "other"}},
                                            {{"port", "0"}, {"protocol", "http"}, {"service", "Gateway"}}};
    ASSERT_TRUE(ws.CreateLocalWebServers(list, certificates, "", "", kPassphrase, caPath, tool, table, &servers));
    ASSERT_EQ(servers.size(), 3u);
    auto answer = [&](std::size_t n, const std::string& service) {
        return "{\"from\":\"127.0.0.1\",\"port\":\"" + std::to_string(servers[n]->URL().getPort()) +
               "\",\"service\":\"" + service + "\"}";
    };

    Poco::Net::DatagramSocket replies = loopbackSocket();
    const std::string replyPort = std::to_string(replies.address().port());
    Poco::UInt16 port = 0;
    {
        Poco::Net::DatagramSocket probe = loopbackSocket();
        port = probe.address().port();
    }
    WebServices::ServicesDiscovery discovery(servers, port);

    auto hail = [&](const std::string& type, const std::string& service, const std::string& replyTo,
                    const std::string& portMember) {
        return "{\"type\":\"" + type + "\",\"service\":\"" + service + "\",\"replyto\":\"" + replyTo + "\"" +
               portMember + "}";
    };
    const std::string toReplies = ",\"port\":\"" + replyPort + "\"";
    // None of these may be answered; a port beyond 16 bits must not wrap
    // around to the waiting socket.
    const std::string ignored[] = {
        hail("qor discovery", "gateway", "127.0.0.1", toReplies),
        hail("QOR discovery", "GATEWAY", "127.0.0.1", toReplies),
        hail("QOR discovery", "gateway", "", toReplies),
        hail("QOR discovery", "gateway", "127.0.0.1", ",\"port\":\"0\""),
        hail("QOR discovery", "gateway", "127.0.0.1", ""),
        hail("QOR discovery", "gateway", "127.0.0.1", ",\"port\":\"five\""),
        hail("QOR discovery", "gateway", "127.0.0.1",
             ",\"port\":\"" + std::to_string(replies.address().port() + 65536) + "\""),
        "not json",
        "[1,2]",
        "",
    };
    for (const auto& text : ignored)
        send(text, port);
    // Answered: the port as text and as a number, then another service.
    send(hail("QOR discovery", "gateway", "127.0.0.1", toReplies), port);
    send(hail("QOR discovery", "gateway", "127.0.0.1", ",\"port\":" + replyPort), port);
    send(hail("QOR discovery", "other", "127.0.0.1", toReplies), port);

    // Both servers of the service answer, in list order, whatever case their
    // name was given in.
    const std::string expected[] = {answer(0, "gateway"), answer(2, "gateway"), answer(0, "gateway"),
                                    answer(2, "gateway"), answer(1, "other")};
    for (const auto& text : expected)
        EXPECT_EQ(receive(replies), text);
}
