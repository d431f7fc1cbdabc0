#include "agent/webservices/WebServices.h"

#include "agent/webservices/ReportFailures.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace {

const char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// OpenSSL refuses an empty CA file, and an empty file holds no CA anyway.
std::string usableCALocation(const std::string& ca)
{
    try
    {
        Poco::File file(ca);
        if (!ca.empty() && file.exists() && file.isFile() && file.getSize() == 0)
            return std::string();
    }
    catch (const Poco::Exception&)
    {
        // the context reports what it cannot load
    }
    return ca;
}

} // namespace

Poco::Net::Context::VerificationMode WebServices::ConvertVerificationMode(const std::string& text)
{
    if (text == "None")
        return Poco::Net::Context::VERIFY_NONE;
    if (text == "Relaxed")
        return Poco::Net::Context::VERIFY_RELAXED;
    return Poco::Net::Context::VERIFY_STRICT;
}

namespace {

bool MakeContext(const WebServices& reporter, Poco::Net::Context::Usage usage,
                 Poco::Net::Context::VerificationMode mode, const Poco::Crypto::RSAKey* key,
                 const Poco::Crypto::X509Certificate* certificate, const std::string& ca,
                 Poco::AutoPtr<Poco::Net::Context>* output)
{
    return ReportFailures(reporter, "exception when creating SSL context", [&] {
        if (!ca.empty() && !Poco::File(ca).exists())
            reporter.Warning("Certificate Authority does not exist: %s", ca);
        Poco::Net::Context::Params params;
        params.caLocation = usableCALocation(ca);
        params.verificationMode = mode;
        params.verificationDepth = 9;
        params.loadDefaultCAs = false;
        params.cipherList = kCipherList;
        params.dhUse2048Bits = true;
        Poco::AutoPtr<Poco::Net::Context> context(new Poco::Net::Context(usage, params));
        if (mode == Poco::Net::Context::VERIFY_STRICT)
            context->enableExtendedCertificateVerification(true);
        if (certificate && key)
        {
            context->useCertificate(*certificate);
            context->usePrivateKey(*key);
        }
        if (output)
            *output = context;
        return true;
    });
}

} // namespace

bool WebServices::UseCertificates(Poco::Net::Context::Usage usage, Poco::Net::Context::VerificationMode mode,
                                  const Poco::Crypto::RSAKey& key, const Poco::Crypto::X509Certificate& certificate,
                                  const std::string& ca, Poco::AutoPtr<Poco::Net::Context>* output)
{
    return MakeContext(*this, usage, mode, &key, &certificate, ca, output);
}

bool WebServices::NoCertificates(Poco::Net::Context::Usage usage, Poco::Net::Context::VerificationMode mode,
                                 const std::string& ca, Poco::AutoPtr<Poco::Net::Context>* output)
{
    return MakeContext(*this, usage, mode, nullptr, nullptr, ca, output);
}

bool WebServices::CreateClientContext(const PKIInfo& pki, const std::string& ca,
                                      Poco::Net::Context::VerificationMode mode,
                                      Poco::AutoPtr<Poco::Net::Context>* output)
{
    return ReportFailures(*this, "exception when creating a http client context", [&] {
        if (!pki.certificate.empty() && pki.privateKey.empty())
            throw Poco::Exception("no private key provided for certificate");
        if (pki.certificate.empty() && !pki.privateKey.empty())
            throw Poco::Exception("no certificate provided for private key");
        Poco::AutoPtr<Poco::Net::Context> context;
        bool made = false;
        if (pki.certificate.empty())
        {
            made = NoCertificates(Poco::Net::Context::CLIENT_USE, mode, ca, &context);
        }
        else
        {
            Poco::SharedPtr<Poco::Crypto::RSAKey> key;
            Poco::SharedPtr<Poco::Net::X509Certificate> certificate;
            if (!pki.CertX509Certificate(&key, &certificate) || !key || !certificate)
                throw Poco::Exception("unable to create X509 certificate");
            made = UseCertificates(Poco::Net::Context::CLIENT_USE, mode, *key, *certificate, ca, &context);
        }
        if (!made || !context)
            throw Poco::Exception("unable to create http client context");
        if (output)
            *output = context;
        return true;
    });
}
