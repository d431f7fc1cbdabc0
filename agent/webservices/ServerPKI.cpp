#include "agent/webservices/WebServices.h"

#include "agent/webservices/ReportFailures.h"
#include "common/HeldFiles.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <sstream>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const std::size_t kBlockSize = 8192;

// The entry's own value unless it is absent or empty.
std::string ownOrDefault(const WebServices::PropertyMap& properties, const std::string& name,
                         const std::string& fallback)
{
    const auto it = properties.find(name);
    return it == properties.end() || it->second.empty() ? fallback : it->second;
}

// A text that names a readable file stands for the file's content.
std::string contentOf(const std::string& text)
{
    std::string content;
    return WebServices::PKIInfo::TryToReadFromFile(text, &content) ? content : text;
}

// The key of the local servers' certificate authority, when the table holds
// it: a server certificate issued by that CA must be signed with it. Read
// through a copy without reporter, so an absent entry raises no warning.
Poco::SharedPtr<Poco::Crypto::RSAKey> localCAKey(const TxtSubstitution& table)
{
    TxtSubstitution quiet;
    quiet.UpdateSubstitutionTable(table);
    std::string key;
    std::string passphrase;
    Poco::SharedPtr<Poco::Crypto::RSAKey> result;
    if (quiet.ExpandString("{localws-privatekey}", "def", &key) &&
        quiet.ExpandString("{localws-passphrase}", "def", &passphrase) && !key.empty())
    {
        SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        tool.CreatePrivateRSAKey(key, passphrase, &result);
    }
    return result;
}

Poco::BasicEvent<Poco::Net::VerificationErrorArgs>& verificationErrors(bool serverSide)
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    return serverSide ? manager.ServerVerificationError : manager.ClientVerificationError;
}

const WebServices::PropertyMap& firstOf(const WebServices::PropertyList& list)
{
    static const WebServices::PropertyMap empty;
    return list.empty() ? empty : list.front();
}

} // namespace

bool WebServices::CreatePKIInfo(SignatureTool& tool, const std::string& commonName,
                                const std::string& defaultCertificate, const std::string& defaultPrivateKey,
                                const std::string& defaultCA, const std::string& defaultPassphrase,
                                TxtSubstitution& table, const PropertyMap& properties,
                                const PropertyList& certificateProperties, PKIInfo* output)
{
    return ReportFailures(*this, "exception when creating PKI information", [&] {
        std::string certificate = ownOrDefault(properties, "ssl-cert", defaultCertificate);
        std::string key = ownOrDefault(properties, "ssl-key", defaultPrivateKey);
        std::string ca = ownOrDefault(properties, "ssl-ca", defaultCA);
        const auto passphraseIt = properties.find("ssl-passphrase");
        const std::string passphrase = passphraseIt == properties.end() ? defaultPassphrase : passphraseIt->second;

        if (!certificate.empty() && key.empty())
            throw Poco::Exception("no private key provided for certificate");
        if (key.empty())
        {
            std::ostringstream made;
            if (!tool.CreatePrivateRSAKey(passphrase, made))
                throw Poco::Exception("failed to create private key");
            key = made.str();
        }
        else
        {
            key = contentOf(key);
        }

        if (certificate.empty())
        {
            const PropertyMap& settings = firstOf(certificateProperties);
            TxtSubstitution::ContextPtr copy = table.CreateNewContext();
            if (!copy)
                throw Poco::Exception("unable to create substitution context");
            Poco::SharedPtr<Poco::Crypto::RSAKey> issuerKey;
            if (ca.empty())
            {
                std::istringstream keyIn(key);
                std::ostringstream made;
                if (!CreateCertificate(keyIn, passphrase, settings, *copy, &made))
                    throw Poco::Exception("failed to create a self-signed certificate");
                ca = made.str();
            }
            else
            {
                issuerKey = localCAKey(table);
            }
            if (!commonName.empty())
                copy->UpdateSubstitutionTable("{cert-subject-cn}", commonName);
            copy->UpdateSubstitutionTable("{cert-issuer}", ca, "");
            std::istringstream keyIn(key);
            std::ostringstream made;
            if (!CreateCertificate(keyIn, passphrase, settings, *copy, &made, issuerKey.get()))
                throw Poco::Exception("failed to create a self-signed certificate");
            certificate = made.str();
        }

        certificate = contentOf(certificate);
        if (!ca.empty())
            ca = contentOf(ca);

        const PKIInfo rekey;
        if (!rekey.UpdatePassphrase(key, passphrase, defaultPassphrase, &key))
            throw Poco::Exception("unable to update the passphrase for the private key");
        if (output)
        {
            output->certificate = certificate;
            output->privateKey = key;
            output->ca = ca;
            output->passphrase = defaultPassphrase;
        }
        return true;
    });
}

// The framework's handler bases leave registration with the SSL manager to
// their subclasses.
WebServices::PassphraseHandler::PassphraseHandler(bool serverSide, const std::string& passphrase)
    : Poco::Net::PrivateKeyPassphraseHandler(serverSide), _passphrase(passphrase)
{
    Poco::Net::SSLManager::instance().PrivateKeyPassphraseRequired +=
        Poco::delegate(this, &PassphraseHandler::onPrivateKeyRequested);
}

WebServices::PassphraseHandler::~PassphraseHandler()
{
    try
    {
        Poco::Net::SSLManager::instance().PrivateKeyPassphraseRequired -=
            Poco::delegate(this, &PassphraseHandler::onPrivateKeyRequested);
    }
    catch (...)
    {
    }
}

void WebServices::PassphraseHandler::onPrivateKeyRequested(const void*, std::string& passphrase)
{
    passphrase = _passphrase;
}

WebServices::CertificateHandler::CertificateHandler(bool serverSide, std::istream& certificate, std::istream& ca)
    : Poco::Net::InvalidCertificateHandler(serverSide)
{
    try
    {
        Poco::StreamCopier::copyToString(certificate, _certificateText, kBlockSize);
        Poco::StreamCopier::copyToString(ca, _caText, kBlockSize);
        if (!_certificateText.empty())
        {
            std::istringstream in(_certificateText);
            _certificate = new Poco::Net::X509Certificate(in);
        }
    }
    catch (...)
    {
        // a handler without a stored certificate accepts no peer
    }
    verificationErrors(serverSide) += Poco::delegate(this, &CertificateHandler::onInvalidCertificate);
}

WebServices::CertificateHandler::~CertificateHandler()
{
    try
    {
        verificationErrors(_handleErrorsOnServerSide) -= Poco::delegate(this, &CertificateHandler::onInvalidCertificate);
    }
    catch (...)
    {
    }
}

void WebServices::CertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& args)
{
    if (!_certificate)
        return;
    SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    if (tool.CompareCertificates(*_certificate, args.certificate()))
        args.setIgnoreError(true);
}

bool WebServices::CertificateHandler::Cert(std::ostream& output) const
{
    output << _certificateText;
    return output.good();
}

bool WebServices::CertificateHandler::Cert(std::string& output) const
{
    output = _certificateText;
    return true;
}

bool WebServices::CertificateHandler::CA(std::ostream& output) const
{
    output << _caText;
    return output.good();
}

bool WebServices::CertificateHandler::CA(std::string& output) const
{
    output = _caText;
    return true;
}

std::string WebServices::CertificateHandler::WriteCAFile(const std::string& prefix) const
{
    std::string folder = Poco::Path(Poco::Path::temp(), prefix + "-XXXXXX").toString();
    // Owner-only, under a name nobody can guess (mkdtemp tries another on a clash).
    if (!::mkdtemp(&folder[0]))
        throw Poco::CreateFileException("unable to open CA certificate file for writing", std::strerror(errno));
    try
    {
        kvt_common::OwnedFile file(kvt_common::HeldFolder::Open(folder), "ca-", 0644);
        file.Stream() << _caText;
        file.Keep();
        return file.Path();
    }
    catch (const Poco::Exception& exc)
    {
        ::rmdir(folder.c_str());
        throw Poco::CreateFileException("unable to open CA certificate file for writing", exc.displayText());
    }
}

void WebServices::CertificateHandler::RemoveCAFile(const std::string& path)
{
    if (path.empty())
        return;
    ::unlink(path.c_str());
    ::rmdir(Poco::Path(path).parent().toString().c_str());
}

bool WebServices::CreateCertificateHandler(SignatureTool& tool, const PropertyList& certificateProperties,
                                           const std::string& privateKey, const std::string& passphrase,
                                           TxtSubstitution& table, Poco::SharedPtr<CertificateHandler>* output)
{
    return ReportFailures(*this, "exception when creating SSL certificate handler", [&] {
        std::string key = privateKey;
        if (key.empty())
        {
            std::ostringstream made;
            if (!tool.CreateRSAKeys(passphrase, &made, nullptr))
                throw Poco::Exception("unable to create RSA keys for local webserver");
            key = made.str();
        }
        std::istringstream keyIn(key);
        std::ostringstream certificate;
        if (!CreateCertificate(keyIn, passphrase, firstOf(certificateProperties), table, &certificate))
            throw Poco::Exception("unable to create SSL certificate for local webserver");
        std::istringstream listKeyIn(key);
        std::ostringstream caList;
        if (!CreateCertificateList(listKeyIn, passphrase, certificateProperties, table, &caList))
            throw Poco::Exception("unable to create CA SSL certificate for local webserver");

        std::istringstream certificateIn(certificate.str());
        std::istringstream caIn(caList.str());
        Poco::SharedPtr<CertificateHandler> handler(new CertificateHandler(true, certificateIn, caIn));

        std::istringstream plainKeyIn(key);
        std::ostringstream plainKey;
        tool.ExportRSAPrivateKey(plainKeyIn, passphrase, "", &plainKey);

        table.UpdateSubstitutionTable("{localws-passphrase}", passphrase);
        table.UpdateSubstitutionTable("{localws-privatekey}", key);
        table.UpdateSubstitutionTable("{localws-certificate}", certificate.str());
        table.UpdateSubstitutionTable("{localws-ca}", caList.str());
        table.UpdateSubstitutionTable("{localws-plain-privatekey}", plainKey.str());
        if (output)
            *output = handler;
        return true;
    });
}

bool WebServices::CreateCertificateHandler(SignatureTool& tool, const PropertyMap& certificateProperties,
                                           const std::string& passphrase, TxtSubstitution& table,
                                           Poco::SharedPtr<CertificateHandler>* output)
{
    return CreateCertificateHandler(tool, PropertyList{certificateProperties}, "", passphrase, table, output);
}
