// RSA keys, random passphrases and serial-number texts of the signature tool.
#include "WsTestSupport.h"

#include <Poco/Crypto/RSAKey.h>

#include <set>

using CmdPackages::StatusUpdate;
using Poco::Crypto::RSAKey;
using namespace wstest;

namespace {

std::string hex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

struct KeyCase
{
    const char* passphrase;
    RSAKey::KeyLength length;
    RSAKey::Exponent exponent;
    const char* lengthUpdate;
    std::vector<unsigned char> publicExponent;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.lengthUpdate << " passphrase '" << c.passphrase << "'";
}

class CreateRSAKeysTest : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(CreateRSAKeysTest, KeysReadBackWithLengthExponentAndPassphrase)
{
    const KeyCase& c = GetParam();
    StatusRecorder status;
    // Made with the usual arguments, then switched as the key action does.
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    ASSERT_TRUE(tool.SetKeyLength(c.length, c.exponent));
    std::ostringstream priv;
    std::ostringstream pub;
    ASSERT_TRUE(tool.CreateRSAKeys(c.passphrase, priv, pub));

    EXPECT_EQ(status.Messages(StatusUpdate::processing),
              (std::vector<std::string>{"creating RSA keys", c.lengthUpdate}));
    EXPECT_EQ(status.Messages(StatusUpdate::success), std::vector<std::string>{"created RSA keys"});
    EXPECT_EQ(status.count(StatusUpdate::failed), 0u);

    const bool encrypted = std::string(c.passphrase).size() > 0;
    EXPECT_EQ(contains(priv.str(), "ENCRYPTED"), encrypted);

    Poco::SharedPtr<RSAKey> key;
    ASSERT_TRUE(tool.CreatePrivateRSAKey(priv.str(), c.passphrase, &key));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size() * 8, static_cast<int>(c.length)); // size() counts bytes
    EXPECT_EQ(key->encryptionExponent(), c.publicExponent);

    std::istringstream pubIn(pub.str());
    RSAKey publicKey(&pubIn, nullptr, "");
    EXPECT_EQ(publicKey.modulus(), key->modulus());

    if (encrypted)
    {
        Poco::SharedPtr<RSAKey> none;
        EXPECT_FALSE(tool.CreatePrivateRSAKey(priv.str(), "wrong", &none));
        EXPECT_FALSE(tool.CreatePrivateRSAKey(priv.str(), "", &none));
        EXPECT_FALSE(none);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeyVariants, CreateRSAKeysTest,
    ::testing::Values(KeyCase{"", RSAKey::KL_2048, RSAKey::EXP_LARGE, "RSA key length (2048, Large)", {0x01, 0x00, 0x01}},
                      KeyCase{"correct horse", RSAKey::KL_2048, RSAKey::EXP_LARGE, "RSA key length (2048, Large)", {0x01, 0x00, 0x01}},
                      KeyCase{"", RSAKey::KL_2048, RSAKey::EXP_SMALL, "RSA key length (2048, Small)", {0x03}},
                      KeyCase{"p@ss w0rd", RSAKey::KL_1024, RSAKey::EXP_SMALL, "RSA key length (1024, Small)", {0x03}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
        const KeyCase& c = info.param;
        return "Length" + std::to_string(static_cast<int>(c.length)) +
               (c.exponent == RSAKey::EXP_SMALL ? "_Small" : "_Large") + (*c.passphrase ? "_Passphrase" : "");
    });

TEST(SignatureToolKeys, NullStreamsGenerateAndReportButWriteNothing)
{
    StatusRecorder status;
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    EXPECT_TRUE(tool.CreateRSAKeys("", nullptr, nullptr));
    EXPECT_EQ(status.Messages(StatusUpdate::processing),
              (std::vector<std::string>{"creating RSA keys", "RSA key length (1024, Large)"}));
    EXPECT_EQ(status.count(StatusUpdate::success), 1u);
}

TEST(SignatureToolKeys, FailedKeyStreamIsNotReportedAsSuccess)
{
    StatusRecorder status;
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    std::ostringstream pub;
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(tool.CreateRSAKeys("", &broken, &pub));
    EXPECT_EQ(status.count(StatusUpdate::success), 0u);
    EXPECT_TRUE(contains(status.failure(), "exception when creating RSA keys"));
}

TEST(SignatureToolKeys, PrivateKeyOnlyFormWritesNoPublicKey)
{
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::ostringstream out;
    ASSERT_TRUE(tool.CreatePrivateRSAKey("pw", out));
    EXPECT_TRUE(contains(out.str(), "PRIVATE KEY"));
    EXPECT_FALSE(contains(out.str(), "PUBLIC KEY"));
    EXPECT_TRUE(tool.CreatePrivateRSAKey(out.str(), "pw", nullptr));
}

TEST(SignatureToolKeys, KeyTextThatIsNoPEMIsRefusedSilently)
{
    StatusRecorder status;
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    Poco::SharedPtr<RSAKey> key;
    EXPECT_FALSE(tool.CreatePrivateRSAKey("not a key", "", &key));
    EXPECT_FALSE(key);
    EXPECT_TRUE(status.updates.empty());
}

TEST(SignatureToolKeys, ExportMovesKeyToNewPassphrase)
{
    const KeyPairPEM keys = makeKeys("old");
    struct
    {
        const char* newPassphrase;
        bool encrypted;
    } cases[] = {{"new", true}, {"", false}};
    for (const auto& c : cases)
    {
        StatusRecorder status;
        SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
        std::istringstream in(keys.privateKey);
        std::ostringstream out;
        ASSERT_TRUE(tool.ExportRSAPrivateKey(in, "old", c.newPassphrase, &out));
        EXPECT_EQ(status.Messages(StatusUpdate::processing), std::vector<std::string>{"exporting RSA private key"});
        EXPECT_EQ(status.Messages(StatusUpdate::success), std::vector<std::string>{"exported RSA keys"});
        EXPECT_EQ(contains(out.str(), "ENCRYPTED"), c.encrypted);
        Poco::SharedPtr<RSAKey> original;
        Poco::SharedPtr<RSAKey> moved;
        ASSERT_TRUE(tool.CreatePrivateRSAKey(keys.privateKey, "old", &original));
        ASSERT_TRUE(tool.CreatePrivateRSAKey(out.str(), c.newPassphrase, &moved));
        EXPECT_EQ(moved->modulus(), original->modulus());
    }
}

TEST(SignatureToolKeys, ExportWithWrongPassphraseFailsAndWritesNothing)
{
    const KeyPairPEM keys = makeKeys("right");
    StatusRecorder status;
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::istringstream in(keys.privateKey);
    std::ostringstream out;
    EXPECT_FALSE(tool.ExportRSAPrivateKey(in, "wrong", "new", &out));
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(contains(status.failure(), "exception when exporting RSA private"));
}

TEST(SignatureToolKeys, OpenSSLProgramReadsTheKeys)
{
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl program not installed";
    TempDir dir;
    const std::string passphrase = "cli check";
    const KeyPairPEM keys = makeKeys(passphrase);
    WriteFile(dir.file("priv.pem"), keys.privateKey);
    WriteFile(dir.file("pub.pem"), keys.publicKey);
    WriteFile(dir.file("pass.txt"), passphrase + "\n");

    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    Poco::SharedPtr<RSAKey> key;
    ASSERT_TRUE(tool.CreatePrivateRSAKey(keys.privateKey, passphrase, &key));
    const std::string modulus = "Modulus=" + hex(key->modulus());

    std::string out;
    EXPECT_EQ(runOpenSSL({"pkey", "-in", dir.file("priv.pem"), "-passin", "file:" + dir.file("pass.txt"), "-noout"}, &out), 0) << out;
    EXPECT_EQ(runOpenSSL({"rsa", "-in", dir.file("priv.pem"), "-passin", "file:" + dir.file("pass.txt"), "-noout", "-modulus"}, &out), 0) << out;
    EXPECT_TRUE(contains(out, modulus)) << out;
    EXPECT_EQ(runOpenSSL({"rsa", "-RSAPublicKey_in", "-in", dir.file("pub.pem"), "-noout", "-modulus"}, &out), 0) << out;
    EXPECT_TRUE(contains(out, modulus)) << out;
}

TEST(SignatureToolPassphrase, LengthsAndPrintableRange)
{
    struct
    {
        unsigned long requested;
        std::size_t expected;
    } cases[] = {{0, 512}, {1, 1}, {128, 128}, {512, 512}};
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    for (const auto& c : cases)
    {
        std::string first;
        std::string second;
        ASSERT_TRUE(tool.MakeRandomPassphrase(c.requested, &first));
        ASSERT_TRUE(tool.MakeRandomPassphrase(c.requested, &second));
        EXPECT_EQ(first.size(), c.expected);
        for (char ch : first)
        {
            EXPECT_GE(static_cast<unsigned char>(ch), 32);
            EXPECT_LE(static_cast<unsigned char>(ch), 126);
        }
        if (c.expected >= 32)
        {
            EXPECT_NE(first, second);
        }
    }
}

TEST(SignatureToolPassphrase, CoversThePrintableRange)
{
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::set<char> seen;
    for (int i = 0; i < 20; ++i)
    {
        std::string text;
        ASSERT_TRUE(tool.MakeRandomPassphrase(512, &text));
        seen.insert(text.begin(), text.end());
    }
    EXPECT_EQ(seen.size(), 95u);
}

TEST(SignatureToolPassphrase, TooLongIsRefusedAndOutputKept)
{
    StatusRecorder status;
    SignatureTool tool(status.event, RSAKey::KL_2048, RSAKey::EXP_LARGE);
    std::string out = "unchanged";
    EXPECT_FALSE(tool.MakeRandomPassphrase(513, &out));
    EXPECT_EQ(out, "unchanged");
    const std::string failure = status.failure();
    EXPECT_TRUE(contains(failure, "unable to create random passphrase")) << failure;
    EXPECT_TRUE(contains(failure, "requested passphrase too large (max: 512)")) << failure;
    EXPECT_TRUE(tool.MakeRandomPassphrase(128, nullptr));
}

TEST(SignatureToolSerial, BignumToStringReadsUnsigned64Bits)
{
    SignatureTool tool(RSAKey::KL_2048, RSAKey::EXP_LARGE);
    struct
    {
        long value;
        const char* text;
    } cases[] = {{0, ""}, {1, "1"}, {-1, "18446744073709551615"}, {1234567890123456789L, "1234567890123456789"},
                 {-9223372036854775807L - 1, "9223372036854775808"}};
    for (const auto& c : cases)
        EXPECT_EQ(tool.BignumToString(c.value), c.text) << c.value;
}

} // namespace
