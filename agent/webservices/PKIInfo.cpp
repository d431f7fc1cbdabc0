#include "agent/webservices/WebServices.h"

#include "agent/webservices/ApplicationLog.h"
#include "agent/webservices/ReportFailures.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <utility>

namespace {

const std::size_t kBlockSize = 8192;

// A reporting tool whose reports go nowhere; it only reads keys and
// certificates here.
SignatureTool quietTool()
{
    return SignatureTool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
}

// By value: the output may be the record whose fields are the arguments.
void fillRecord(WebServices::PKIInfo* output, std::string certificate, std::string privateKey,
                std::string passphrase, std::string ca)
{
    if (!output)
        return;
    output->certificate = std::move(certificate);
    output->privateKey = std::move(privateKey);
    output->passphrase = std::move(passphrase);
    output->ca = std::move(ca);
}

} // namespace

WebServices::PKIInfo::PKIInfo() = default;

WebServices::PKIInfo::PKIInfo(StatusEventType& statusEvent): CmdPackages::StatusUpdater(statusEvent)
{
}

WebServices::PKIInfo::PKIInfo(const std::string& certificate, const std::string& privateKey,
                              const std::string& passphrase, const std::string& ca)
    : certificate(certificate), privateKey(privateKey), passphrase(passphrase), ca(ca)
{
}

WebServices::PKIInfo::PKIInfo(const Poco::Path& certificatePath, const Poco::Path& privateKeyPath,
                              const std::string& passphrase, const Poco::Path& caPath)
    : passphrase(passphrase)
{
    const std::string caText = caPath.toString();
    if (!caText.empty())
        TryToReadFromFile(caText, &ca);
    TryToReadFromFile(certificatePath.toString(), &certificate);
    TryToReadFromFile(privateKeyPath.toString(), &privateKey);
}

WebServices::PKIInfo::~PKIInfo() = default;

bool WebServices::PKIInfo::TryToReadFromFile(const std::string& path, std::string* output)
{
    // A setting nobody gave, or inline PEM text (never a path: it spans
    // lines), is not a failed read worth a line.
    if (path.empty() || path.find('\n') != std::string::npos)
        return false;
    // The path text may be inline key material: it never reaches the log.
    return LogFailures(Poco::Message::PRIO_DEBUG, "TryToReadFromFile couldn't: %s", "TryToReadFromFile couldn't: ", [&] {
        if (path.empty())
            throw Poco::Exception("empty file path");
        Poco::Path parsed;
        if (!parsed.tryParse(path))
            throw Poco::Exception("invalid file path");
        if (!Poco::File(parsed).exists())
            throw Poco::Exception("no such file");
        Poco::FileInputStream in;
        try
        {
            in.open(parsed.toString(), std::ios::in | std::ios::binary);
        }
        catch (const Poco::Exception&)
        {
            throw Poco::Exception("failed to open file");
        }
        if (!in.good())
            throw Poco::Exception("failed to open file");
        std::string text;
        Poco::StreamCopier::copyToString(in, text, kBlockSize);
        if (!in.eof() || in.bad())
            throw Poco::Exception("failed to read file");
        if (output)
            output->swap(text);
    });
}

bool WebServices::PKIInfo::ReadFromFile(const std::string& path, std::string* output) const
{
    if (TryToReadFromFile(path, output))
        return true;
    Exception(Poco::Exception(Poco::format("unable to read SSL file (%s)", path)),
              "exception when reading PKI information from file");
    return false;
}

bool WebServices::PKIInfo::CreatePKIInfoFromEither(const std::string& certificate, const std::string& privateKey,
                                                   const std::string& passphrase, const std::string& ca,
                                                   PKIInfo* output) const
{
    return ReportFailures(*this, "exception when creating PKI information using file or data", [&] {
        std::string certText = certificate;
        TryToReadFromFile(certificate, &certText);
        std::string keyText = privateKey;
        TryToReadFromFile(privateKey, &keyText);
        std::string caText = ca;
        if (!ca.empty())
            TryToReadFromFile(ca, &caText);
        fillRecord(output, certText, keyText, passphrase, caText);
        return true;
    });
}

bool WebServices::PKIInfo::CreatePKIInfoFromPath(const std::string& certificatePath, const std::string& privateKeyPath,
                                                 const std::string& passphrase, const std::string& caPath,
                                                 PKIInfo* output) const
{
    return ReportFailures(*this, "exception when creating PKI information", [&] {
        std::string certText;
        if (!ReadFromFile(certificatePath, &certText))
            throw Poco::Exception(Poco::format("unable to read SSL cert file (%s)", certificatePath));
        std::string keyText;
        if (!ReadFromFile(privateKeyPath, &keyText))
            throw Poco::Exception(Poco::format("unable to read SSL private key file (%s)", privateKeyPath));
        std::string caText;
        if (!caPath.empty() && !ReadFromFile(caPath, &caText))
            throw Poco::Exception(Poco::format("unable to read SSL CA certificate file (%s)", caPath));
        fillRecord(output, certText, keyText, passphrase, caText);
        return true;
    });
}

bool WebServices::PKIInfo::CreatePKIInfoFromData(const std::string& certificate, const std::string& privateKey,
                                                 const std::string& passphrase, const std::string& ca,
                                                 PKIInfo* output) const
{
    fillRecord(output, certificate, privateKey, passphrase, ca);
    return true;
}

bool WebServices::PKIInfo::UpdatePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                                            const std::string& newPassphrase, std::string* output) const
{
    if (oldPassphrase == newPassphrase)
        return true;
    SignatureTool tool = quietTool();
    std::istringstream in(privateKey);
    std::ostringstream out;
    if (!tool.ExportRSAPrivateKey(in, oldPassphrase, newPassphrase, &out))
        return false;
    if (output)
        *output = out.str();
    return true;
}

bool WebServices::PKIInfo::UpdatePassphrase(const std::string& newPassphrase)
{
    std::string key;
    if (!UpdatePassphrase(privateKey, passphrase, newPassphrase, &key))
        return false;
    if (passphrase != newPassphrase)
        privateKey.swap(key);
    passphrase = newPassphrase;
    return true;
}

bool WebServices::PKIInfo::CertX509Certificate(const std::string& certificate, const std::string& privateKey,
                                               const std::string& passphrase,
                                               Poco::SharedPtr<Poco::Crypto::RSAKey>* key,
                                               Poco::SharedPtr<Poco::Net::X509Certificate>* x509) const
{
    return ReportFailures(*this, "exception when creating X509 certificate", [&] {
        SignatureTool tool = quietTool();
        Poco::SharedPtr<Poco::Crypto::RSAKey> keyPtr;
        if (!tool.CreatePrivateRSAKey(privateKey, passphrase, &keyPtr) || !keyPtr)
            throw Poco::Exception("unable to create private RSA key using image");
        Poco::SharedPtr<Poco::Net::X509Certificate> certPtr;
        if (!tool.CreateSSLCertificate(certificate, &certPtr) || !certPtr)
            throw Poco::Exception("unable to create private SSL certificate using image");
        if (key)
            *key = keyPtr;
        if (x509)
            *x509 = certPtr;
        return true;
    });
}

bool WebServices::PKIInfo::CertX509Certificate(Poco::SharedPtr<Poco::Crypto::RSAKey>* key,
                                               Poco::SharedPtr<Poco::Net::X509Certificate>* x509) const
{
    return CertX509Certificate(certificate, privateKey, passphrase, key, x509);
}
