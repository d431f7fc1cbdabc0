// PKI records: files or inline PEM, passphrase moves, key and certificate objects.
#include "WsTestSupport.h"

#include "agent/webservices/WebServices.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

using CmdPackages::StatusUpdate;
using Poco::Crypto::RSAKey;
using PKIInfo = WebServices::PKIInfo;
using namespace wstest;

namespace {

// Collects what reaches the root logger while it lives.
class LogCapture : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

class PKIInfoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_key = new std::string(makeKeys("pki pass").privateKey);
        TxtSubstitution table = certActionTable();
        WebServices ws;
        std::istringstream key(*s_key);
        std::ostringstream out;
        EXPECT_TRUE(ws.CreateCertificate(key, "pki pass", {{"serial", "3"}}, table, &out));
        s_cert = new std::string(out.str());
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        delete s_cert;
    }

    void SetUp() override
    {
        WriteFile(dir.file("cert.pem"), *s_cert);
        WriteFile(dir.file("key.pem"), *s_key);
        WriteFile(dir.file("ca.pem"), "CA TEXT");
        WriteFile(dir.file("empty.pem"), "");
    }

    TempDir dir;
    StatusRecorder status;
    static std::string* s_key;
    static std::string* s_cert;
};

std::string* PKIInfoTest::s_key = nullptr;
std::string* PKIInfoTest::s_cert = nullptr;

TEST_F(PKIInfoTest, TryToReadFromFileNeverReportsAndLogsNoInput)
{
    Poco::Logger& root = Poco::Logger::root();
    Poco::AutoPtr<LogCapture> capture(new LogCapture);
    Poco::AutoPtr<Poco::Channel> previous(root.getChannel(), true);
    const int level = root.getLevel();
    root.setChannel(capture);
    root.setLevel(Poco::Message::PRIO_DEBUG);

    const struct
    {
        std::string path;
        bool result;
        std::string content;
    } cases[] = {
        {"", false, "unchanged"},
        {dir.file("missing.pem"), false, "unchanged"},
        {*s_key, false, "unchanged"},
        {dir.file("empty.pem"), true, ""},
        {dir.file("ca.pem"), true, "CA TEXT"},
    };
    for (const auto& c : cases)
    {
        std::string out = "unchanged";
        EXPECT_EQ(PKIInfo::TryToReadFromFile(c.path, &out), c.result) << c.path;
        EXPECT_EQ(out, c.content);
    }
    root.setChannel(previous);
    root.setLevel(level);

    // An empty path is a setting nobody gave and key text is no path: no line for either.
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0], "TryToReadFromFile couldn't: Exception: no such file");
    for (const auto& line : capture->lines)
        EXPECT_FALSE(contains(line, "PRIVATE KEY")) << line;

    // The path may be the very text that receives the content.
    std::string inPlace = dir.file("ca.pem");
    EXPECT_TRUE(PKIInfo::TryToReadFromFile(inPlace, &inPlace));
    EXPECT_EQ(inPlace, "CA TEXT");
}

TEST_F(PKIInfoTest, ReadFromFileReportsFailure)
{
    PKIInfo record(status.event);
    std::string out = "unchanged";
    EXPECT_FALSE(record.ReadFromFile("", &out));
    EXPECT_EQ(out, "unchanged");
    const std::string failure = status.failure();
    EXPECT_TRUE(contains(failure, "exception when reading PKI information from file")) << failure;
    EXPECT_TRUE(contains(failure, "unable to read SSL file ()")) << failure;
    status.clear();
    EXPECT_TRUE(record.ReadFromFile(dir.file("ca.pem"), &out));
    EXPECT_EQ(out, "CA TEXT");
    EXPECT_TRUE(status.updates.empty());
}

TEST_F(PKIInfoTest, CreateFromEitherTakesFilesOrText)
{
    const struct
    {
        std::string cert;
        std::string key;
        std::string ca;
        std::string expectCert;
        std::string expectKey;
        std::string expectCA;
    } cases[] = {
        {*s_cert, *s_key, "", *s_cert, *s_key, ""},
        {dir.file("cert.pem"), dir.file("key.pem"), dir.file("ca.pem"), *s_cert, *s_key, "CA TEXT"},
        {dir.file("missing.pem"), dir.file("key.pem"), dir.file("missing-ca.pem"), dir.file("missing.pem"), *s_key,
         dir.file("missing-ca.pem")},
    };
    for (const auto& c : cases)
    {
        PKIInfo record(status.event);
        EXPECT_TRUE(record.CreatePKIInfoFromEither(c.cert, c.key, "pass", c.ca, &record));
        EXPECT_EQ(record.certificate, c.expectCert);
        EXPECT_EQ(record.privateKey, c.expectKey);
        EXPECT_EQ(record.passphrase, "pass");
        EXPECT_EQ(record.ca, c.expectCA);
    }
    EXPECT_TRUE(status.updates.empty());
    PKIInfo checker;
    EXPECT_TRUE(checker.CreatePKIInfoFromEither("a", "b", "c", "d", nullptr));
}

TEST_F(PKIInfoTest, CreateFromPathNeedsEveryFile)
{
    PKIInfo record(status.event);
    PKIInfo out(std::string("old cert"), std::string("old key"), std::string("old pass"), std::string("old ca"));
    EXPECT_FALSE(record.CreatePKIInfoFromPath(dir.file("cert.pem"), dir.file("key.pem"), "p", dir.file("missing.pem"), &out));
    EXPECT_EQ(status.count(StatusUpdate::failed), 2u);
    EXPECT_TRUE(contains(status.Messages(StatusUpdate::failed).back(), "unable to read SSL CA certificate file"));
    EXPECT_EQ(out.certificate, "old cert");
    EXPECT_EQ(out.ca, "old ca");

    status.clear();
    EXPECT_TRUE(record.CreatePKIInfoFromPath(dir.file("cert.pem"), dir.file("key.pem"), "p", "", &out));
    EXPECT_EQ(out.certificate, *s_cert);
    EXPECT_EQ(out.privateKey, *s_key);
    EXPECT_EQ(out.passphrase, "p");
    EXPECT_EQ(out.ca, "");
    EXPECT_TRUE(status.updates.empty());

    EXPECT_TRUE(record.CreatePKIInfoFromData("c", "k", "p", "a", &out));
    EXPECT_EQ(out.certificate + out.privateKey + out.passphrase + out.ca, "ckpa");
}

TEST_F(PKIInfoTest, PathConstructorReadsFiles)
{
    const PKIInfo record(Poco::Path(dir.file("cert.pem")), Poco::Path(dir.file("missing.pem")), "p",
                         Poco::Path(dir.file("ca.pem")));
    EXPECT_EQ(record.certificate, *s_cert);
    EXPECT_EQ(record.privateKey, "");
    EXPECT_EQ(record.passphrase, "p");
    EXPECT_EQ(record.ca, "CA TEXT");
}

TEST_F(PKIInfoTest, UpdatePassphrase)
{
    PKIInfo record(status.event);
    std::string out = "unchanged";
    EXPECT_TRUE(record.UpdatePassphrase("not a key", "same", "same", &out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(record.UpdatePassphrase(*s_key, "wrong", "new", &out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(status.updates.empty());

    ASSERT_TRUE(record.CreatePKIInfoFromData(*s_cert, *s_key, "pki pass", "", &record));
    ASSERT_TRUE(record.UpdatePassphrase("fresh pass"));
    EXPECT_EQ(record.passphrase, "fresh pass");
    EXPECT_NE(record.privateKey, *s_key);
    Poco::SharedPtr<RSAKey> key;
    Poco::SharedPtr<Poco::Net::X509Certificate> cert;
    ASSERT_TRUE(record.CertX509Certificate(&key, &cert)) << status.failure();
    ASSERT_TRUE(key);
    ASSERT_TRUE(cert);
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    Poco::SharedPtr<RSAKey> withOld;
    EXPECT_FALSE(tool.CreatePrivateRSAKey(record.privateKey, "pki pass", &withOld));

    // A failed move leaves key and passphrase as a pair.
    record.passphrase = "not the key's";
    const std::string keyBefore = record.privateKey;
    EXPECT_FALSE(record.UpdatePassphrase("other"));
    EXPECT_EQ(record.privateKey, keyBefore);
    EXPECT_EQ(record.passphrase, "not the key's");
}

TEST_F(PKIInfoTest, CertX509CertificateFailures)
{
    PKIInfo record(status.event);
    const struct
    {
        std::string cert;
        std::string key;
        std::string passphrase;
        const char* failure;
    } cases[] = {
        {*s_cert, *s_key, "pki pass", nullptr},
        {"no certificate", *s_key, "pki pass", "unable to create private SSL certificate using image"},
        {*s_cert, *s_key, "wrong", "unable to create private RSA key using image"},
        {*s_cert, "no key", "", "unable to create private RSA key using image"},
    };
    for (const auto& c : cases)
    {
        status.clear();
        Poco::SharedPtr<RSAKey> key;
        Poco::SharedPtr<Poco::Net::X509Certificate> cert;
        const bool ok = record.CertX509Certificate(c.cert, c.key, c.passphrase, &key, &cert);
        EXPECT_EQ(ok, c.failure == nullptr);
        EXPECT_EQ(!key.isNull(), ok);
        EXPECT_EQ(!cert.isNull(), ok);
        if (c.failure)
        {
            const std::string failure = status.failure();
            EXPECT_TRUE(contains(failure, "exception when creating X509 certificate")) << failure;
            EXPECT_TRUE(contains(failure, c.failure)) << failure;
        }
    }
}

} // namespace
