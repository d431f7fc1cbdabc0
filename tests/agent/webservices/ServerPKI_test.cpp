// PKI material of local servers and clients, the certificate handler, TLS
// contexts and web clients.
#include "LocalServerSupport.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using CmdPackages::StatusUpdate;
using Poco::Net::Context;
using namespace wstest;

namespace {

// True when the certificate verifies against the CA certificates (PEM list).
bool verifiesAgainst(const std::string& caPem, const std::string& certificatePem)
{
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> caBio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())),
                                                    &BIO_free);
    while (X509* ca = PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr))
    {
        X509_STORE_add_cert(store.get(), ca);
        X509_free(ca);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert)
        return false;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    return X509_verify_cert(ctx.get()) == 1;
}

bool opensWith(const std::string& key, const std::string& passphrase)
{
    SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    Poco::SharedPtr<Poco::Crypto::RSAKey> out;
    return tool.CreatePrivateRSAKey(key, passphrase, &out);
}

} // namespace

class ServerPKITest : public LocalServerFixture
{
};

TEST_F(ServerPKITest, MaterialFromPropertiesDefaultsOrMadeAnew)
{
    const KeyPairPEM own = makeKeys("own pass");
    std::string ownCert;
    {
        TxtSubstitution t = certActionTable();
        std::istringstream in(own.privateKey);
        std::ostringstream out;
        ASSERT_TRUE(ws.CreateCertificate(in, "own pass", Props{}, t, &out));
        ownCert = out.str();
    }
    WriteFile(dir.file("own-cert.pem"), ownCert);
    WriteFile(dir.file("own-key.pem"), own.privateKey);
    const std::string caText = ReadFile(caPath);
    TxtSubstitution bare = certActionTable();

    const struct
    {
        const char* name;
        Props props;
        std::string defaultCA;
        TxtSubstitution* table;
        const char* failure;       // "" for success
        const char* certificate;   // "own", "issued" (verifies against the record's CA)
    } cases[] = {
        {"own files", {{"ssl-cert", dir.file("own-cert.pem")}, {"ssl-key", dir.file("own-key.pem")},
                       {"ssl-passphrase", "own pass"}}, caPath, &table, "", "own"},
        {"nothing anywhere", {}, "", &bare, "", "issued"},
        {"the servers' CA", {}, caPath, &table, "", "issued"},
        {"own key, servers' CA", {{"ssl-key", dir.file("own-key.pem")}, {"ssl-passphrase", "own pass"}}, caPath,
         &table, "", "issued"},
        {"a CA whose key is unknown", {}, caPath, &bare, "private key of the issuing certificate is not available", ""},
        {"certificate without key", {{"ssl-cert", dir.file("own-cert.pem")}}, caPath, &table,
         "no private key provided for certificate", ""},
        {"wrong passphrase", {{"ssl-cert", dir.file("own-cert.pem")}, {"ssl-key", dir.file("own-key.pem")},
                              {"ssl-passphrase", "wrong"}}, caPath, &table,
         "unable to update the passphrase for the private key", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        status.clear();
        WebServices::PKIInfo record;
        record.ca = "untouched";
        const bool ok = ws.CreatePKIInfo(tool, "127.0.0.1", "", "", c.defaultCA, kPassphrase, *c.table, c.props,
                                         certificates, &record);
        ASSERT_EQ(ok, std::string(c.failure).empty()) << status.failure();
        if (!ok)
        {
            // The operation's own report comes last, after those of what it called.
            const auto failed = status.Messages(StatusUpdate::failed);
            EXPECT_TRUE(contains(failed.back(), "exception when creating PKI information")) << failed.back();
            bool named = false;
            for (const auto& message : failed)
                named = named || contains(message, c.failure);
            EXPECT_TRUE(named) << c.failure;
            EXPECT_EQ(record.ca, "untouched");
            continue;
        }
        EXPECT_EQ(record.passphrase, kPassphrase);
        EXPECT_TRUE(opensWith(record.privateKey, kPassphrase));
        EXPECT_TRUE(contains(record.ca, "BEGIN CERTIFICATE"));
        if (c.defaultCA == caPath)
        {
            EXPECT_EQ(record.ca, caText);
        }
        if (std::string(c.certificate) == "own")
        {
            EXPECT_EQ(record.certificate, ownCert);
        }
        else
        {
            EXPECT_TRUE(verifiesAgainst(record.ca, record.certificate));
        }
    }
    // Everything set for certificate making stayed in private copies.
    std::string issuer;
    table.ExpandString("{cert-issuer}", "def", &issuer);
    EXPECT_EQ(issuer, "");
}

TEST_F(ServerPKITest, CertificateHandlerPublishesItsMaterial)
{
    // Fixture: a new key behind the run passphrase, one CA certificate.
    const std::string key = entry("{localws-privatekey}");
    EXPECT_TRUE(opensWith(key, kPassphrase));
    EXPECT_FALSE(opensWith(key, ""));
    EXPECT_TRUE(opensWith(entry("{localws-plain-privatekey}"), ""));
    EXPECT_EQ(entry("{localws-passphrase}"), kPassphrase);
    std::string certificate, ca;
    EXPECT_TRUE(handler->Cert(certificate));
    EXPECT_TRUE(handler->CA(ca));
    EXPECT_EQ(certificate, entry("{localws-certificate}"));
    EXPECT_EQ(ca, entry("{localws-ca}"));
    EXPECT_TRUE(verifiesAgainst(ca, ca));

    // A given key is published unchanged; an empty list gives an empty CA list.
    const KeyPairPEM given = makeKeys(kPassphrase);
    TxtSubstitution second = certActionTable();
    Poco::SharedPtr<WebServices::CertificateHandler> other;
    ASSERT_TRUE(ws.CreateCertificateHandler(tool, {}, given.privateKey, kPassphrase, second, &other));
    std::string value;
    second.ExpandString("{localws-privatekey}", "def", &value);
    EXPECT_EQ(value, given.privateKey);
    second.ExpandString("{localws-ca}", "def", &value);
    EXPECT_EQ(value, "");

    // A key the passphrase cannot open changes nothing.
    status.clear();
    Poco::SharedPtr<WebServices::CertificateHandler> failed;
    EXPECT_FALSE(ws.CreateCertificateHandler(tool, certificates, given.privateKey, "wrong", second, &failed));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(contains(status.Messages(StatusUpdate::failed).back(),
                         "unable to create SSL certificate for local webserver"));
    second.ExpandString("{localws-passphrase}", "def", &value);
    EXPECT_EQ(value, kPassphrase);

    // A handler made on nothing accepts no peer and holds empty texts.
    std::istringstream none, noCA;
    WebServices::CertificateHandler empty(true, none, noCA);
    EXPECT_TRUE(empty.Cert(value));
    EXPECT_EQ(value, "");

    std::string answer = "x";
    WebServices::PassphraseHandler passphrase(true, "");
    passphrase.onPrivateKeyRequested(nullptr, answer);
    EXPECT_EQ(answer, "");
}

// The CA file of a run is made in a new folder that only the agent can
// write, both under names nobody can guess: each run gets its own, and the
// removal takes both away.
TEST_F(ServerPKITest, CAFileIsMadeUnderFreshNamesInAPrivateFolder)
{
    std::string ca;
    ASSERT_TRUE(handler->CA(ca));
    const std::string first = handler->WriteCAFile("ca-test");
    const std::string second = handler->WriteCAFile("ca-test");
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadFile(path), ca);
        const std::string folder = Poco::Path(path).parent().toString();
        EXPECT_EQ(0u, folder.find(Poco::Path::temp() + "ca-test-"));
        struct stat info;
        ASSERT_EQ(::lstat(folder.substr(0, folder.size() - 1).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        WebServices::CertificateHandler::RemoveCAFile(path);
        EXPECT_FALSE(Poco::File(folder).exists());
    }
}

TEST_F(ServerPKITest, ContextsAndTheirCALocation)
{
    const struct
    {
        const char* text;
        Context::VerificationMode mode;
    } modes[] = {{"None", Context::VERIFY_NONE},     {"Relaxed", Context::VERIFY_RELAXED},
                 {"Strict", Context::VERIFY_STRICT}, {"", Context::VERIFY_STRICT},
                 {"relaxed", Context::VERIFY_STRICT}, {"NONE", Context::VERIFY_STRICT}};
    for (const auto& m : modes)
        EXPECT_EQ(WebServices::ConvertVerificationMode(m.text), m.mode) << m.text;

    WriteFile(dir.file("empty.pem"), "");
    const struct
    {
        std::string ca;
        bool made;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", true, {}},
        {caPath, true, {}},
        // An empty CA file holds no CA; OpenSSL would refuse it.
        {dir.file("empty.pem"), true, {}},
        {dir.file("missing.pem"), false, {"Certificate Authority does not exist: " + dir.file("missing.pem")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ca);
        status.clear();
        Context::Ptr context;
        EXPECT_EQ(ws.NoCertificates(Context::CLIENT_USE, Context::VERIFY_STRICT, c.ca, &context), c.made);
        EXPECT_EQ(static_cast<bool>(context), c.made);
        EXPECT_EQ(status.Messages(StatusUpdate::warning), c.warnings);
        if (c.made)
            EXPECT_TRUE(context->extendedCertificateVerificationEnabled());
        else
            EXPECT_TRUE(contains(status.failure(), "exception when creating SSL context"));
    }

    const std::string certificate = entry("{localws-certificate}");
    const std::string key = entry("{localws-privatekey}");
    const struct
    {
        WebServices::PKIInfo pki;
        const char* failure;
    } clients[] = {
        {WebServices::PKIInfo(certificate, "", kPassphrase, ""), "no private key provided for certificate"},
        {WebServices::PKIInfo("", key, kPassphrase, ""), "no certificate provided for private key"},
        {WebServices::PKIInfo(certificate, key, "wrong", ""), "unable to create X509 certificate"},
        {WebServices::PKIInfo(certificate, key, kPassphrase, ""), ""},
    };
    for (const auto& c : clients)
    {
        SCOPED_TRACE(c.failure);
        status.clear();
        Context::Ptr context;
        const bool ok = ws.CreateClientContext(c.pki, caPath, Context::VERIFY_RELAXED, &context);
        EXPECT_EQ(ok, std::string(c.failure).empty());
        if (!ok)
        {
            const auto failed = status.Messages(StatusUpdate::failed);
            ASSERT_FALSE(failed.empty());
            EXPECT_TRUE(contains(failed.back(), "exception when creating a http client context"));
            EXPECT_TRUE(contains(failed.back(), c.failure)) << failed.back();
            EXPECT_FALSE(context);
        }
        for (const auto& update : status.updates)
            EXPECT_FALSE(contains(update.message, "PRIVATE KEY")) << update.message;
    }
}

TEST_F(ServerPKITest, WebClients)
{
    WebServices::WebClientList clients;
    const WebServices::PropertyList maps = {{{"service", "Cloud"}, {"ssl-mode", "Relaxed"}},
                                            {{"ssl-cert", entry("{localws-certificate}")}},
                                            {}};
    ASSERT_TRUE(ws.CreateWebClients(maps, certificates, "", "", kPassphrase, caPath, tool, table, &clients));
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(status.Messages(StatusUpdate::warning), std::vector<std::string>{"unable to create all web clients"});
    EXPECT_EQ(clients[0]->SeeService(), "cloud");
    EXPECT_EQ(clients[0]->SeeContextPtr()->verificationMode(), Context::VERIFY_RELAXED);
    EXPECT_EQ(clients[1]->SeeContextPtr()->verificationMode(), Context::VERIFY_STRICT);
    const auto failed = status.Messages(StatusUpdate::failed);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(contains(failed[0], "no private key provided for certificate"));
    EXPECT_TRUE(contains(failed[1], "exception when creating a client context"));

    // The run's mode wins over each client's own.
    table.UpdateSubstitutionTable("{clientsslmode}", "None");
    clients.clear();
    ASSERT_TRUE(ws.CreateWebClients({maps[0]}, certificates, "", "", kPassphrase, caPath, tool, table, &clients));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->SeeContextPtr()->verificationMode(), Context::VERIFY_NONE);

    WebServices::WebClientInfo unset(WebServices::PKIInfo(), "", "https", "", false);
    EXPECT_FALSE(unset.SeeContextPtr());
}
