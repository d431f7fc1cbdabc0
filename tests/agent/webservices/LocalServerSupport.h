// A set of local web servers on loopback with the agent's own CA, and the
// clients that talk to them.
#ifndef KVT_TESTS_WS_LOCALSERVERSUPPORT_H
#define KVT_TESTS_WS_LOCALSERVERSUPPORT_H

#include "WsTestSupport.h"

#include "agent/webservices/WebServices.h"

#include <Poco/NObserver.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace wstest {

typedef WebServices::PropertyMap Props;
typedef WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification RequestNotification;

// Answers every request it observes with one text.
class Responder
{
public:
    explicit Responder(const std::string& text): _text(text) {}

    void onRequest(const Poco::AutoPtr<RequestNotification>& notification)
    {
        Poco::Net::HTTPServerResponse& response = notification->SeeHTTPResponse();
        response.setContentLength(static_cast<std::streamsize>(_text.size()));
        response.send() << _text;
    }

    void attach(WebServices::WebServerInfo& server)
    {
        server.SeeNotificationCtrPtr()->addObserver(
            Poco::NObserver<Responder, RequestNotification>(*this, &Responder::onRequest));
    }

private:
    std::string _text;
};

// Generous limit that only ends a test whose server never answers.
inline const Poco::Timespan kSafetyLimit(60, 0);

// Sends one HTTP/1.0 request and returns everything the server wrote before
// closing. Throws when the connection or the TLS handshake fails.
inline std::string exchange(Poco::Net::StreamSocket& socket)
{
    socket.setReceiveTimeout(kSafetyLimit);
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[4096];
    int n;
    while ((n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
        reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

inline std::string plainExchange(Poco::UInt16 port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    return exchange(socket);
}

inline std::string tlsExchange(Poco::UInt16 port, Poco::Net::Context::Ptr context)
{
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port), context);
    return exchange(socket);
}

// The reply, or "refused" when the connection or handshake failed.
inline std::string tlsOutcome(Poco::UInt16 port, Poco::Net::Context::Ptr context)
{
    try
    {
        return tlsExchange(port, context);
    }
    catch (const Poco::Exception& e)
    {
        return "refused: " + e.displayText();
    }
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The agent's local TLS set-up: certificate handler, CA file and table.
class LocalServerFixture : public ::testing::Test
{
protected:
    static constexpr const char* kPassphrase = "run pass";

    void SetUp() override
    {
        table = certActionTable();
        ASSERT_TRUE(ws.CreateCertificateHandler(tool, certificates, "", kPassphrase, table, &handler))
            << status.failure();
        caPath = dir.file("ca.pem");
        Poco::FileOutputStream out(caPath, std::ios::out | std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(handler->CA(out));
    }

    std::string entry(const std::string& token) const
    {
        std::string value;
        table.ExpandString(token, "def", &value);
        return value;
    }

    Poco::SharedPtr<WebServices::WebServerInfo> start(const Props& props, const std::string& defaultKey = "",
                                                      const std::string& defaultPassphrase = kPassphrase)
    {
        Poco::SharedPtr<WebServices::WebServerInfo> server;
        ws.CreateLocalWebServer(props, certificates, "", defaultKey, defaultPassphrase, caPath, tool, table, &server);
        return server;
    }

    static Poco::UInt16 portOf(const Poco::SharedPtr<WebServices::WebServerInfo>& server)
    {
        return server->URL().getPort();
    }

    // A client context that checks the server against the agent's CA.
    Poco::Net::Context::Ptr client(const WebServices::PKIInfo& pki)
    {
        Poco::Net::Context::Ptr context;
        EXPECT_TRUE(ws.CreateClientContext(pki, caPath, Poco::Net::Context::VERIFY_RELAXED, &context))
            << status.failure();
        return context;
    }

    StatusRecorder status;
    SignatureTool tool{status.event, Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE};
    WebServices ws{status.event};
    WebServices::PropertyList certificates{Props{}};
    TxtSubstitution table;
    TempDir dir;
    std::string caPath;
    Poco::SharedPtr<WebServices::CertificateHandler> handler;
};

} // namespace wstest

#endif
