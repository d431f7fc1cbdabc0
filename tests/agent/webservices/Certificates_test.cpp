// Self-signed certificates and certificate settings lists of the signature tool.
#include "WsTestSupport.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTime.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using CmdPackages::StatusUpdate;
using Poco::Crypto::RSAKey;
using namespace wstest;

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

SignatureTool::NameList names(const Pairs& pairs)
{
    SignatureTool::NameList list;
    for (const auto& p : pairs)
        list.emplace_back(p.first, SignatureTool::SettingBuffer<unsigned char>(p.second));
    return list;
}

SignatureTool::SettingList settings(const Pairs& pairs)
{
    SignatureTool::SettingList list;
    for (const auto& p : pairs)
        list.emplace_back(p.first, SignatureTool::SettingBuffer<char>(p.second));
    return list;
}

template <typename ListT>
Pairs pairsOf(const ListT& list)
{
    Pairs out;
    for (const auto& entry : list)
        out.emplace_back(entry.first, std::string(reinterpret_cast<const char*>(entry.second.begin())));
    return out;
}

Poco::UInt64 serialOf(const Poco::Crypto::X509Certificate& cert)
{
    uint64_t value = 0;
    ASN1_INTEGER_get_uint64(&value, X509_get0_serialNumber(cert.certificate()));
    return value;
}

std::string nameText(const X509_NAME* name)
{
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof(buffer));
    return buffer;
}

std::string extensionText(const Poco::Crypto::X509Certificate& cert, int nid)
{
    const int index = X509_get_ext_by_NID(cert.certificate(), nid, -1);
    if (index < 0)
        return std::string();
    X509_EXTENSION* ext = X509_get_ext(cert.certificate(), index);
    BIO* bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, ext, 0, 0);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

class SelfCertificateTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_key = new std::string(makeKeys("cert pass").privateKey);
        s_otherKey = new std::string(makeKeys("").privateKey);
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        delete s_otherKey;
    }

    // Makes a certificate for the shared key and returns its PEM ("" on failure).
    std::string make(const SignatureTool::NameList& subject, const SignatureTool::NameList& issuer,
                     const SignatureTool::SettingList& exts, long serial,
                     Poco::Net::X509Certificate* issuerCert = nullptr, const std::string* key = nullptr,
                     const std::string& passphrase = "cert pass")
    {
        SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
        std::istringstream keyIn(key ? *key : *s_key);
        std::ostringstream out;
        if (!tool.CreateSelfCertificate(keyIn, passphrase, subject, issuer, exts, start, end, serial, issuerCert, &out))
            return std::string();
        return out.str();
    }

    static Poco::Crypto::X509Certificate read(const std::string& pem)
    {
        std::istringstream in(pem);
        return Poco::Crypto::X509Certificate(in);
    }

    StatusRecorder status;
    Poco::Timestamp start = Poco::DateTime(2030, 1, 2, 3, 4, 5).timestamp();
    Poco::Timestamp end = Poco::DateTime(2031, 6, 7, 8, 9, 10).timestamp();
    static std::string* s_key;
    static std::string* s_otherKey;
};

std::string* SelfCertificateTest::s_key = nullptr;
std::string* SelfCertificateTest::s_otherKey = nullptr;

TEST_F(SelfCertificateTest, FieldsReadBack)
{
    const std::string pem = make(names({{"C", "US"}, {"CN", "host.example"}, {"O", "Org One"}}),
                                 names({{"CN", "Issuer CA"}, {"O", "Issuer Org"}}),
                                 settings({{"basicConstraints", "critical,CA:TRUE"},
                                           {"keyUsage", "digitalSignature,keyCertSign"},
                                           {"subjectKeyIdentifier", "hash"}}),
                                 4242);
    ASSERT_FALSE(pem.empty()) << status.failure();
    EXPECT_EQ(status.Messages(StatusUpdate::processing), std::vector<std::string>{"creating self-signed certificate"});
    EXPECT_EQ(status.Messages(StatusUpdate::success), std::vector<std::string>{"created self-signed certificate"});
    EXPECT_EQ(status.count(StatusUpdate::warning), 0u);

    const auto cert = read(pem);
    EXPECT_EQ(cert.version(), 3);
    EXPECT_EQ(nameText(X509_get_subject_name(cert.certificate())), "/C=US/CN=host.example/O=Org One");
    EXPECT_EQ(nameText(X509_get_issuer_name(cert.certificate())), "/CN=Issuer CA/O=Issuer Org");
    EXPECT_EQ(serialOf(cert), 4242u);
    EXPECT_EQ(Poco::DateTime(cert.validFrom()).timestamp(), start);
    EXPECT_EQ(Poco::DateTime(cert.expiresOn()).timestamp(), end);
    EXPECT_EQ(cert.signatureAlgorithm(), "sha256WithRSAEncryption");
    EXPECT_TRUE(contains(extensionText(cert, NID_basic_constraints), "CA:TRUE"));
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.certificate(),
                                                       X509_get_ext_by_NID(cert.certificate(), NID_basic_constraints, -1))),
              1);
    EXPECT_TRUE(contains(extensionText(cert, NID_key_usage), "Certificate Sign"));
    EXPECT_FALSE(extensionText(cert, NID_subject_key_identifier).empty());

    // The certificate carries the key it was made for.
    Poco::SharedPtr<RSAKey> key;
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    ASSERT_TRUE(tool.CreatePrivateRSAKey(*s_key, "cert pass", &key));
    std::istringstream certIn(pem);
    std::ostringstream publicKey;
    ASSERT_TRUE(tool.CreatePublicKey(certIn, &publicKey));
    std::istringstream pubIn(publicKey.str());
    EXPECT_EQ(RSAKey(&pubIn, nullptr, "").modulus(), key->modulus());
}

TEST_F(SelfCertificateTest, SerialNumberRule)
{
    const Poco::Timestamp before;
    const std::string now = make(names({{"CN", "a"}}), {}, {}, 0);
    const Poco::Timestamp after;
    ASSERT_FALSE(now.empty());
    const Poco::UInt64 timeSerial = serialOf(read(now));
    EXPECT_GE(timeSerial, static_cast<Poco::UInt64>(before.epochMicroseconds()));
    EXPECT_LE(timeSerial, static_cast<Poco::UInt64>(after.epochMicroseconds()));

    EXPECT_EQ(serialOf(read(make(names({{"CN", "a"}}), {}, {}, 1))), 1u);
    EXPECT_EQ(serialOf(read(make(names({{"CN", "a"}}), {}, {}, -1))), 18446744073709551615u);
}

TEST_F(SelfCertificateTest, EmptyIssuerListGivesEmptyIssuerName)
{
    const auto cert = read(make(names({{"CN", "subject only"}}), {}, {}, 7));
    EXPECT_EQ(nameText(X509_get_issuer_name(cert.certificate())), "");
    EXPECT_EQ(nameText(X509_get_subject_name(cert.certificate())), "/CN=subject only");
}

TEST_F(SelfCertificateTest, IssuerCertificateNamesTheIssuer)
{
    const std::string caPem = make(names({{"CN", "The CA"}, {"O", "CA Org"}}), names({{"CN", "The CA"}}),
                                   settings({{"subjectKeyIdentifier", "hash"}}), 1);
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    Poco::SharedPtr<Poco::Net::X509Certificate> ca;
    ASSERT_TRUE(tool.CreateSSLCertificate(caPem, &ca));
    const std::string pem = make(names({{"CN", "server"}}), names({{"CN", "ignored"}}),
                                 settings({{"authorityKeyIdentifier", "keyid"}}), 2, ca.get());
    ASSERT_FALSE(pem.empty()) << status.failure();
    const auto cert = read(pem);
    EXPECT_EQ(nameText(X509_get_issuer_name(cert.certificate())), "/CN=The CA/O=CA Org");
    // The authority key identifier is the issuing certificate's key identifier.
    const std::string caKeyId = Poco::trim(extensionText(read(caPem), NID_subject_key_identifier));
    ASSERT_FALSE(caKeyId.empty());
    EXPECT_TRUE(contains(extensionText(cert, NID_authority_key_identifier), caKeyId));
}

TEST_F(SelfCertificateTest, SubjectKeyIdentifierFollowsTheKey)
{
    const auto exts = settings({{"subjectKeyIdentifier", "hash"}});
    const std::string mine = make(names({{"CN", "a"}}), {}, exts, 1);
    const std::string other = make(names({{"CN", "a"}}), {}, exts, 1, nullptr, s_otherKey, "");
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(other.empty());
    EXPECT_NE(extensionText(read(mine), NID_subject_key_identifier),
              extensionText(read(other), NID_subject_key_identifier));
}

TEST_F(SelfCertificateTest, UnknownExtensionWarnsAndCertificateIsStillMade)
{
    const std::string pem = make(names({{"CN", "a"}}), {}, settings({{"noSuchExtension", "x"}, {"basicConstraints", "CA:FALSE"}}), 3);
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(status.Messages(StatusUpdate::warning),
              std::vector<std::string>{"unable to create certificate extension (noSuchExtension)"});
    EXPECT_TRUE(contains(extensionText(read(pem), NID_basic_constraints), "CA:FALSE"));
}

TEST_F(SelfCertificateTest, NoOutputStillSucceeds)
{
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::istringstream keyIn(*s_key);
    EXPECT_TRUE(tool.CreateSelfCertificate(keyIn, "cert pass", names({{"CN", "a"}}), {}, {}, start, end, 1, nullptr, nullptr));
    EXPECT_EQ(status.Messages(StatusUpdate::success), std::vector<std::string>{"created self-signed certificate"});
}

TEST_F(SelfCertificateTest, WrongPassphraseFailsWithNothingWritten)
{
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::istringstream keyIn(*s_key);
    std::ostringstream out;
    EXPECT_FALSE(tool.CreateSelfCertificate(keyIn, "wrong", names({{"CN", "a"}}), {}, {}, start, end, 1, nullptr, &out));
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(contains(status.failure(), "exception when creating self-signed certificate"));
}

// A certificate whose dates could not be read back is never written.
TEST_F(SelfCertificateTest, DatesNoCertificateCanHoldFailWithNothingWritten)
{
    const Poco::Timestamp yearOne = Poco::DateTime(1, 1, 20).timestamp();
    const Poco::Timestamp year1900 = Poco::DateTime(1900, 1, 1).timestamp();
    const std::pair<Poco::Timestamp, Poco::Timestamp> cases[] = {{yearOne, end}, {start, year1900}};
    for (const auto& c : cases)
    {
        status.clear();
        SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
        std::istringstream keyIn(*s_key);
        std::ostringstream out;
        EXPECT_FALSE(tool.CreateSelfCertificate(keyIn, "cert pass", names({{"CN", "a"}}), {}, {}, c.first, c.second, 1,
                                                nullptr, &out));
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(contains(status.failure(), "unusable certificate")) << status.failure();
    }
}

TEST_F(SelfCertificateTest, ReadingAndComparingCertificates)
{
    const std::string pem = make(names({{"CN", "a"}}), {}, {}, 10);
    const std::string otherSerial = make(names({{"CN", "a"}}), {}, {}, 11);
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    Poco::SharedPtr<Poco::Net::X509Certificate> a;
    Poco::SharedPtr<Poco::Net::X509Certificate> b;
    Poco::SharedPtr<Poco::Net::X509Certificate> c;
    ASSERT_TRUE(tool.CreateSSLCertificate(pem, &a));
    ASSERT_TRUE(tool.CreateSSLCertificate(pem, &b));
    ASSERT_TRUE(tool.CreateSSLCertificate(otherSerial, &c));
    status.clear();
    EXPECT_TRUE(tool.CompareCertificates(*a, *b));
    EXPECT_FALSE(tool.CompareCertificates(*a, *c));
    EXPECT_TRUE(status.updates.empty());

    Poco::SharedPtr<Poco::Net::X509Certificate> none;
    EXPECT_FALSE(tool.CreateSSLCertificate("no certificate", &none));
    EXPECT_FALSE(none);
    EXPECT_TRUE(tool.CreateSSLCertificate("no certificate", nullptr));
    EXPECT_TRUE(status.updates.empty());

    std::istringstream notCert("no certificate");
    std::ostringstream out;
    EXPECT_FALSE(tool.CreatePublicKey(notCert, &out));
    EXPECT_TRUE(status.updates.empty());
}

TEST(CertificateSettings, ParseTable)
{
    struct
    {
        const char* text;
        const char* name;
        bool result;
        Pairs pairs;
    } cases[] = {
        {" CN=a / O=Org One /", "subject", true, {{"CN", "a"}, {"O", "Org One"}}},
        {"/CN=a/O=", "subject", false, {{"CN", "a"}}},
        {"/CN=/O=b", "subject", false, {{"O", "b"}}},
        {"=x", "subject", true, {{"subject", "x"}}},
        {"bare", "exts", true, {{"exts", "bare"}}},
        {"", "subject", true, {}},
        {"///", "subject", true, {}},
        {"/basicConstraints=critical,CA:TRUE/a=b=c", "exts", true, {{"basicConstraints", "critical,CA:TRUE"}, {"a", "b=c"}}},
        {"/K = v", "exts", true, {{"K ", " v"}}},
    };
    const SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        SignatureTool::NameList nameList;
        EXPECT_EQ(tool.ParseCertificateSettings<unsigned char>(c.name, c.text, '/', SignatureTool::AddNameFunctor(&nameList)), c.result);
        EXPECT_EQ(pairsOf(nameList), c.pairs);
        SignatureTool::SettingList settingList;
        EXPECT_EQ(tool.ParseCertificateSettings<char>(c.name, c.text, '/', SignatureTool::AddSettingFunctor(&settingList)), c.result);
        EXPECT_EQ(pairsOf(settingList), c.pairs);
        for (const auto& entry : settingList)
            EXPECT_EQ(entry.second.size(), std::strlen(entry.second.begin()) + 1);
    }
}

TEST(CertificateSettings, JoinTableAndRoundTrip)
{
    struct
    {
        Pairs pairs;
        const char* text;
    } cases[] = {
        {{{"CN", "a"}}, "CN=a"},
        {{{"CN", "a"}, {"O", "b"}}, "/CN=a/O=b"},
        {{}, "/"},
        {{{"subject", "x"}, {"O", "b"}}, "/x/O=b"},
        {{{"subject", "x"}}, "x"},
    };
    const SignatureTool tool(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::string out = "old";
        EXPECT_TRUE(tool.JoinCertificateSettings<char>("subject", settings(c.pairs), '/', &out));
        EXPECT_EQ(out, c.text);
        SignatureTool::SettingList back;
        tool.ParseCertificateSettings<char>("subject", out, '/', SignatureTool::AddSettingFunctor(&back));
        EXPECT_EQ(pairsOf(back), c.pairs);
    }
    SignatureTool::SettingList noStorage;
    noStorage.emplace_back("CN", Poco::Buffer<char>(0));
    std::string out = "kept";
    EXPECT_FALSE(tool.JoinCertificateSettings<char>("subject", noStorage, '/', &out));
    EXPECT_EQ(out, "kept");
}

TEST(CertificateSettings, SortOrderIsUnsignedBytesShorterFirst)
{
    SignatureTool::SettingList list = settings({{"basicConstraints", "1"}, {"CN", "2"}, {"C", "3"}, {"\xC3\xA9", "4"},
                                                {"CN", "5"}, {"authorityKeyIdentifier", "6"}});
    list.sort(SignatureTool::comparepair<SignatureTool::SettingPair>);
    EXPECT_EQ(pairsOf(list), (Pairs{{"C", "3"}, {"CN", "2"}, {"CN", "5"}, {"authorityKeyIdentifier", "6"},
                                    {"basicConstraints", "1"}, {"\xC3\xA9", "4"}}));
}

} // namespace
