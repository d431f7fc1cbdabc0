// Request smuggling through the gateway: a caller frames its body one way for
// the gateway and another way for the service behind it, so that a request
// hidden in an authorised body reaches the service as a request of its own on
// the gateway's kept-alive connection, and a later caller gets its answer.
// The service here reads framing as the HTTP standard has it (a final
// "chunked" coding wins over a length) and, as lenient servers do, takes the
// last of several lengths and a field name with blanks before its colon.
#include "DispatchRunSupport.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

typedef std::vector<std::pair<std::string, std::string>> Headers;

// A request as the service read it.
struct Seen
{
    std::string target;
    Headers headers;
    std::string body;
};

// Keep-alive HTTP/1.1 service on loopback that answers every request with its
// own target (in the body and in "X-Echo-Target"); "/hidden" is answered most
// of a second late, as a distant service would.
class StandardCloud
{
public:
    StandardCloud() : _listening(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        _accepting = std::thread([this] { Accept(); });
    }
    ~StandardCloud()
    {
        _stop = true;
        _accepting.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (Poco::Net::StreamSocket& socket : _sockets)
            {
                try
                {
                    socket.shutdown();
                }
                catch (const Poco::Exception&)
                {
                    // closed by the peer already
                }
            }
            connections.swap(_connections);
        }
        for (std::thread& connection : connections)
            connection.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_listening.address().port()); }

    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }

private:
    // Bytes of one connection, read as asked.
    class Reader
    {
    public:
        explicit Reader(Poco::Net::StreamSocket& socket) : _socket(socket) {}

        bool Line(std::string& line)
        {
            line.clear();
            for (;;)
            {
                const std::size_t end = _buffer.find("\r\n");
                if (end != std::string::npos)
                {
                    line = _buffer.substr(0, end);
                    _buffer.erase(0, end + 2);
                    return true;
                }
                if (!Fill())
                    return false;
            }
        }

        bool Bytes(std::size_t count, std::string& out)
        {
            while (_buffer.size() < count)
                if (!Fill())
                    return false;
            out.append(_buffer, 0, count);
            _buffer.erase(0, count);
            return true;
        }

    private:
        bool Fill()
        {
            char chunk[4096];
            int n = 0;
            try
            {
                n = _socket.receiveBytes(chunk, sizeof(chunk));
            }
            catch (const Poco::Exception&)
            {
                return false;
            }
            if (n <= 0)
                return false;
            _buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }

        Poco::Net::StreamSocket& _socket;
        std::string _buffer;
    };

    void Accept()
    {
        while (!_stop)
        {
            if (!_listening.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket socket;
            try
            {
                socket = _listening.acceptConnection();
            }
            catch (const Poco::Exception&)
            {
                continue;
            }
            std::lock_guard<std::mutex> lock(_mutex);
            _sockets.push_back(socket);
            _connections.emplace_back([this, socket]() mutable { Serve(socket); });
        }
    }

    static bool ReadChunked(Reader& reader, std::string& body)
    {
        std::string line;
        for (;;)
        {
            if (!reader.Line(line))
                return false;
            unsigned size = 0;
            if (!Poco::NumberParser::tryParseHex(line.substr(0, line.find(';')), size))
                return false;
            if (size == 0)
                break;
            if (!reader.Bytes(size, body) || !reader.Line(line))
                return false;
        }
        while (reader.Line(line) && !line.empty())
        {
        }
        return true;
    }

    void Serve(Poco::Net::StreamSocket socket)
    {
        Reader reader(socket);
        std::string line;
        while (reader.Line(line))
        {
            Seen request;
            const Poco::StringTokenizer words(line, " ");
            if (words.count() != 3)
                return;
            request.target = words[1];
            std::string codings;
            std::string length;
            while (reader.Line(line) && !line.empty())
            {
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos)
                    return;
                const std::string name = Poco::trim(line.substr(0, colon));
                const std::string value = Poco::trim(line.substr(colon + 1));
                request.headers.emplace_back(name, value);
                if (Poco::icompare(name, "Transfer-Encoding") == 0)
                    codings += (codings.empty() ? "" : ",") + value;
                else if (Poco::icompare(name, "Content-Length") == 0)
                    length = value;
            }
            const Poco::StringTokenizer list(codings, ",",
                                             Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
            if (list.count() > 0 && Poco::icompare(list[list.count() - 1], "chunked") == 0)
            {
                if (!ReadChunked(reader, request.body))
                    return;
            }
            else if (!length.empty() && !reader.Bytes(Poco::NumberParser::parseUnsigned(length), request.body))
            {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _seen.push_back(request);
            }
            if (request.target == "/hidden")
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                       std::to_string(request.target.size()) + "\r\nX-Echo-Target: " +
                                       request.target + "\r\n\r\n" + request.target;
            try
            {
                socket.sendBytes(answer.data(), static_cast<int>(answer.size()));
            }
            catch (const Poco::Exception&)
            {
                return;
            }
        }
    }

    Poco::Net::ServerSocket _listening;
    std::atomic<bool> _stop{false};
    std::thread _accepting;
    mutable std::mutex _mutex;
    std::vector<Poco::Net::StreamSocket> _sockets;
    std::vector<std::thread> _connections;
    std::vector<Seen> _seen;
};

const Poco::Timespan kSecond(1, 0);
const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hidden: yes\r\n\r\n";

struct Smuggling
{
    const char* name;
    // Framing fields of the head; the body follows as given.
    const char* framing;
    std::string body;
};

void PrintTo(const Smuggling& smuggling, std::ostream* out)
{
    *out << smuggling.name;
}

// The framing fields with a length of the whole body.
std::string Framed(const Smuggling& s)
{
    std::string framing = s.framing;
    const std::size_t at = framing.find("{length}");
    if (at != std::string::npos)
        framing.replace(at, 8, std::to_string(s.body.size()));
    return framing;
}

class GatewayFraming : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const run_test::GatewayAccess access = run.StartGateway(services);
        gateway = access.url;
        credentials = access.credentials;
        ASSERT_NE(0, gateway.getPort());
    }

    std::string Head(const std::string& target, const std::string& framing)
    {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& credential : credentials)
            head += credential.first + ": " + credential.second + "\r\n";
        return head + framing + "\r\n";
    }

    StandardCloud cloud;
    run_test::DispatchRun run{cloud.url()};
    std::unique_ptr<PkgAppWebServices> services;
    Poco::URI gateway;
    Headers credentials;
};

class Smugglings : public GatewayFraming, public ::testing::WithParamInterface<Smuggling>
{
};

TEST_P(Smugglings, AreRefusedAndNoLaterCallerGetsAHiddenAnswer)
{
    const Smuggling& s = GetParam();
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        // It ends its connection, so the next caller is served by the same worker.
        const run_test::Outcome attack =
            run_test::SendRaw(gateway, Head("/first", Framed(s) + "Connection: close\r\n") + s.body, kSecond);
        EXPECT_EQ(0u, attack.received.find("HTTP/1.1 400")) << attack.received;
        EXPECT_TRUE(attack.closed);
        // The next caller comes while the hidden request would still be answered.
        const run_test::Reply next = run_test::Exchange(gateway, "GET", "/mine", credentials);
        EXPECT_EQ(200, next.status);
        EXPECT_EQ("/mine", next.body);
        EXPECT_EQ("/mine", next.headers.count("X-Echo-Target") ? next.headers.at("X-Echo-Target") : "");
    }
    for (const Seen& seen : cloud.seen())
        EXPECT_EQ("/mine", seen.target) << "the service received " << seen.target;
    services.reset();  // waits for the requests in progress
    EXPECT_EQ(0, run_test::OpenClonesAfterAnswers());
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, Smugglings,
    ::testing::Values(
        Smuggling{"ChunkedAfterAnotherCodingBesideALength",
                  "Transfer-Encoding: identity, chunked\r\nContent-Length: {length}\r\n", "0\r\n\r\n" + kHidden},
        Smuggling{"ChunkedInASecondFieldBesideALength",
                  "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\nContent-Length: {length}\r\n",
                  "0\r\n\r\n" + kHidden},
        Smuggling{"ChunkedAndALength", "Transfer-Encoding: chunked\r\nContent-Length: {length}\r\n",
                  "0\r\n\r\n" + kHidden},
        Smuggling{"BlankBeforeTheColon", "Transfer-Encoding : chunked\r\nContent-Length: {length}\r\n",
                  "0\r\n\r\n" + kHidden},
        Smuggling{"TwoDifferentLengths", "Content-Length: {length}\r\nContent-Length: 3\r\n", "abc" + kHidden},
        Smuggling{"LengthWithASign", "Content-Length: +{length}\r\n", "abc"},
        Smuggling{"CodingOtherThanChunked", "Transfer-Encoding: gzip\r\n", "abc"}),
    [](const ::testing::TestParamInfo<Smuggling>& info) { return std::string(info.param.name); });

// What the gateway itself read is what it relays: one length, or chunks.
TEST_F(GatewayFraming, UnambiguousBodiesAreRelayedWithTheGatewaysOwnFraming)
{
    const struct
    {
        const char* name;
        std::string framing;
        std::string body;
        const char* field;  // the one framing field the service must see
    } cases[] = {
        {"length", "Content-Length: 5\r\n", "hello", "Content-Length"},
        {"same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", "Content-Length"},
        {"chunked", "Transfer-Encoding: Chunked\r\n", "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "Transfer-Encoding"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const run_test::Outcome answer =
            run_test::SendRaw(gateway, Head("/body", c.framing + "Connection: close\r\n") + c.body, kSecond);
        EXPECT_EQ(0u, answer.received.find("HTTP/1.1 200")) << answer.received;
        const std::vector<Seen> seen = cloud.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ("hello", seen.back().body);
        int framing = 0;
        for (const auto& header : seen.back().headers)
        {
            if (Poco::icompare(header.first, "Content-Length") == 0 ||
                Poco::icompare(header.first, "Transfer-Encoding") == 0)
            {
                ++framing;
                EXPECT_EQ(0, Poco::icompare(header.first, c.field)) << header.first;
            }
        }
        EXPECT_EQ(1, framing);
    }
}

}  // namespace
