// The agent's operations on PKI material, server certificates and the
// name:value property lists of web servers, certificates and macro sets.
// Every failure is reported on the object's status event and ends in a false
// result; nothing is thrown to the caller.
#ifndef KVT_AGENT_WEBSERVICES_WEBSERVICES_H
#define KVT_AGENT_WEBSERVICES_WEBSERVICES_H

#include "agent/webservices/SignatureTool.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"

#include <Poco/AbstractObserver.h>
#include <Poco/AutoPtr.h>
#include <Poco/BasicEvent.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Notification.h>
#include <Poco/NotificationCenter.h>
#include <Poco/Path.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace QORInternal {
class UDPMonitor;
}

class WebServices : public CmdPackages::StatusUpdater
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;

    // One web server, certificate or macro set: name to value.
    typedef std::map<std::string, std::string> PropertyMap;
    // The sets in the order they were started.
    typedef std::vector<PropertyMap> PropertyList;

    // One row of the certificate default tables.
    struct CertDefault
    {
        std::string shortName;
        std::string longName;
        std::string value;
    };
    typedef std::vector<CertDefault> CertDefaultTable;

    // Certificate, private key, the key's passphrase and CA of one TLS end,
    // as texts: PEM once read from a file, else the text a filler was given.
    class PKIInfo : public CmdPackages::StatusUpdater
    {
    public:
        // Reports on an event of its own that nobody listens to.
        PKIInfo();
        explicit PKIInfo(StatusEventType& statusEvent);
        PKIInfo(const std::string& certificate, const std::string& privateKey,
                const std::string& passphrase, const std::string& ca);
        // Reads the named files; a file that cannot be read leaves its field
        // empty, without a report. An empty CA path reads no CA.
        PKIInfo(const Poco::Path& certificatePath, const Poco::Path& privateKeyPath,
                const std::string& passphrase, const Poco::Path& caPath);
        virtual ~PKIInfo();

        // The whole file as text; never reports (a debug line on failure).
        static bool TryToReadFromFile(const std::string& path, std::string* output);
        bool ReadFromFile(const std::string& path, std::string* output) const;

        // Certificate and private key (and a non-empty CA) are read from the
        // file they name when it can be read, else taken as PEM text.
        bool CreatePKIInfoFromEither(const std::string& certificate, const std::string& privateKey,
                                     const std::string& passphrase, const std::string& ca,
                                     PKIInfo* output) const;
        // Every named file must be readable; an empty CA path reads no CA.
        bool CreatePKIInfoFromPath(const std::string& certificatePath, const std::string& privateKeyPath,
                                   const std::string& passphrase, const std::string& caPath,
                                   PKIInfo* output) const;
        bool CreatePKIInfoFromData(const std::string& certificate, const std::string& privateKey,
                                   const std::string& passphrase, const std::string& ca,
                                   PKIInfo* output) const;

        // The key text rewritten under the new passphrase; reports nothing.
        bool UpdatePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                              const std::string& newPassphrase, std::string* output) const;
        // The same on this record's key; key and passphrase change together.
        bool UpdatePassphrase(const std::string& newPassphrase);

        bool CertX509Certificate(const std::string& certificate, const std::string& privateKey,
                                 const std::string& passphrase,
                                 Poco::SharedPtr<Poco::Crypto::RSAKey>* key,
                                 Poco::SharedPtr<Poco::Net::X509Certificate>* x509) const;
        bool CertX509Certificate(Poco::SharedPtr<Poco::Crypto::RSAKey>* key,
                                 Poco::SharedPtr<Poco::Net::X509Certificate>* x509) const;

        std::string certificate;
        std::string privateKey;
        std::string passphrase;
        std::string ca;
    };

    // Answers every private-key passphrase request of the SSL manager while it exists.
    class PassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
    {
    public:
        PassphraseHandler(bool serverSide, const std::string& passphrase);
        ~PassphraseHandler() override;
        void onPrivateKeyRequested(const void* sender, std::string& passphrase) override;

    private:
        std::string _passphrase;
    };

    // Lets a handshake go on despite a failed verification only when the peer
    // presents exactly the stored certificate.
    class CertificateHandler : public Poco::Net::InvalidCertificateHandler
    {
    public:
        // Never fails: what cannot be read leaves the handler accepting no peer.
        CertificateHandler(bool serverSide, std::istream& certificate, std::istream& ca);
        ~CertificateHandler() override;
        void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& args) override;

        bool Cert(std::ostream& output) const;
        bool Cert(std::string& output) const;
        bool CA(std::ostream& output) const;
        bool CA(std::string& output) const;
        // Writes the CA certificate into a new file in a new owner-only folder
        // of the temporary directory, both under names that nobody can guess
        // (others tried on a clash), the file never through a link; its path.
        // Throws "unable to open CA certificate file for writing" when it
        // cannot be made or written, leaving nothing.
        std::string WriteCAFile(const std::string& prefix) const;
        // Removes such a file and its folder; nothing for an empty path.
        static void RemoveCAFile(const std::string& path);

    private:
        Poco::SharedPtr<Poco::Net::X509Certificate> _certificate;
        std::string _certificateText;
        std::string _caText;
    };

    // Request notifications: a local server posts every request on its own
    // centre, and whoever observes there writes the response.
    class HTTPRequestNotificationCenter : public Poco::NotificationCenter
    {
    public:
        class HTTPRequestNotification : public Poco::Notification
        {
        public:
            // Both are borrowed for the time of one request.
            HTTPRequestNotification(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response);
            Poco::Net::HTTPServerRequest& SeeHTTPRequest() const;
            Poco::Net::HTTPServerResponse& SeeHTTPResponse() const;

        protected:
            ~HTTPRequestNotification() override;

        private:
            Poco::Net::HTTPServerRequest& _request;
            Poco::Net::HTTPServerResponse& _response;
        };

        class HTTPDeferredNotification : public HTTPRequestNotification
        {
        public:
            HTTPDeferredNotification(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response);
            void SetProcessNotification(const Poco::AbstractObserver& observer);
            void ProcessRequest();

        protected:
            ~HTTPDeferredNotification() override;

        private:
            std::unique_ptr<Poco::AbstractObserver> _deferred;
        };
    };

    class HTTPRequestHandler : public Poco::Net::HTTPRequestHandler
    {
    public:
        // A new handler of the same kind, owned by the caller.
        virtual HTTPRequestHandler* Clone() const = 0;
    };

    class HTTPRequestNotifier : public HTTPRequestHandler
    {
    public:
        explicit HTTPRequestNotifier(const Poco::SharedPtr<Poco::NotificationCenter>& centre);
        ~HTTPRequestNotifier() override;
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override;
        HTTPRequestHandler* Clone() const override;

    private:
        Poco::SharedPtr<Poco::NotificationCenter> _centre;
    };

    class HTTPRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit HTTPRequestHandlerFactory(const Poco::SharedPtr<HTTPRequestHandler>& prototype);
        ~HTTPRequestHandlerFactory() override;
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    private:
        Poco::SharedPtr<HTTPRequestHandler> _prototype;
    };

    // PKI material, service, protocol and substitution prefix of one TLS end.
    class WebPortalInfo
    {
    public:
        WebPortalInfo(const PKIInfo& pki, const std::string& service, const std::string& protocol,
                      const std::string& prefix, bool ownsFiles);
        virtual ~WebPortalInfo();

        bool HasService(const std::string& name) const;
        std::string SeeService() const;
        std::string MakeSubstitutionKey(const std::string& name) const;
        void CopySubstitutionKey(TxtSubstitution& table, const std::string& sourcePrefix,
                                 const std::string& name, const std::string& type) const;
        void UpdateSubstitutionKey(TxtSubstitution& table, const std::string& name,
                                   const std::string& value, const std::string& type) const;

    protected:
        std::string _certificate;
        std::string _privateKey;
        std::string _passphrase;
        std::string _ca;
        std::string _service;
        std::string _protocol;
        std::string _prefix;
        bool _ownsFiles;
    };

    // One running local web server; releasing the last holder stops it.
    class WebServerInfo : public WebPortalInfo
    {
    public:
        WebServerInfo(const PKIInfo& pki, const std::string& service, const std::string& protocol,
                      const std::string& prefix, bool ownsFiles);
        ~WebServerInfo() override;

        WebServerInfo& operator=(const Poco::SharedPtr<Poco::Net::TCPServer>& server);
        Poco::SharedPtr<HTTPRequestNotificationCenter> SeeNotificationCtrPtr() const;
        // Scheme and bound address; throws Poco::NullPointerException without a server.
        Poco::URI URL() const;
        void MakeSubstitutionSet(TxtSubstitution& table) const;

    private:
        Poco::SharedPtr<Poco::Net::TCPServer> _server;
        Poco::SharedPtr<HTTPRequestNotificationCenter> _centre;
    };

    // One endpoint the agent would call as a client, with its own TLS context.
    class WebClientInfo : public WebPortalInfo
    {
    public:
        WebClientInfo(const PKIInfo& pki, const std::string& service, const std::string& protocol,
                      const std::string& prefix, bool ownsFiles);
        ~WebClientInfo() override;

        WebClientInfo& operator=(const Poco::AutoPtr<Poco::Net::Context>& context);
        Poco::AutoPtr<Poco::Net::Context> SeeContextPtr() const;

    private:
        Poco::AutoPtr<Poco::Net::Context> _context;
    };

    typedef std::vector<Poco::SharedPtr<WebServerInfo>> WebServerList;
    typedef std::vector<Poco::SharedPtr<WebClientInfo>> WebClientList;

    // Answers UDP discovery hails with the address and port of every local
    // server that offers the service asked for. Logs to the application's logger.
    class ServicesDiscovery : public CmdPackages::StatusUpdater
    {
    public:
        // Never throws; a failed start leaves an idle object.
        ServicesDiscovery(const WebServerList& servers, unsigned short port);
        ~ServicesDiscovery() override;

        void RespondToHail();
        // Always true; failures are logged.
        bool SendUDPPacket(const std::string& text, const std::string& localHost,
                           const std::string& host, unsigned short port, unsigned short count);

    private:
        void AnswerHail(const std::string& text);

        Poco::Thread _thread;
        Poco::Mutex _mutex;
        Poco::Event _monitorStop;
        Poco::Event _responderStop;
        Poco::SharedPtr<QORInternal::UDPMonitor> _monitor;
        Poco::SharedPtr<Poco::RunnableAdapter<ServicesDiscovery>> _runnable;
        WebServerList _servers;
        Poco::Net::DatagramSocket _socket;
    };

    // Reports on an event of its own that nobody listens to.
    WebServices();
    explicit WebServices(StatusEventType& statusEvent);
    virtual ~WebServices();

    // The certificate tokens with the values every maker of server
    // certificates starts from: a subject and issuer of 127.0.0.1, no issuing
    // certificate, and serial numbers and timestamp left to certificate making.
    static void DefineCertificateTokens(TxtSubstitution& table);

    // TLS contexts. "None" and "Relaxed" (exact case) map to their modes,
    // every other text to strict verification.
    static Poco::Net::Context::VerificationMode ConvertVerificationMode(const std::string& text);
    bool UseCertificates(Poco::Net::Context::Usage usage, Poco::Net::Context::VerificationMode mode,
                         const Poco::Crypto::RSAKey& key, const Poco::Crypto::X509Certificate& certificate,
                         const std::string& ca, Poco::AutoPtr<Poco::Net::Context>* output);
    bool NoCertificates(Poco::Net::Context::Usage usage, Poco::Net::Context::VerificationMode mode,
                        const std::string& ca, Poco::AutoPtr<Poco::Net::Context>* output);
    bool CreateClientContext(const PKIInfo& pki, const std::string& ca,
                             Poco::Net::Context::VerificationMode mode,
                             Poco::AutoPtr<Poco::Net::Context>* output);

    // PKI material of one server or client entry: its own "ssl-cert",
    // "ssl-key", "ssl-ca" and "ssl-passphrase", else the defaults; a missing
    // certificate is made (with a CA when there is none). The record's key is
    // protected by the default passphrase.
    bool CreatePKIInfo(SignatureTool& tool, const std::string& commonName,
                       const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                       const std::string& defaultCA, const std::string& defaultPassphrase,
                       TxtSubstitution& table, const PropertyMap& properties,
                       const PropertyList& certificateProperties, PKIInfo* output);

    // The local servers' certificate and CA list, published as the
    // {localws-...} substitution entries.
    bool CreateCertificateHandler(SignatureTool& tool, const PropertyList& certificateProperties,
                                  const std::string& privateKey, const std::string& passphrase,
                                  TxtSubstitution& table, Poco::SharedPtr<CertificateHandler>* output);
    bool CreateCertificateHandler(SignatureTool& tool, const PropertyMap& certificateProperties,
                                  const std::string& passphrase, TxtSubstitution& table,
                                  Poco::SharedPtr<CertificateHandler>* output);

    // Local web servers. The default CA path is the CA location of every TLS
    // socket of the set.
    bool CreateLocalWebServers(const PropertyList& servers, const PropertyList& certificateProperties,
                               const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                               const std::string& defaultPassphrase, const std::string& defaultCA,
                               SignatureTool& tool, TxtSubstitution& table, WebServerList* output);
    bool CreateLocalWebServer(const PropertyMap& server, const PropertyList& certificateProperties,
                              const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                              const std::string& defaultPassphrase, const std::string& defaultCA,
                              SignatureTool& tool, TxtSubstitution& table,
                              Poco::SharedPtr<WebServerInfo>* output);
    Poco::SharedPtr<Poco::Net::ServerSocket> CreateServerSocket(const PropertyMap& server, const PKIInfo& pki,
                                                                const std::string& ca);
    Poco::SharedPtr<Poco::Net::ServerSocket> CreateServerSocket(const PropertyMap& server,
                                                                const Poco::Crypto::RSAKey& key,
                                                                const Poco::Crypto::X509Certificate& certificate,
                                                                const std::string& ca);

    // Web clients.
    bool CreateWebClient(const PropertyMap& client, const PropertyList& certificateProperties,
                         const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                         const std::string& defaultPassphrase, const std::string& defaultCA,
                         SignatureTool& tool, TxtSubstitution& table,
                         Poco::SharedPtr<WebClientInfo>* output);
    bool CreateWebClients(const PropertyList& clients, const PropertyList& certificateProperties,
                          const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                          const std::string& defaultPassphrase, const std::string& defaultCA,
                          SignatureTool& tool, TxtSubstitution& table, WebClientList* output);

    // Property lists.
    // "section.key" for index 0, else "section.key[index]".
    static std::string FormatConfigItem(const std::string& section, const std::string& key, int index);
    // Reads section.key, section.key[1], ... up to the first absent key. True
    // when the configuration has a property named by the section itself.
    bool ReadCfgServerProps(const std::string& section, const std::string& key,
                            const Poco::Util::AbstractConfiguration& config,
                            std::vector<std::map<std::string, std::string>>* list);
    // One "name:value" item; a repeated name starts the next set.
    bool ReadCfgServerProps(const std::string& item,
                            std::vector<std::map<std::string, std::string>>* list);

    // Server certificates. Property map keys: "subject", "issuer", "exts",
    // "startdate", "expiration", "serial".
    // The certificate file is replaced only when the certificate was made.
    bool CreateCertificate(const std::string& certificatePath, const std::string& privateKeyPath,
                           const std::string& passphrase,
                           const std::map<std::string, std::string>& properties,
                           TxtSubstitution& table);
    // A certificate that names an issuing certificate ({cert-issuer}) is
    // signed with the issuer's key: its own key when that is the issuer's,
    // else the given issuer key, which must then be the issuer's.
    bool CreateCertificate(std::istream& privateKey, const std::string& passphrase,
                           const std::map<std::string, std::string>& properties,
                           TxtSubstitution& table, std::ostream* output,
                           const Poco::Crypto::RSAKey* issuerKey = nullptr);
    bool CreateCertificate(std::istream& privateKey, const std::string& passphrase,
                           const std::string& subject, const std::string& issuer,
                           const std::string& extensions,
                           const Poco::Timestamp& start, const Poco::Timestamp& expiration,
                           long serial, TxtSubstitution& table, std::ostream* output,
                           const Poco::Crypto::RSAKey* issuerKey = nullptr);
    bool CreateCertificateList(const std::string& certificatePath, const std::string& privateKeyPath,
                               const std::string& passphrase,
                               const std::vector<std::map<std::string, std::string>>& properties,
                               TxtSubstitution& table);
    bool CreateCertificateList(std::istream& privateKey, const std::string& passphrase,
                               const std::vector<std::map<std::string, std::string>>& properties,
                               TxtSubstitution& table, std::ostream* output);
    // Adds the default entries each text lacks (null texts are skipped).
    void MergeCertificateDefaults(std::string* issuer, std::string* subject, std::string* extensions);
    // Adds to the target the entries of the extra text whose key it lacks.
    void MergeCertificateSettings(const std::string& name, const std::string& extra, std::string* target);

    static const CertDefaultTable& defissuer();
    static const CertDefaultTable& defsubject();
    static const CertDefaultTable& defextensions();
};

#endif
