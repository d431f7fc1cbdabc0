// Local servers against callers that hold connections without finishing a
// request: silent ones, ones that send a head a byte at a time (in plain HTTP
// and inside a TLS record), and kept-alive ones that go quiet. Short limits
// keep the waits small.
#include "LocalServerSupport.h"

#include "agent/webservices/GuardedHTTPServer.h"

#include <Poco/Net/SecureStreamSocket.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace wstest;

namespace {

typedef std::chrono::steady_clock Clock;

const GuardedHTTPServer::Limits kShort{Poco::Timespan(0, 400000), Poco::Timespan(0, 400000), 8, 64};

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads until the server closes (or resets) the connection; what came, and when.
struct Ending
{
    std::string received;
    double seconds;
};

// Sends the bytes one by one with a pause between them until the server
// closes, then reads what is left.
Ending Dribble(Poco::Net::StreamSocket& socket, const std::string& bytes, Clock::time_point start)
{
    Ending ending{"", 0};
    socket.setReceiveTimeout(Poco::Timespan(0, 50000));
    char buffer[1024];
    for (std::size_t i = 0; SecondsSince(start) < 10; ++i)
    {
        try
        {
            if (i < bytes.size())
                socket.sendBytes(&bytes[i], 1);
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            ending.received.append(buffer, static_cast<std::size_t>(n));
        }
        catch (const Poco::TimeoutException&)
        {
            // nothing yet: the next byte
        }
        catch (const Poco::Exception&)
        {
            break;  // reset or refused: closed all the same
        }
    }
    ending.seconds = SecondsSince(start);
    return ending;
}

class GuardedServerTest : public LocalServerFixture
{
protected:
    // A server with the given limits that answers "hello" to every request.
    Poco::SharedPtr<Poco::Net::TCPServer> Serve(bool tls, const GuardedHTTPServer::Limits& limits)
    {
        const Props props{{"port", "0"}, {"protocol", tls ? "https" : "http"}, {"ssl-mode", "None"}};
        WebServices::PKIInfo pki;
        EXPECT_TRUE(ws.CreatePKIInfo(tool, "127.0.0.1", "", "", caPath, kPassphrase, table, props, certificates, &pki))
            << status.failure();
        Poco::SharedPtr<Poco::Net::ServerSocket> socket = ws.CreateServerSocket(props, pki, caPath);
        EXPECT_TRUE(socket);
        Poco::SharedPtr<WebServices::HTTPRequestHandler> prototype(
            new WebServices::HTTPRequestNotifier(centre));
        Poco::SharedPtr<Poco::Net::TCPServer> server(
            new GuardedHTTPServer(new WebServices::HTTPRequestHandlerFactory(prototype), *socket,
                                  new Poco::Net::HTTPServerParams, limits));
        server->start();
        return server;
    }

    Poco::Net::Context::Ptr unverifiedClient()
    {
        Poco::Net::Context::Ptr context;
        EXPECT_TRUE(ws.NoCertificates(Poco::Net::Context::CLIENT_USE, Poco::Net::Context::VERIFY_NONE, "", &context));
        return context;
    }

    Poco::SharedPtr<WebServices::HTTPRequestNotificationCenter> centre{new WebServices::HTTPRequestNotificationCenter};
    Responder responder{"hello"};

    void SetUp() override
    {
        LocalServerFixture::SetUp();
        centre->addObserver(Poco::NObserver<Responder, RequestNotification>(responder, &Responder::onRequest));
    }
    void TearDown() override
    {
        centre->removeObserver(Poco::NObserver<Responder, RequestNotification>(responder, &Responder::onRequest));
    }
};

TEST_F(GuardedServerTest, HeadsThatDoNotArriveInTimeEndTheConnection)
{
    // A TLS handshake record that announces 16 KB and never gets there.
    const std::string record = std::string("\x16\x03\x01\x40\x00", 5) + std::string(200, '\x01');
    const struct
    {
        const char* name;
        bool tls;
        std::string bytes;
        const char* answer;
    } cases[] = {
        {"silent", false, "", ""},
        {"head byte by byte", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(400, 'x'), "400"},
        {"silent on TLS", true, "", ""},
        {"TLS record byte by byte", true, record, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::SharedPtr<Poco::Net::TCPServer> server = Serve(c.tls, kShort);
        const Poco::UInt16 port = server->socket().address().port();
        const Clock::time_point start = Clock::now();
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        const Ending ending = Dribble(socket, c.bytes, start);
        EXPECT_GE(ending.seconds, 0.35);
        EXPECT_LT(ending.seconds, 2.0) << "closed by the head limit, not by the framework's 60 s";
        EXPECT_NE(std::string::npos, ending.received.find(c.answer)) << ending.received;
        EXPECT_EQ(std::string::npos, ending.received.find("hello"));

        // Whole requests are still answered.
        if (c.tls)
            EXPECT_TRUE(endsWith(tlsExchange(port, unverifiedClient()), "hello"));
        else
            EXPECT_TRUE(endsWith(plainExchange(port), "hello"));
    }
}

TEST_F(GuardedServerTest, KeptAliveConnectionsAnswerUntilTheyGoQuiet)
{
    Poco::SharedPtr<Poco::Net::TCPServer> server = Serve(false, kShort);
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server->socket().address().port()));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    char buffer[1024];
    for (int i = 0; i < 3; ++i)
    {
        // Each pause stays under the idle limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        ASSERT_GT(n, 0) << "request " << i;
        EXPECT_TRUE(endsWith(std::string(buffer, static_cast<std::size_t>(n)), "hello"));
    }
    const Clock::time_point start = Clock::now();
    const Ending ending = Dribble(socket, "", start);
    EXPECT_TRUE(ending.received.empty());
    EXPECT_GE(ending.seconds, 0.35);
    EXPECT_LT(ending.seconds, 2.0);
}

TEST_F(GuardedServerTest, StoppingEndsWaitingConnectionsAtOnce)
{
    const GuardedHTTPServer::Limits patient{Poco::Timespan(60, 0), Poco::Timespan(60, 0), 32, 64};
    Poco::SharedPtr<Poco::Net::TCPServer> server = Serve(false, patient);
    const Poco::UInt16 port = server->socket().address().port();
    std::vector<Poco::Net::StreamSocket> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
    EXPECT_TRUE(endsWith(plainExchange(port), "hello"));

    const Clock::time_point start = Clock::now();
    server.reset();
    // Far below the 60 s the connections would otherwise wait, with room for
    // a loaded machine.
    EXPECT_LT(SecondsSince(start), 6.0);
    for (auto& socket : waiting)
        EXPECT_TRUE(Dribble(socket, "", start).received.empty());
    EXPECT_LT(SecondsSince(start), 8.0);
}

// One request from the given source address on a connection of its own,
// waiting at most three seconds: what came back, and when.
Ending TimedExchange(Poco::UInt16 port, const std::string& source)
{
    const Clock::time_point start = Clock::now();
    Ending ending{"", 0};
    try
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.impl()->bind(Poco::Net::SocketAddress(source, 0), false);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.setReceiveTimeout(Poco::Timespan(3, 0));
        const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        char buffer[1024];
        int n;
        while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
            ending.received.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception&)
    {
        // no answer in time, or refused
    }
    ending.seconds = SecondsSince(start);
    return ending;
}

// Connections from the address that send nothing.
std::vector<Poco::Net::StreamSocket> Hold(Poco::UInt16 port, const std::string& source, int count)
{
    std::vector<Poco::Net::StreamSocket> held;
    for (int i = 0; i < count; ++i)
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.impl()->bind(Poco::Net::SocketAddress(source, 0), false);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
        held.push_back(socket);
    }
    return held;
}

// Eight workers and heads that may take a minute: without room made for
// them, new callers would wait that long behind connections that send nothing.
TEST_F(GuardedServerTest, ConnectionsWithoutRequestsMakeRoomForNewCallers)
{
    const GuardedHTTPServer::Limits patient{Poco::Timespan(60, 0), Poco::Timespan(60, 0), 8, 64};
    const struct
    {
        const char* name;
        const char* attacker;
    } cases[] = {{"from the callers' own address", "127.0.0.1"}, {"from another address", "127.0.0.2"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::SharedPtr<Poco::Net::TCPServer> server = Serve(false, patient);
        const Poco::UInt16 port = server->socket().address().port();
        // A caller that keeps its connection between requests.
        Poco::Net::StreamSocket kept(Poco::Net::SocketAddress("127.0.0.1", port));
        kept.setReceiveTimeout(Poco::Timespan(3, 0));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        char buffer[1024];
        kept.sendBytes(request.data(), static_cast<int>(request.size()));
        ASSERT_TRUE(endsWith(std::string(buffer, static_cast<std::size_t>(kept.receiveBytes(buffer, sizeof(buffer)))),
                             "hello"));

        const std::vector<Poco::Net::StreamSocket> silent = Hold(port, c.attacker, 40);
        for (int i = 0; i < 3; ++i)
        {
            const Ending ending = TimedExchange(port, "127.0.0.1");
            // Shut out, a caller would wait the 60 s patience; the exchange
            // gives up after 3 s. How fast within that is for the benchmark.
            EXPECT_TRUE(endsWith(ending.received, "hello")) << "caller " << i << ": " << ending.received;
            EXPECT_LT(ending.seconds, 3.0) << "caller " << i;
        }
        // Room is made from the attacker's own connections when it has too many.
        if (std::string(c.attacker) != "127.0.0.1")
        {
            kept.sendBytes(request.data(), static_cast<int>(request.size()));
            int n = 0;
            try
            {
                n = kept.receiveBytes(buffer, sizeof(buffer));
            }
            catch (const Poco::Exception&)
            {
            }
            EXPECT_TRUE(n > 0 && endsWith(std::string(buffer, static_cast<std::size_t>(n)), "hello"))
                << "the kept connection was cut";
        }
    }
}

// A connection that arrives as the server goes: its worker may be handed the
// server's dispatcher and then be ended by the pool before it starts it. The
// server must still let go of everything (the sanitizer build reports what it
// does not).
TEST_F(GuardedServerTest, ServerGoneAsAConnectionArrivesLeavesNothingBehind)
{
    for (int round = 0; round < 200; ++round)
    {
        Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0));
        Poco::SharedPtr<WebServices::HTTPRequestHandler> prototype(new WebServices::HTTPRequestNotifier(centre));
        Poco::SharedPtr<Poco::Net::TCPServer> server(new GuardedHTTPServer(
            new WebServices::HTTPRequestHandlerFactory(prototype), listening, new Poco::Net::HTTPServerParams, kShort));
        server->start();
        Poco::Net::StreamSocket caller(listening.address());
        const Clock::time_point start = Clock::now();
        server.reset();
        ASSERT_LT(SecondsSince(start), 2.0) << "round " << round;
    }
}

}  // namespace
