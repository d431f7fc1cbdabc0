#include "agent/webservices/WebServices.h"

#include "agent/webservices/GuardedHTTPServer.h"
#include "agent/webservices/ReportFailures.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace {

// Deep enough that a burst of connections (a few hundred callers opening
// at once) waits to be accepted instead of having its connects dropped and
// retried a second later, which would delay the callers behind it as well.
const int kDefaultBacklog = 1024;
const int kHighestPort = 65535;

std::string propertyOr(const WebServices::PropertyMap& properties, const std::string& name,
                       const std::string& fallback)
{
    const auto it = properties.find(name);
    return it == properties.end() ? fallback : it->second;
}

// A decimal number (',' may separate thousands); a text that does not parse
// leaves the default.
int numberOr(const WebServices::PropertyMap& properties, const std::string& name, int fallback)
{
    int value = fallback;
    const auto it = properties.find(name);
    if (it != properties.end() && !Poco::NumberParser::tryParse(it->second, value, ','))
        value = fallback;
    return value;
}

// ASCII letters only, as the property texts are compared.
std::string lowerASCII(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

bool WebServices::CreateLocalWebServers(const PropertyList& servers, const PropertyList& certificateProperties,
                                        const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                                        const std::string& defaultPassphrase, const std::string& defaultCA,
                                        SignatureTool& tool, TxtSubstitution& table, WebServerList* output)
{
    WebServerList own;
    WebServerList& list = output ? *output : own;
    return ReportFailures(*this, "exception when creating local web servers", [&] {
        std::size_t made = 0;
        for (const auto& server : servers)
        {
            Poco::SharedPtr<WebServerInfo> info;
            if (CreateLocalWebServer(server, certificateProperties, defaultCertificate, defaultPrivateKey,
                                     defaultPassphrase, defaultCA, tool, table, &info))
            {
                list.push_back(info);
                ++made;
            }
        }
        if (made < servers.size())
            Warning("unable to create all local webservers");
        return true;
    });
}

bool WebServices::CreateLocalWebServer(const PropertyMap& server, const PropertyList& certificateProperties,
                                       const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                                       const std::string& defaultPassphrase, const std::string& defaultCA,
                                       SignatureTool& tool, TxtSubstitution& table,
                                       Poco::SharedPtr<WebServerInfo>* output)
{
    return ReportFailures(*this, "exception when creating a local web server", [&] {
        const std::string service = propertyOr(server, "service", "");
        const std::string prefix = propertyOr(server, "prefix", "");
        const std::string protocol = propertyOr(server, "protocol", "https");
        const int maxQueues = numberOr(server, "maxqueues", 0);
        const int maxThreads = numberOr(server, "maxthreads", 0);

        PKIInfo pki(StatusEvent());
        if (!CreatePKIInfo(tool, "127.0.0.1", defaultCertificate, defaultPrivateKey, defaultCA, defaultPassphrase,
                           table, server, certificateProperties, &pki))
            throw Poco::Exception("failed to create PKI information");

        Poco::SharedPtr<WebServerInfo> info(new WebServerInfo(pki, service, protocol, prefix, false));
        Poco::SharedPtr<HTTPRequestHandler> prototype(new HTTPRequestNotifier(info->SeeNotificationCtrPtr()));
        Poco::Net::HTTPRequestHandlerFactory::Ptr factory(new HTTPRequestHandlerFactory(prototype));

        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        // A burst of connections waits for workers instead of being dropped.
        params->setMaxQueued(maxQueues != 0 ? maxQueues : GuardedHTTPServer::DefaultLimits().queued);
        if (maxThreads != 0)
            params->setMaxThreads(maxThreads);

        Poco::SharedPtr<Poco::Net::ServerSocket> socket = CreateServerSocket(server, pki, defaultCA);
        if (!socket)
            throw Poco::Exception("failed to HTTP server socket");

        // Callers that connect and then send slowly or nothing must not starve the others.
        Poco::SharedPtr<Poco::Net::TCPServer> httpServer(new GuardedHTTPServer(factory, *socket, params));
        httpServer->start();
        *info = httpServer;
        if (output)
            *output = info;
        return true;
    });
}

Poco::SharedPtr<Poco::Net::ServerSocket> WebServices::CreateServerSocket(const PropertyMap& server, const PKIInfo& pki,
                                                                         const std::string& ca)
{
    Poco::SharedPtr<Poco::Net::ServerSocket> socket;
    ReportFailures(*this, "exception when creating server-side socket", [&] {
        Poco::SharedPtr<Poco::Crypto::RSAKey> key;
        Poco::SharedPtr<Poco::Net::X509Certificate> certificate;
        if (!pki.CertX509Certificate(&key, &certificate) || !key || !certificate)
            throw Poco::Exception("unable to create X509 certificate");
        socket = CreateServerSocket(server, *key, *certificate, ca);
        return true;
    });
    return socket;
}

Poco::SharedPtr<Poco::Net::ServerSocket> WebServices::CreateServerSocket(const PropertyMap& server,
                                                                         const Poco::Crypto::RSAKey& key,
                                                                         const Poco::Crypto::X509Certificate& certificate,
                                                                         const std::string& ca)
{
    Poco::SharedPtr<Poco::Net::ServerSocket> socket;
    ReportFailures(*this, "exception when creating server-side socket", [&] {
        if (server.empty())
            throw Poco::Exception("insufficient configuration information to instantiate web server");
        const auto portIt = server.find("port");
        if (portIt == server.end())
            throw Poco::Exception("port number not specified for web server");
        int port = 0;
        if (!Poco::NumberParser::tryParse(portIt->second, port, ',') || port < 0)
            throw Poco::Exception("improper syntax for web server port number");
        // A port is 16 bits: a larger number must not wrap to another port.
        if (port > kHighestPort)
            throw Poco::Exception("web server port number out of range (0-65535)");
        if (port == 0)
            Information("web server using automatic port assignment (0)");

        const std::string protocol = lowerASCII(propertyOr(server, "protocol", "https"));
        std::string secure = lowerASCII(propertyOr(server, "securesocket", ""));
        if (secure.empty())
            secure = protocol == "https" ? "true" : "false";
        const std::string mode = propertyOr(server, "ssl-mode", "Strict");
        int backlog = numberOr(server, "backlog", kDefaultBacklog);
        if (backlog == 0)
            backlog = kDefaultBacklog;
        const std::string binding = propertyOr(server, "binding", "127.0.0.1");

        const Poco::UInt16 portNumber = static_cast<Poco::UInt16>(port);
        const Poco::Net::SocketAddress address = binding.empty()
                                                     ? Poco::Net::SocketAddress(Poco::Net::IPAddress(), portNumber)
                                                     : Poco::Net::SocketAddress(binding, portNumber);
        if (secure == "false")
        {
            socket = new Poco::Net::ServerSocket(address, backlog);
            return true;
        }
        Poco::AutoPtr<Poco::Net::Context> context;
        if (!UseCertificates(Poco::Net::Context::SERVER_USE, ConvertVerificationMode(mode), key, certificate, ca,
                             &context) ||
            !context)
            throw Poco::Exception("unable to add certificates for web server");
        socket = new Poco::Net::SecureServerSocket(address, backlog, context);
        return true;
    });
    return socket;
}

bool WebServices::CreateWebClient(const PropertyMap& client, const PropertyList& certificateProperties,
                                  const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                                  const std::string& defaultPassphrase, const std::string& defaultCA,
                                  SignatureTool& tool, TxtSubstitution& table,
                                  Poco::SharedPtr<WebClientInfo>* output)
{
    return ReportFailures(*this, "exception when creating a client context", [&] {
        const std::string protocol = propertyOr(client, "protocol", "https");
        const std::string service = propertyOr(client, "service", "");
        const std::string prefix = propertyOr(client, "prefix", "");
        std::string mode = propertyOr(client, "ssl-mode", "Strict");
        std::string expanded;
        if (table.ExpandString("{clientsslmode}", "def", &expanded))
            mode = expanded;

        PKIInfo pki;
        if (!CreatePKIInfo(tool, "", defaultCertificate, defaultPrivateKey, defaultCA, defaultPassphrase, table,
                           client, certificateProperties, &pki))
            throw Poco::Exception("failed to create PKI information");
        Poco::SharedPtr<WebClientInfo> info(new WebClientInfo(pki, service, protocol, prefix, false));
        Poco::AutoPtr<Poco::Net::Context> context;
        if (!CreateClientContext(pki, defaultCA, ConvertVerificationMode(mode), &context) || !context)
            throw Poco::Exception("failed to create client context");
        *info = context;
        if (output)
            *output = info;
        return true;
    });
}

bool WebServices::CreateWebClients(const PropertyList& clients, const PropertyList& certificateProperties,
                                   const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                                   const std::string& defaultPassphrase, const std::string& defaultCA,
                                   SignatureTool& tool, TxtSubstitution& table, WebClientList* output)
{
    WebClientList own;
    WebClientList& list = output ? *output : own;
    return ReportFailures(*this, "exception when creating web clients", [&] {
        for (const auto& client : clients)
        {
            Poco::SharedPtr<WebClientInfo> info;
            if (CreateWebClient(client, certificateProperties, defaultCertificate, defaultPrivateKey,
                                defaultPassphrase, defaultCA, tool, table, &info))
                list.push_back(info);
        }
        if (list.size() != clients.size())
            Warning("unable to create all web clients");
        return true;
    });
}
