// The WebServers action: runs the configured local web servers with the TLS
// set-up of a dispatch run until a line arrives on standard input.
#include "agent/Kadrill.h"
#include "agent/cloud/HTTPAuthorizationManager.h"
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "agent/webservices/WebServices.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/SharedPtr.h>

#include <iostream>

namespace {

typedef CmdPackages::StatusUpdate Update;

// Releasing a server stops it; the last started goes first.
struct RunningServers
{
    ~RunningServers()
    {
        while (!list.empty())
            list.pop_back();
    }
    WebServices::WebServerList list;
};

// Only a text that names an existing file may appear in a message: any other
// text may be key material.
std::string shownAsPath(const std::string& text)
{
    try
    {
        if (!text.empty() && Poco::File(text).exists())
            return text;
    }
    catch (...)
    {
    }
    return std::string();
}

} // namespace

bool Kadrill::CreateWebServers(const std::string& passphrase, const std::string& ca,
                               const std::string& sslVerification, const std::string& clientCertificate,
                               const std::string& clientPrivateKey, const std::string& cipherType,
                               const PropertySetList& webServerProps, const PropertySetList& selfCertProps)
{
    // Keys the agent makes for its own servers must pass TLS security level 2.
    SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    WebServices webServices(statusEvent);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);
    TxtSubstitution& table = processor.txt;
    std::string caPath;

    Status(Update(Update::processing, "creating local webservers"));
    bool result = false;
    try
    {
        // Declared in the reverse of the order they are released in.
        Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler;
        Poco::SharedPtr<WebServices::CertificateHandler> certificateHandler;
        std::string hostName;
        RunningServers servers;
        Poco::SharedPtr<CHTTPAuthorizationManger> authorization;
        CHTTPAuthorizationManger::LoginData loginData;
        Poco::AutoPtr<Poco::Net::Context> clientContext;
        WebServices::PKIInfo pki;
        std::string verification;
        std::string certificate;
        std::string privateKey;

        hostName = Poco::Net::DNS::thisHost().name();

        if (!CHTTPAuthorizationManger::ExtractAuthData(config(), &loginData))
            throw Poco::Exception("unable to extract authorization data from configuration");
        // Its construction makes the run's cipher, so an unknown cipher type fails here.
        authorization = new CHTTPAuthorizationManger(nullptr, "", cipherType, loginData);
        if (!authorization)
            throw Poco::Exception("unable to allocate an authorization managerw");

        verification = sslVerification;
        certificate = clientCertificate;
        privateKey = clientPrivateKey;

        table.UpdateSubstitutionTable("{registration}", "");
        table.UpdateSubstitutionTable("{hostname}", hostName);
        table.UpdateSubstitutionTable("{cert-hostname}", "127.0.0.1");
        WebServices::DefineCertificateTokens(table);

        const Poco::Net::Context::VerificationMode mode = WebServices::ConvertVerificationMode(verification);

        passphraseHandler = new WebServices::PassphraseHandler(true, passphrase);
        if (!passphraseHandler)
            throw Poco::Exception("unable to create the private key passphrase handler");

        if (!pki.CreatePKIInfoFromEither(certificate, privateKey, passphrase, ca, &pki))
            throw Poco::Exception(Poco::format("unable to client PKI informatioin using file paths (%s/%s)",
                                               certificate, shownAsPath(privateKey)));

        if (!webServices.CreateClientContext(pki, ca, mode, &clientContext) || !clientContext)
            throw Poco::Exception("unable to HTTP client context");

        if (!webServices.CreateCertificateHandler(tool, selfCertProps, pki.privateKey, passphrase, table,
                                                  &certificateHandler))
            throw Poco::Exception("unable to create local webserver certificate");

        if (certificateHandler)
        {
            // Under a name nobody can guess, in a folder only the agent can write.
            caPath = certificateHandler->WriteCAFile(config().getString("application.baseName", "Kadrill") + "-ca");
        }

        if (!webServices.CreateLocalWebServers(webServerProps, selfCertProps, "", pki.privateKey, passphrase, caPath,
                                               tool, table, &servers.list))
            throw Poco::Exception("unable to locale web servers");
        for (const auto& server : servers.list)
            Status(Update(Update::processing, Poco::format("Server: %s", server->URL().toString())));

        Poco::Net::SSLManager::instance().initializeClient(Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr(),
                                                           Poco::Net::SSLManager::InvalidCertificateHandlerPtr(),
                                                           clientContext);

        if (std::cin.good())
        {
            std::string line;
            ReadLine(std::cin, &line);
        }
        Status(Update(Update::complete, "terminating webservers"));
        result = true;
    }
    catch (const Poco::Exception& exc)
    {
        Status(Update(Update::failed, "exception creating local webservers"));
        Status(Update(Update::failed, Poco::format("    EXCEPTION: (%s)", exc.displayText())));
        Status(Update(Update::incomplete, "failed to create local webservers"));
    }
    catch (...)
    {
        Status(Update(Update::failed, "exception creating local webservers"));
        Status(Update(Update::incomplete, "failed to create local webservers"));
    }

    // A CA certificate is public: one that cannot be removed discloses nothing.
    WebServices::CertificateHandler::RemoveCAFile(caPath);
    return result;
}
