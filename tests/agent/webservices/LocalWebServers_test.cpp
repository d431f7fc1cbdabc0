// Local web servers on loopback: client certificate modes, keys behind
// passphrases, socket properties and the requests' notifications, all over
// real connections.
#include "LocalServerSupport.h"

#include <Poco/Message.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Thread.h>
#include <Poco/Util/Application.h>

#include <sstream>

using CmdPackages::StatusUpdate;
using namespace wstest;

namespace {

Poco::Net::Context::Ptr unverifiedClient(WebServices& ws)
{
    Poco::Net::Context::Ptr context;
    EXPECT_TRUE(ws.NoCertificates(Poco::Net::Context::CLIENT_USE, Poco::Net::Context::VERIFY_NONE, "", &context));
    return context;
}

// Self-issued certificate for a key, as the certificate action makes it.
std::string certificateFor(const std::string& key, const std::string& passphrase)
{
    WebServices ws;
    TxtSubstitution table = certActionTable();
    std::istringstream in(key);
    std::ostringstream out;
    EXPECT_TRUE(ws.CreateCertificate(in, passphrase, Props{}, table, &out));
    return out.str();
}

} // namespace

class LocalWebServerTest : public LocalServerFixture
{
};

TEST_F(LocalWebServerTest, ClientCertificateModes)
{
    // The clients: none, one issued by the servers' CA, the one the
    // certificate handler holds (unverifiable, but equal), and a stranger.
    WebServices::PKIInfo none;
    WebServices::PKIInfo issued;
    ASSERT_TRUE(ws.CreatePKIInfo(tool, "127.0.0.1", "", "", caPath, kPassphrase, table, Props{}, certificates, &issued))
        << status.failure();
    const WebServices::PKIInfo stored(entry("{localws-certificate}"), entry("{localws-privatekey}"), kPassphrase, "");
    WebServices::PKIInfo stranger;
    ASSERT_TRUE(ws.CreatePKIInfo(tool, "127.0.0.1", "", "", "", kPassphrase, table, Props{}, certificates, &stranger))
        << status.failure();

    const struct
    {
        const char* mode;
        bool none, issued, stored, stranger;
    } cases[] = {
        {"None", true, true, true, true},
        {"Relaxed", true, true, true, false},
        {"Strict", false, true, true, false},
        {"none", false, true, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        auto server = start({{"port", "0"}, {"ssl-mode", c.mode}});
        ASSERT_TRUE(server) << status.failure();
        Responder responder("hello");
        responder.attach(*server);
        const struct
        {
            const WebServices::PKIInfo& pki;
            bool accepted;
            const char* name;
        } clients[] = {{none, c.none, "no certificate"},
                       {issued, c.issued, "issued by the CA"},
                       {stored, c.stored, "the stored certificate"},
                       {stranger, c.stranger, "a stranger"}};
        for (const auto& cl : clients)
        {
            const std::string reply = tlsOutcome(portOf(server), client(cl.pki));
            EXPECT_EQ(endsWith(reply, "hello"), cl.accepted) << cl.name << ": " << reply;
        }
    }
}

TEST_F(LocalWebServerTest, KeysBehindPassphrases)
{
    static const std::string keyPass = "key pass";
    const KeyPairPEM secret = makeKeys(keyPass);
    const KeyPairPEM plain = makeKeys("");
    WriteFile(dir.file("secret.pem"), secret.privateKey);
    WriteFile(dir.file("secret-cert.pem"), certificateFor(secret.privateKey, keyPass));
    WriteFile(dir.file("plain-cert.pem"), certificateFor(plain.privateKey, ""));

    const struct
    {
        const char* name;
        Props props;
        std::string defaultPassphrase;
        bool runs;
        const char* failure;
    } cases[] = {
        {"own passphrase", {{"ssl-key", dir.file("secret.pem")}, {"ssl-passphrase", keyPass}}, kPassphrase, true, ""},
        {"default passphrase opens it", {{"ssl-key", dir.file("secret.pem")}}, keyPass, true, ""},
        {"inline key, empty passphrase", {{"ssl-key", plain.privateKey}, {"ssl-passphrase", ""}}, kPassphrase, true, ""},
        {"wrong passphrase", {{"ssl-key", dir.file("secret.pem")}, {"ssl-passphrase", "wrong"}}, kPassphrase, false,
         "unable to update the passphrase for the private key"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        status.clear();
        Props props = c.props;
        props["port"] = "0";
        props["ssl-mode"] = "None";
        const bool secretKey = props["ssl-key"] == dir.file("secret.pem");
        const std::string certificate = ReadFile(dir.file(secretKey ? "secret-cert.pem" : "plain-cert.pem"));
        props["ssl-cert"] = secretKey ? dir.file("secret-cert.pem") : certificate;

        auto server = start(props, "", c.defaultPassphrase);
        ASSERT_EQ(static_cast<bool>(server), c.runs) << status.failure();
        if (!c.runs)
        {
            const auto failed = status.Messages(StatusUpdate::failed);
            ASSERT_FALSE(failed.empty());
            EXPECT_TRUE(contains(failed.front(), c.failure)) << failed.front();
            // Nothing of the key reaches a report.
            for (const auto& update : status.updates)
                EXPECT_FALSE(contains(update.message, "PRIVATE KEY")) << update.message;
            continue;
        }
        Responder responder("hello");
        responder.attach(*server);
        Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", portOf(server)),
                                             unverifiedClient(ws));
        EXPECT_TRUE(endsWith(exchange(socket), "hello"));
        std::istringstream expected(certificate);
        EXPECT_EQ(socket.peerCertificate().certificate() != nullptr, true);
        EXPECT_EQ(X509_cmp(socket.peerCertificate().certificate(), Poco::Net::X509Certificate(expected).certificate()), 0);
    }
}

TEST_F(LocalWebServerTest, SocketProperties)
{
    Poco::UInt16 freePort = 0;
    {
        // A free port written with a thousands separator.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        freePort = probe.address().port();
    }
    ASSERT_GE(freePort, 1000);
    const std::string separated = std::to_string(freePort / 1000) + "," + std::to_string(freePort % 1000 + 1000).substr(1);

    const struct
    {
        const char* name;
        Props props;
        const char* kind;  // "plain", "tls" or the failure text
        const char* scheme;
    } cases[] = {
        {"HTTP in capitals", {{"port", "0"}, {"protocol", "HTTP"}, {"maxqueues", "x"}, {"maxthreads", "y"}}, "plain", "http"},
        {"http made secure", {{"port", "0"}, {"protocol", "http"}, {"securesocket", "TRUE"}, {"ssl-mode", "None"}}, "tls", "http"},
        {"securesocket False", {{"port", "0"}, {"securesocket", "False"}, {"backlog", "0"}}, "plain", "https"},
        {"securesocket no", {{"port", "0"}, {"securesocket", "no"}, {"ssl-mode", "None"}}, "tls", "https"},
        {"separator", {{"port", separated}, {"protocol", "http"}}, "plain", "http"},
        {"no port", {{"service", "gateway"}}, "port number not specified for web server", ""},
        {"negative port", {{"port", "-1"}}, "improper syntax for web server port number", ""},
        {"port not a number", {{"port", "ab"}}, "improper syntax for web server port number", ""},
        {"port above 16 bits", {{"port", "65536"}}, "web server port number out of range (0-65535)", ""},
        {"port wrapping to 0", {{"port", "131,072"}}, "web server port number out of range (0-65535)", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        status.clear();
        auto server = start(c.props);
        const std::string kind = c.kind;
        if (kind != "plain" && kind != "tls")
        {
            EXPECT_FALSE(server);
            const auto failed = status.Messages(StatusUpdate::failed);
            ASSERT_EQ(failed.size(), 2u);
            EXPECT_TRUE(contains(failed[0], "exception when creating server-side socket")) << failed[0];
            EXPECT_TRUE(contains(failed[0], kind)) << failed[0];
            EXPECT_TRUE(contains(failed[1], "exception when creating a local web server")) << failed[1];
            EXPECT_TRUE(contains(failed[1], "failed to HTTP server socket")) << failed[1];
            continue;
        }
        ASSERT_TRUE(server) << status.failure();
        EXPECT_EQ(server->URL().getScheme(), c.scheme);
        EXPECT_EQ(server->URL().getHost(), "127.0.0.1");
        EXPECT_NE(server->URL().getPort(), 0);
        Responder responder("hello");
        responder.attach(*server);
        const std::string reply = kind == "plain" ? plainExchange(portOf(server))
                                                  : tlsExchange(portOf(server), unverifiedClient(ws));
        EXPECT_TRUE(endsWith(reply, "hello")) << reply;
    }
    // Port 0 is announced, and the system's choice shows in the URL.
    status.clear();
    auto automatic = start({{"port", "0"}});
    ASSERT_TRUE(automatic);
    EXPECT_EQ(status.Messages(StatusUpdate::information),
              std::vector<std::string>{"web server using automatic port assignment (0)"});
}

TEST_F(LocalWebServerTest, SetOfServersAndTheirLifetime)
{
    WebServices::WebServerList servers;
    ASSERT_TRUE(ws.CreateLocalWebServers({}, certificates, "", "", kPassphrase, caPath, tool, table, &servers));
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(status.count(StatusUpdate::warning), 0u);

    const WebServices::PropertyList list = {{{"port", "0"}, {"protocol", "http"}, {"service", "One"}},
                                            {{"service", "broken"}},
                                            {{"port", "0"}, {"protocol", "http"}, {"service", "two"}}};
    ASSERT_TRUE(ws.CreateLocalWebServers(list, certificates, "", "", kPassphrase, caPath, tool, table, &servers));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->SeeService(), "one");
    EXPECT_TRUE(servers[0]->HasService("ONE"));
    EXPECT_EQ(servers[1]->SeeService(), "two");
    EXPECT_EQ(status.Messages(StatusUpdate::warning), std::vector<std::string>{"unable to create all local webservers"});

    // Releasing the last holder stops the server.
    const Poco::UInt16 port = portOf(servers[0]);
    Responder responder("hello");
    responder.attach(*servers[0]);
    EXPECT_TRUE(endsWith(plainExchange(port), "hello"));
    servers.clear();
    EXPECT_ANY_THROW(plainExchange(port));
}

TEST_F(LocalWebServerTest, RequestNotifications)
{
    auto server = start({{"port", "0"}, {"protocol", "http"}});
    ASSERT_TRUE(server);

    // Without an observer nobody answers, and the connection just ends.
    EXPECT_EQ(plainExchange(portOf(server)), "");

    // Every observer sees the request on the serving thread, in order, and
    // a deferred observer set during the post runs once after them.
    struct Watcher
    {
        void first(const Poco::AutoPtr<RequestNotification>& n)
        {
            calls.push_back("first:" + n->SeeHTTPRequest().getURI());
            threadOK = Poco::Thread::current() != nullptr;
            auto deferred = n.cast<WebServices::HTTPRequestNotificationCenter::HTTPDeferredNotification>();
            if (deferred)
                deferred->SetProcessNotification(
                    Poco::NObserver<Watcher, RequestNotification>(*this, &Watcher::later));
        }
        void second(const Poco::AutoPtr<RequestNotification>& n)
        {
            calls.push_back("second");
            n->SeeHTTPResponse().setContentLength(2);
            n->SeeHTTPResponse().send() << "ok";
        }
        void later(const Poco::AutoPtr<RequestNotification>&) { calls.push_back("deferred"); }
        std::vector<std::string> calls;
        bool threadOK = false;
    } watcher;
    auto centre = server->SeeNotificationCtrPtr();
    centre->addObserver(Poco::NObserver<Watcher, RequestNotification>(watcher, &Watcher::first));
    centre->addObserver(Poco::NObserver<Watcher, RequestNotification>(watcher, &Watcher::second));
    const std::string reply = plainExchange(portOf(server));
    EXPECT_TRUE(endsWith(reply, "\r\n\r\nok")) << reply;
    EXPECT_EQ(watcher.calls, (std::vector<std::string>{"first:/", "second", "deferred"}));
    EXPECT_TRUE(watcher.threadOK);
    centre->removeObserver(Poco::NObserver<Watcher, RequestNotification>(watcher, &Watcher::first));
    centre->removeObserver(Poco::NObserver<Watcher, RequestNotification>(watcher, &Watcher::second));
}

TEST_F(LocalWebServerTest, RecordPublishesItsSubstitutionSet)
{
    auto server = start({{"port", "0"}, {"protocol", "http"}, {"service", "Gateway"}, {"prefix", "gw"}});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->MakeSubstitutionKey("url"), "{gw-url}");
    const std::string url = server->URL().toString();

    StatusRecorder tableStatus;
    TxtSubstitution published(tableStatus.event);
    published.UpdateSubstitutionTable("{localws-certificate}", "old", "pub");
    {
        // Without a running application the status block cannot be made; the
        // keys set before stay.
        server->MakeSubstitutionSet(published);
        ASSERT_EQ(tableStatus.Messages(StatusUpdate::failed).size(), 1u);
        EXPECT_TRUE(contains(tableStatus.Messages(StatusUpdate::failed)[0], "failed making web service substitutions"));
    }
    tableStatus.clear();
    Poco::AutoPtr<Poco::Util::Application> application(new Poco::Util::Application);
    application->logger().setLevel(Poco::Message::PRIO_INFORMATION);
    server->MakeSubstitutionSet(published);
    EXPECT_EQ(tableStatus.count(StatusUpdate::failed), 0u);
    EXPECT_EQ(tableStatus.Messages(StatusUpdate::processing),
              std::vector<std::string>{"\n\nWeb Service: gateway\nURL    : " + url + "\n\n\n"});

    std::string value;
    EXPECT_TRUE(published.ExpandString("{GW-URL}", "def", &value));
    EXPECT_EQ(value, url);
    // A new key takes the type of its localws entry, else "pri".
    EXPECT_TRUE(published.ExpandString("{gw-certificate}", "pub", &value));
    EXPECT_TRUE(contains(value, "BEGIN CERTIFICATE"));
    EXPECT_FALSE(published.ExpandString("{gw-url}", "pub", &value));
    EXPECT_TRUE(published.ExpandString("{gw-ca}", "pri", &value));
    EXPECT_EQ(value, ReadFile(caPath));

    // Without a server there is no URL.
    WebServices::WebServerInfo idle(WebServices::PKIInfo(), "x", "http", "", false);
    EXPECT_THROW(idle.URL(), Poco::NullPointerException);
}
