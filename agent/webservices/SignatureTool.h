// The agent's cryptographic tool: RSA keys and passphrases, self-signed
// X.509 certificates, RSA signatures and message digests. It holds no private
// keys between calls (only the public key of the last signature check stays
// parsed); inputs come as streams or texts, results go to the caller's
// streams, texts or shared pointers. Every failure is reported on the status
// event and ends in a false result; nothing is thrown to the caller.
#ifndef KVT_AGENT_WEBSERVICES_SIGNATURETOOL_H
#define KVT_AGENT_WEBSERVICES_SIGNATURETOOL_H

#include "common/StatusUpdate.h"

#include <Poco/BasicEvent.h>
#include <Poco/Buffer.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Mutex.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/SharedPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <cstring>
#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <utility>

class SignatureTool : public CmdPackages::StatusUpdater
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;

    // Settings lists: key and a value buffer holding the value's bytes and a
    // final NUL. Names (subject, issuer) use unsigned char, extensions char.
    typedef std::pair<std::string, Poco::Buffer<unsigned char>> NamePair;
    typedef std::list<NamePair> NameList;
    typedef std::pair<std::string, Poco::Buffer<char>> SettingPair;
    typedef std::list<SettingPair> SettingList;

    // Appends a copy of each key and value buffer it is handed to one list.
    template <typename ListT, typename BufT>
    class AddCollectionFunctor
    {
    public:
        explicit AddCollectionFunctor(ListT* list): _list(list) {}

        void operator()(const std::string& key, const BufT& value) const
        {
            if (_list)
                _list->emplace_back(key, BufT(value));
        }

    private:
        ListT* _list;
    };

    typedef AddCollectionFunctor<NameList, Poco::Buffer<unsigned char>> AddNameFunctor;
    typedef AddCollectionFunctor<SettingList, Poco::Buffer<char>> AddSettingFunctor;

    SignatureTool(StatusEventType& statusEvent,
                  Poco::Crypto::RSAKey::KeyLength keyLength,
                  Poco::Crypto::RSAKey::Exponent exponent);
    // Reports on an event of its own that nobody listens to.
    SignatureTool(Poco::Crypto::RSAKey::KeyLength keyLength,
                  Poco::Crypto::RSAKey::Exponent exponent);
    virtual ~SignatureTool();

    // Process-wide OpenSSL set-up and clean-up, once per run.
    static void Initialize();
    static void Uninitialize();

    // Stored for the key creations that follow; always true.
    bool SetKeyLength(Poco::Crypto::RSAKey::KeyLength keyLength,
                      Poco::Crypto::RSAKey::Exponent exponent);

    // Keys and passphrases.
    // Printable ASCII (32..126); 0 means 512; more than 512 is refused.
    bool MakeRandomPassphrase(unsigned long length, std::string* output);
    // Private key PEM (encrypted when the passphrase is not empty) and public
    // key PEM, each to its stream when given.
    bool CreateRSAKeys(const std::string& passphrase, std::ostream* privateKey, std::ostream* publicKey);
    bool CreateRSAKeys(const std::string& passphrase, std::ostream& privateKey, std::ostream& publicKey);
    bool CreatePrivateRSAKey(const std::string& passphrase, std::ostream& output);
    // Reads a private key from PEM text; reports nothing.
    bool CreatePrivateRSAKey(const std::string& privateKeyPEM, const std::string& passphrase,
                             Poco::SharedPtr<Poco::Crypto::RSAKey>* output);
    bool ExportRSAPrivateKey(std::istream& privateKey, const std::string& passphrase,
                             const std::string& newPassphrase, std::ostream* output);
    // The certificate's public key as PEM; reports nothing.
    bool CreatePublicKey(std::istream& certificate, std::ostream* output);
    // Unsigned 64-bit decimal text of the value; empty for 0.
    std::string BignumToString(long value) const;

    // Certificates.
    bool CreateSelfCertificate(std::istream& privateKey, const std::string& passphrase,
                               const NameList& subject, const NameList& issuer,
                               const SettingList& extensions,
                               const Poco::Timestamp& notBefore, const Poco::Timestamp& notAfter,
                               long serial, Poco::Net::X509Certificate* issuerCertificate,
                               std::ostream* pemOutput, const Poco::Crypto::RSAKey* issuerKey = nullptr);
    // True without reading when no output is given; reports nothing.
    bool CreateSSLCertificate(const std::string& pem,
                              Poco::SharedPtr<Poco::Net::X509Certificate>* output);
    bool CompareCertificates(const Poco::Net::X509Certificate& reference,
                             const Poco::Net::X509Certificate& target);

    // Splits "key=value" entries at the separator and hands each (key, value
    // buffer) to the adder. An entry starting with '=' or holding no '=' is a
    // value under the given name. False when an entry had an empty value.
    template <typename CharT, typename Adder>
    bool ParseCertificateSettings(const std::string& name, const std::string& text,
                                  char separator, Adder adder) const;

    // Writes a list back as a settings text; an entry whose key is the given
    // name is written as its bare value.
    template <typename CharT, typename ListT>
    bool JoinCertificateSettings(const std::string& name, const ListT& list,
                                 char separator, std::string* output) const;

    // A value buffer: the text's bytes and a final NUL.
    template <typename CharT>
    static Poco::Buffer<CharT> SettingBuffer(const std::string& text)
    {
        return Poco::Buffer<CharT>(reinterpret_cast<const CharT*>(text.c_str()), text.size() + 1);
    }

    // Key order in unsigned bytes, shorter first on a common prefix.
    template <typename PairT>
    static bool comparepair(const PairT& first, const PairT& second)
    {
        const std::string& a = first.first;
        const std::string& b = second.first;
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
        if (c != 0)
            return c < 0;
        return a.size() < b.size();
    }

    // Signatures and digests; raw bytes in and out.
    bool SignMessage(std::istream& privateKey, const std::string& passphrase,
                     const std::string& digest, std::istream& message,
                     std::ostream* signature) const;
    bool VerifySignature(std::istream& publicKey, const std::string& digest,
                         std::istream& message, std::istream& signature) const;
    bool HashMessage(const std::string& digest, std::istream& message, std::ostream* output) const;
    bool HashMessage(const std::string& digest, const std::string& message, std::string* output) const;

protected:
    Poco::Crypto::RSAKey::KeyLength _keyLength;
    Poco::Crypto::RSAKey::Exponent _exponent;

private:
    void markCryptoReady();

    static Poco::FastMutex s_mutex;
    static bool s_cryptoReady;
};

template <typename CharT, typename Adder>
bool SignatureTool::ParseCertificateSettings(const std::string& name, const std::string& text,
                                             char separator, Adder adder) const
{
    Poco::StringTokenizer entries(text, std::string(1, separator),
                                  Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    bool all = true;
    for (const auto& entry : entries)
    {
        std::string key;
        std::string value;
        const std::string::size_type eq = entry.find('=');
        if (eq == std::string::npos)
        {
            value = entry;
        }
        else
        {
            key = entry.substr(0, eq);
            value = entry.substr(eq + 1);
        }
        if (key.empty())
            key = name;
        if (value.empty())
        {
            all = false;
            continue;
        }
        adder(key, SettingBuffer<CharT>(value));
    }
    return all;
}

template <typename CharT, typename ListT>
bool SignatureTool::JoinCertificateSettings(const std::string& name, const ListT& list,
                                            char separator, std::string* output) const
{
    std::string joined;
    std::size_t count = 0;
    for (const auto& entry : list)
    {
        if (entry.second.begin() == nullptr || entry.second.size() == 0)
            return false;
        const std::string value(reinterpret_cast<const char*>(entry.second.begin()),
                                ::strnlen(reinterpret_cast<const char*>(entry.second.begin()),
                                          entry.second.size()));
        const std::string part = entry.first == name ? value : entry.first + "=" + value;
        if (count == 0 && list.size() == 1)
            joined = part;
        else
            joined += separator + part;
        ++count;
    }
    if (count == 0)
        joined = std::string(1, separator);
    if (output)
        *output = joined;
    return true;
}

#endif
