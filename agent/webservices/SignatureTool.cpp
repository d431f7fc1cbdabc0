// POCO's key objects only hand out the low-level RSA structure, so the
// certificate builder has to use OpenSSL's RSA calls that version 3 marks
// as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "agent/webservices/SignatureTool.h"

#include "agent/webservices/MessageFeed.h"
#include "agent/webservices/ReportFailures.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Crypto/RSADigestEngine.h>
#include <Poco/Crypto/RSAKeyImpl.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/StreamCopier.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include <memory>
#include <sstream>
#include <vector>

namespace {

const std::size_t kBlockSize = 8192;
// Large enough that per-call overhead stays small next to the digest's own
// work, small enough that the blocks in flight stay in the reader's cache.
const std::size_t kMessageBlockSize = 64 * 1024;
const unsigned long kMaxPassphrase = 512;

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
OSSL_PROVIDER* s_legacyProvider = nullptr;
OSSL_PROVIDER* s_defaultProvider = nullptr;
#endif

// The public key of the last check, parsed. Every check still verifies its
// signature; only a key text that repeats (as the trusted key does for each
// command run) is not parsed again. Never destroyed: a key must not be freed
// after the crypto library's own clean-up at exit.
Poco::Crypto::RSAKey ReadPublicKey(std::istream& in)
{
    struct Parsed
    {
        Poco::FastMutex lock;
        std::string text;
        Poco::SharedPtr<Poco::Crypto::RSAKey> key;
    };
    static Parsed* last = new Parsed;
    std::string pem;
    Poco::StreamCopier::copyToString(in, pem, kBlockSize);
    {
        Poco::FastMutex::ScopedLock guard(last->lock);
        if (last->key && last->text == pem)
            return *last->key;
    }
    std::istringstream text(pem);
    Poco::SharedPtr<Poco::Crypto::RSAKey> key(new Poco::Crypto::RSAKey(&text, nullptr, ""));
    Poco::FastMutex::ScopedLock guard(last->lock);
    last->text.swap(pem);
    last->key = key;
    return *key;
}

void feedStream(std::istream& in, Poco::DigestEngine& engine)
{
    MessageFeed::Feed(in, engine, kMessageBlockSize);
}

// POCO's digest engines leak their context when the name is unknown, so the
// name is checked first.
const std::string& knownDigest(const std::string& name)
{
    if (!EVP_get_digestbyname(name.c_str()))
        throw Poco::NotFoundException("unknown digest", name);
    return name;
}

// Hands the passphrase to OpenSSL; an empty one fails the read instead of
// letting OpenSSL prompt on the terminal.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    const std::string* passphrase = static_cast<const std::string*>(userdata);
    if (!passphrase || passphrase->empty() || size <= 0)
        return 0;
    const int n = passphrase->size() < static_cast<std::size_t>(size)
                      ? static_cast<int>(passphrase->size())
                      : size;
    std::memcpy(buf, passphrase->data(), static_cast<std::size_t>(n));
    return n;
}

std::string opensslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Reads a PEM private key (traditional or PKCS#8, plain or encrypted).
Poco::Crypto::RSAKey readPrivateKey(std::istream& in, const std::string& passphrase)
{
    std::string pem;
    Poco::StreamCopier::copyToString(in, pem, kBlockSize);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        throw Poco::Crypto::CryptoException("failed to allocate key buffer");
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                            const_cast<std::string*>(&passphrase));
    if (!raw)
        throw Poco::Crypto::CryptoException("unable to read private key", opensslError());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, &EVP_PKEY_free);
    if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA)
        throw Poco::Crypto::CryptoException("private key is not an RSA key");
    return Poco::Crypto::RSAKey(Poco::Crypto::EVPPKey(pkey.get()));
}

void checkBytes(const std::vector<unsigned char>& bytes, const std::string& emptyText,
                const std::string& storageText)
{
    if (bytes.empty())
        throw Poco::Exception(emptyText);
    if (bytes.data() == nullptr)
        throw Poco::Exception(storageText);
}

// A stream that failed while being written must not count as written.
void checkWritten(std::ostream* out, const std::string& failText)
{
    if (!out)
        return;
    if (!out->fail() && !out->bad())
        out->flush();
    if (out->fail() || out->bad())
        throw Poco::WriteFileException(failText);
}

void writeBytes(std::ostream* out, const std::vector<unsigned char>& bytes, const std::string& failText)
{
    if (!out)
        return;
    out->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    checkWritten(out, failText);
}

// The eight bytes of a 64-bit value, most significant first.
BIGNUM* bignumFrom64(Poco::UInt64 value)
{
    unsigned char bytes[8];
    for (int i = 7; i >= 0; --i)
    {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return BN_bin2bn(bytes, sizeof(bytes), nullptr);
}

// A new OpenSSL key holding a copy of the RSA key.
EVP_PKEY* toEVP(const Poco::Crypto::RSAKey& key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_new(), &EVP_PKEY_free);
    if (!pkey)
        throw Poco::Exception("failed to allocate private key for new new certificate");
    RSA* rsa = key.impl()->getRSA();
    if (!rsa)
        throw Poco::Exception("failed to retrieve RSA object");
    RSA* dup = RSAPrivateKey_dup(rsa);
    if (!dup)
        throw Poco::Exception("failed to duplicate RSA object");
    if (EVP_PKEY_assign_RSA(pkey.get(), dup) != 1)
    {
        RSA_free(dup);
        throw Poco::Exception("failed to assign RSA object");
    }
    return pkey.release();
}

} // namespace

Poco::FastMutex SignatureTool::s_mutex;
bool SignatureTool::s_cryptoReady = false;

SignatureTool::SignatureTool(StatusEventType& statusEvent,
                             Poco::Crypto::RSAKey::KeyLength keyLength,
                             Poco::Crypto::RSAKey::Exponent exponent)
    : CmdPackages::StatusUpdater(statusEvent), _keyLength(keyLength), _exponent(exponent)
{
    markCryptoReady();
}

SignatureTool::SignatureTool(Poco::Crypto::RSAKey::KeyLength keyLength,
                             Poco::Crypto::RSAKey::Exponent exponent)
    : CmdPackages::StatusUpdater(), _keyLength(keyLength), _exponent(exponent)
{
    markCryptoReady();
}

SignatureTool::~SignatureTool() = default;

void SignatureTool::markCryptoReady()
{
    Poco::FastMutex::ScopedLock lock(s_mutex);
    s_cryptoReady = true;
}

void SignatureTool::Initialize()
{
    Poco::Crypto::OpenSSLInitializer::initialize();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // md4, mdc2, ripemd160 and whirlpool live in the legacy provider; loading
    // any provider explicitly turns off the implicit default one.
    Poco::FastMutex::ScopedLock lock(s_mutex);
    if (!s_defaultProvider)
        s_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (s_defaultProvider && !s_legacyProvider)
        s_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
#endif
}

void SignatureTool::Uninitialize()
{
    Poco::Crypto::OpenSSLInitializer::uninitialize();
    {
        // The providers stay loaded: once one was loaded explicitly OpenSSL
        // never falls back to its implicit default again.
        Poco::FastMutex::ScopedLock lock(s_mutex);
        s_cryptoReady = false;
    }
    // OpenSSL 1.1 and later clean up by themselves; these remain for older ones.
    CONF_modules_unload(1);
#if OPENSSL_VERSION_NUMBER < 0x10100000L
    ENGINE_cleanup();
    EVP_cleanup();
    CRYPTO_cleanup_all_ex_data();
    ERR_remove_thread_state(nullptr);
    ERR_free_strings();
#endif
}

bool SignatureTool::SetKeyLength(Poco::Crypto::RSAKey::KeyLength keyLength,
                                 Poco::Crypto::RSAKey::Exponent exponent)
{
    _keyLength = keyLength;
    _exponent = exponent;
    return true;
}

bool SignatureTool::MakeRandomPassphrase(unsigned long length, std::string* output)
{
    return ReportFailures(*this, "unable to create random passphrase", [&] {
        const unsigned long n = length == 0 ? kMaxPassphrase : length;
        if (n > kMaxPassphrase)
            throw Poco::RangeException(Poco::format("requested passphrase too large (max: %?i)", kMaxPassphrase));
        std::vector<Poco::UInt32> random;
        std::string passphrase;
        try
        {
            random.resize(n);
            passphrase.assign(n, ' ');
        }
        catch (const std::bad_alloc&)
        {
            throw Poco::OutOfMemoryException("failed to allocate random passphrase buffer");
        }
        if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()),
                       static_cast<int>(n * sizeof(Poco::UInt32))) != 1)
            throw Poco::Crypto::CryptoException("unable to read random data", opensslError());
        for (unsigned long i = 0; i < n; ++i)
            passphrase[i] = static_cast<char>(32 + random[i] % 95);
        if (output)
            output->swap(passphrase);
        return true;
    });
}

bool SignatureTool::CreateRSAKeys(const std::string& passphrase, std::ostream* privateKey, std::ostream* publicKey)
{
    return ReportFailures(*this, "exception when creating RSA keys", [&] {
        Processing("creating RSA keys");
        Poco::Crypto::RSAKey key(_keyLength, _exponent);
        key.save(publicKey, privateKey, passphrase);
        Processing("RSA key length (%?i, %s)", static_cast<int>(_keyLength),
                   std::string(_exponent == Poco::Crypto::RSAKey::EXP_LARGE ? "Large" : "Small"));
        checkWritten(publicKey, "failed to write public key");
        checkWritten(privateKey, "failed to write private key");
        Success("created RSA keys");
        return true;
    });
}

bool SignatureTool::CreateRSAKeys(const std::string& passphrase, std::ostream& privateKey, std::ostream& publicKey)
{
    return CreateRSAKeys(passphrase, &privateKey, &publicKey);
}

bool SignatureTool::CreatePrivateRSAKey(const std::string& passphrase, std::ostream& output)
{
    return CreateRSAKeys(passphrase, &output, nullptr);
}

bool SignatureTool::CreatePrivateRSAKey(const std::string& privateKeyPEM, const std::string& passphrase,
                                        Poco::SharedPtr<Poco::Crypto::RSAKey>* output)
{
    try
    {
        std::istringstream in(privateKeyPEM);
        Poco::SharedPtr<Poco::Crypto::RSAKey> key(new Poco::Crypto::RSAKey(readPrivateKey(in, passphrase)));
        if (output)
            *output = key;
        return true;
    }
    catch (...)
    {
    }
    return false;
}

bool SignatureTool::ExportRSAPrivateKey(std::istream& privateKey, const std::string& passphrase,
                                        const std::string& newPassphrase, std::ostream* output)
{
    return ReportFailures(*this, "exception when exporting RSA private", [&] {
        Processing("exporting RSA private key");
        Poco::Crypto::RSAKey key = readPrivateKey(privateKey, passphrase);
        if (output)
        {
            key.save(nullptr, output, newPassphrase);
            checkWritten(output, "failed to write private key");
        }
        Success("exported RSA keys");
        return true;
    });
}

bool SignatureTool::CreatePublicKey(std::istream& certificate, std::ostream* output)
{
    try
    {
        Poco::Crypto::X509Certificate cert(certificate);
        Poco::Crypto::RSAKey key(cert);
        if (output)
        {
            key.save(output, nullptr, "");
            checkWritten(output, "failed to write public key");
        }
        return true;
    }
    catch (...)
    {
    }
    return false;
}

std::string SignatureTool::BignumToString(long value) const
{
    if (value == 0)
        return std::string();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(bignumFrom64(static_cast<Poco::UInt64>(value)), &BN_free);
    if (!bn)
        return std::string();
    char* text = BN_bn2dec(bn.get());
    if (!text)
        return std::string();
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

bool SignatureTool::CreateSelfCertificate(std::istream& privateKey, const std::string& passphrase,
                                          const NameList& subject, const NameList& issuer,
                                          const SettingList& extensions,
                                          const Poco::Timestamp& notBefore, const Poco::Timestamp& notAfter,
                                          long serial, Poco::Net::X509Certificate* issuerCertificate,
                                          std::ostream* pemOutput, const Poco::Crypto::RSAKey* issuerKey)
{
    return ReportFailures(*this, "exception when creating self-signed certificate", [&] {
        Processing("creating self-signed certificate");
        Poco::Crypto::RSAKey key = readPrivateKey(privateKey, passphrase);

        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
        if (!cert)
            throw Poco::Exception("failed to allocate new certificate");
        X509* issuerX509 = cert.get();
        if (issuerCertificate && issuerCertificate->certificate())
            issuerX509 = const_cast<X509*>(issuerCertificate->certificate());

        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, &EVP_PKEY_free);

        const Poco::UInt64 serialValue = serial != 0
                                             ? static_cast<Poco::UInt64>(serial)
                                             : static_cast<Poco::UInt64>(Poco::Timestamp().epochMicroseconds());
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(bignumFrom64(serialValue), &BN_free);
        if (!bn)
            throw Poco::Exception("failed to allocate serial number storage");

        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> when(ASN1_TIME_new(), &ASN1_TIME_free);
        if (!when)
            throw Poco::Exception("failed to allocate new ASN time");

        pkey.reset(toEVP(key));

        std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serialNumber(BN_to_ASN1_INTEGER(bn.get(), nullptr),
                                                                                &ASN1_INTEGER_free);
        if (!serialNumber)
            throw Poco::Exception("failed to allocate new ASN integer");
        X509_set_serialNumber(cert.get(), serialNumber.get());

        // A certificate without both dates, or with a year a certificate
        // cannot hold, would be written but never read back.
        const auto setTime = [&](const Poco::Timestamp& time, int (*set)(X509*, const ASN1_TIME*), const char* what) {
            const Poco::DateTime date(time);
            const std::string text = Poco::DateTimeFormatter::format(time, "%Y%m%d%H%M%SZ");
            if (date.year() < 1950 || date.year() > 9999 || ASN1_TIME_set_string_X509(when.get(), text.c_str()) != 1 ||
                set(cert.get(), when.get()) != 1)
                throw Poco::InvalidArgumentException(Poco::format("unusable certificate %s (%s)", std::string(what),
                                                                  Poco::DateTimeFormatter::format(time, "%Y-%m-%d")));
        };
        setTime(notBefore, X509_set1_notBefore, "start date");
        setTime(notAfter, X509_set1_notAfter, "expiration");

        // Name entries OpenSSL refuses are left out without a report.
        X509_NAME* subjectName = X509_get_subject_name(cert.get());
        for (const auto& entry : subject)
            X509_NAME_add_entry_by_txt(subjectName, entry.first.c_str(), MBSTRING_ASC, entry.second.begin(), -1, -1, 0);
        if (issuerX509 != cert.get())
        {
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerX509));
        }
        else
        {
            X509_NAME* issuerName = X509_get_issuer_name(cert.get());
            for (const auto& entry : issuer)
                X509_NAME_add_entry_by_txt(issuerName, entry.first.c_str(), MBSTRING_ASC, entry.second.begin(), -1, -1, 0);
        }
        ERR_clear_error();

        X509_set_pubkey(cert.get(), pkey.get());

        for (const auto& entry : extensions)
        {
            const int nid = OBJ_txt2nid(entry.first.c_str());
            X509V3_CTX ctx;
            X509V3_set_ctx(&ctx, issuerX509, cert.get(), nullptr, nullptr, 0);
            X509V3_set_ctx_nodb(&ctx);
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, entry.second.begin());
            if (ext)
            {
                X509_add_ext(cert.get(), ext, -1);
                X509_EXTENSION_free(ext);
            }
            else
            {
                ERR_clear_error();
                Warning("unable to create certificate extension (%s)", entry.first);
            }
        }

        X509_set_version(cert.get(), 2);
        // A certificate naming an issuer must verify against it, so the
        // issuer's key signs it.
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuerPkey(nullptr, &EVP_PKEY_free);
        EVP_PKEY* signer = pkey.get();
        if (issuerX509 != cert.get() && X509_check_private_key(issuerX509, pkey.get()) != 1)
        {
            ERR_clear_error();
            if (issuerKey)
                issuerPkey.reset(toEVP(*issuerKey));
            if (!issuerPkey || X509_check_private_key(issuerX509, issuerPkey.get()) != 1)
            {
                ERR_clear_error();
                throw Poco::Exception("private key of the issuing certificate is not available");
            }
            signer = issuerPkey.get();
        }
        if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
            throw Poco::Crypto::CryptoException("failed to sign certificate", opensslError());

        Poco::Crypto::X509Certificate certificate(cert.release());
        if (pemOutput)
        {
            certificate.save(*pemOutput);
            checkWritten(pemOutput, "failed to write certificate");
        }
        Success("created self-signed certificate");
        return true;
    });
}

bool SignatureTool::CreateSSLCertificate(const std::string& pem,
                                         Poco::SharedPtr<Poco::Net::X509Certificate>* output)
{
    if (!output)
        return true;
    try
    {
        std::istringstream in(pem);
        *output = new Poco::Net::X509Certificate(in);
        return true;
    }
    catch (...)
    {
    }
    return false;
}

bool SignatureTool::CompareCertificates(const Poco::Net::X509Certificate& reference,
                                        const Poco::Net::X509Certificate& target)
{
    return ReportFailures(*this, "exception when comparing self-signed certificate", [&] {
        if (!reference.certificate())
            throw Poco::Exception("invalid reference certificate in comparision");
        if (!target.certificate())
            throw Poco::Exception("invalid target certificate in comparision");
        return X509_cmp(reference.certificate(), target.certificate()) == 0;
    });
}

bool SignatureTool::SignMessage(std::istream& privateKey, const std::string& passphrase,
                                const std::string& digest, std::istream& message,
                                std::ostream* signature) const
{
    return ReportFailures(*this, "exception when cryptographically signing message", [&] {
        Processing("cryptographically signing message (%s)", digest);
        Poco::Crypto::RSAKey key = readPrivateKey(privateKey, passphrase);
        Poco::Crypto::RSADigestEngine engine(key, knownDigest(digest));
        feedStream(message, engine);
        // The engine does not check the signing call: a digest that RSA
        // signing does not support would give a buffer of garbage.
        ERR_clear_error();
        const Poco::DigestEngine::Digest& sig = engine.signature();
        if (ERR_peek_error() != 0)
            throw Poco::Crypto::CryptoException("failed to calculate signature", opensslError());
        checkBytes(sig, "failed to calculate signature", "conversion of signature buffer type failed");
        writeBytes(signature, sig, "failed to write cryptographic signature");
        Success("message has been cryptographically signed");
        return true;
    });
}

bool SignatureTool::VerifySignature(std::istream& publicKey, const std::string& digest,
                                    std::istream& message, std::istream& signature) const
{
    return ReportFailures(*this, "exception when verifying cryptographic signature", [&] {
        Processing("verifying cryptographic signature (%s)", digest);
        const Poco::Crypto::RSAKey key = ReadPublicKey(publicKey);
        Poco::Crypto::RSADigestEngine engine(key, knownDigest(digest));
        std::string sigText;
        Poco::StreamCopier::copyToString(signature, sigText, kBlockSize);
        Poco::DigestEngine::Digest sig(sigText.begin(), sigText.end());
        if (sig.size() != sigText.size())
            throw Poco::Exception("unable to create signature storage");
        feedStream(message, engine);
        if (!engine.verify(sig))
            throw Poco::Exception("signature does not match");
        Success("cryptographic signature has been verified");
        return true;
    });
}

bool SignatureTool::HashMessage(const std::string& digest, std::istream& message, std::ostream* output) const
{
    return ReportFailures(*this, "exception when calculating cryptographic hash", [&] {
        Processing("calculating cryptographic hash (%s)", digest);
        Poco::Crypto::DigestEngine engine(knownDigest(digest));
        feedStream(message, engine);
        const Poco::DigestEngine::Digest& hash = engine.digest();
        checkBytes(hash, Poco::format("failed to calculate hash (%s)", digest), "conversion of hash buffer type failed");
        writeBytes(output, hash, "failed to write final hash");
        Success("cryptographic hash calculation for message complete");
        return true;
    });
}

bool SignatureTool::HashMessage(const std::string& digest, const std::string& message, std::string* output) const
{
    std::istringstream in(message);
    std::ostringstream out;
    const bool ok = HashMessage(digest, in, &out);
    if (ok && output)
        *output = out.str();
    return ok;
}
