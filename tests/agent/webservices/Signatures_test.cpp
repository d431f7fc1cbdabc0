// RSA signatures and message digests of the signature tool.
#include "WsTestSupport.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

using CmdPackages::StatusUpdate;
using Poco::Crypto::RSAKey;
using namespace wstest;

namespace {

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Whether this machine's OpenSSL can compute the digest at all.
bool digestAvailable(const std::string& name)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
    if (!md)
        return false;
    EVP_MD_free(md);
    return true;
}

// A message of several 8192-byte blocks and an odd tail.
std::string longMessage()
{
    std::string text;
    for (int i = 0; text.size() < 3 * 8192 + 17; ++i)
        text += "line " + std::to_string(i) + " of the message\n";
    return text;
}

class SignatureFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_keys = new KeyPairPEM(makeKeys("sign pass"));
        s_otherKeys = new KeyPairPEM(makeKeys(""));
    }
    static void TearDownTestSuite()
    {
        delete s_keys;
        delete s_otherKeys;
    }

    bool sign(const std::string& message, const std::string& digest, std::string* signature,
              const std::string& passphrase = "sign pass")
    {
        SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
        std::istringstream key(s_keys->privateKey);
        std::istringstream in(message);
        std::ostringstream out;
        const bool ok = tool.SignMessage(key, passphrase, digest, in, &out);
        if (signature)
            *signature = out.str();
        return ok;
    }

    bool verify(const std::string& publicKey, const std::string& message, const std::string& digest,
                const std::string& signature)
    {
        SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
        std::istringstream key(publicKey);
        std::istringstream in(message);
        std::istringstream sig(signature);
        return tool.VerifySignature(key, digest, in, sig);
    }

    StatusRecorder status;
    static KeyPairPEM* s_keys;
    static KeyPairPEM* s_otherKeys;
};

KeyPairPEM* SignatureFixture::s_keys = nullptr;
KeyPairPEM* SignatureFixture::s_otherKeys = nullptr;

TEST_F(SignatureFixture, RoundTripOverDigests)
{
    const char* digests[] = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "ripemd160", "md4", "mdc2"};
    const std::string messages[] = {std::string(), "abc", longMessage()};
    for (const char* digest : digests)
    {
        if (!digestAvailable(digest))
            continue;
        for (const auto& message : messages)
        {
            SCOPED_TRACE(std::string(digest) + " over " + std::to_string(message.size()) + " bytes");
            status.clear();
            std::string signature;
            ASSERT_TRUE(sign(message, digest, &signature)) << status.failure();
            EXPECT_EQ(signature.size(), 256u);
            EXPECT_EQ(status.Messages(StatusUpdate::processing),
                      std::vector<std::string>{"cryptographically signing message (" + std::string(digest) + ")"});
            EXPECT_EQ(status.Messages(StatusUpdate::success),
                      std::vector<std::string>{"message has been cryptographically signed"});
            status.clear();
            EXPECT_TRUE(verify(s_keys->publicKey, message, digest, signature)) << status.failure();
            EXPECT_EQ(status.Messages(StatusUpdate::success),
                      std::vector<std::string>{"cryptographic signature has been verified"});
        }
    }
}

TEST_F(SignatureFixture, AltersAreRefused)
{
    const std::string message = longMessage();
    std::string signature;
    ASSERT_TRUE(sign(message, "sha256", &signature));

    std::string flippedMessage = message;
    flippedMessage[8200] ^= 0x01;
    std::string flippedSignature = signature;
    flippedSignature[10] ^= 0x80;
    std::string sha512Signature;
    ASSERT_TRUE(sign(message, "sha512", &sha512Signature));

    struct
    {
        const char* what;
        std::string publicKey;
        std::string message;
        std::string digest;
        std::string signature;
    } cases[] = {
        {"changed message", s_keys->publicKey, flippedMessage, "sha256", signature},
        {"changed signature", s_keys->publicKey, message, "sha256", flippedSignature},
        {"cut signature", s_keys->publicKey, message, "sha256", signature.substr(0, 255)},
        {"longer signature", s_keys->publicKey, message, "sha256", signature + "x"},
        {"other key", s_otherKeys->publicKey, message, "sha256", signature},
        {"other digest", s_keys->publicKey, message, "sha256", sha512Signature},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        status.clear();
        EXPECT_FALSE(verify(c.publicKey, c.message, c.digest, c.signature));
        const std::string failure = status.failure();
        EXPECT_TRUE(contains(failure, "exception when verifying cryptographic signature")) << failure;
        EXPECT_TRUE(contains(failure, "signature does not match")) << failure;
    }
    // The right key after another one is the right key again, not the last one read.
    status.clear();
    EXPECT_FALSE(verify(s_otherKeys->publicKey, "abc", "sha256", std::string(256, 'x')));
    EXPECT_TRUE(verify(s_keys->publicKey, message, "sha256", signature)) << status.failure();
}

TEST_F(SignatureFixture, DigestWithoutSignatureEncodingFailsInsteadOfSigningGarbage)
{
    // RSA signatures need a DigestInfo encoding OpenSSL does not have for whirlpool.
    if (!digestAvailable("whirlpool"))
        GTEST_SKIP() << "no whirlpool digest";
    std::string signature;
    EXPECT_FALSE(sign("abc", "whirlpool", &signature));
    EXPECT_TRUE(signature.empty());
    EXPECT_TRUE(contains(status.failure(), "failed to calculate signature")) << status.failure();
}

TEST_F(SignatureFixture, KeyProblemsFail)
{
    std::string signature;
    EXPECT_FALSE(sign("abc", "sha256", &signature, "wrong pass"));
    EXPECT_TRUE(contains(status.failure(), "exception when cryptographically signing message"));
    EXPECT_TRUE(signature.empty());

    ASSERT_TRUE(sign("abc", "sha256", &signature));
    status.clear();
    // A private key where the public key belongs.
    EXPECT_FALSE(verify(s_keys->privateKey, "abc", "sha256", signature));
    EXPECT_TRUE(contains(status.failure(), "exception when verifying cryptographic signature"));
}

TEST_F(SignatureFixture, UnknownDigestFailsEachOperationAfterItsProgress)
{
    std::string signature;
    EXPECT_FALSE(sign("abc", "nosuchdigest", &signature));
    EXPECT_EQ(status.count(StatusUpdate::processing), 1u);
    EXPECT_TRUE(contains(status.failure(), "exception when cryptographically signing message"));

    status.clear();
    EXPECT_FALSE(verify(s_keys->publicKey, "abc", "nosuchdigest", std::string(256, 'x')));
    EXPECT_EQ(status.count(StatusUpdate::processing), 1u);
    EXPECT_TRUE(contains(status.failure(), "exception when verifying cryptographic signature"));

    status.clear();
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    std::string hash = "kept";
    EXPECT_FALSE(tool.HashMessage("nosuchdigest", std::string("abc"), &hash));
    EXPECT_EQ(hash, "kept");
    EXPECT_EQ(status.count(StatusUpdate::processing), 1u);
    EXPECT_TRUE(contains(status.failure(), "exception when calculating cryptographic hash"));
}

TEST_F(SignatureFixture, NoOutputStillSignsAndBadOutputFails)
{
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    std::istringstream key(s_keys->privateKey);
    std::istringstream in("abc");
    EXPECT_TRUE(tool.SignMessage(key, "sign pass", "sha256", in, nullptr));
    EXPECT_EQ(status.count(StatusUpdate::success), 1u);

    status.clear();
    std::istringstream key2(s_keys->privateKey);
    std::istringstream in2("abc");
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(tool.SignMessage(key2, "sign pass", "sha256", in2, &broken));
    EXPECT_TRUE(contains(status.failure(), "failed to write cryptographic signature"));

    status.clear();
    std::istringstream in3("abc");
    EXPECT_FALSE(tool.HashMessage("sha256", in3, &broken));
    EXPECT_TRUE(contains(status.failure(), "failed to write final hash"));
}

TEST_F(SignatureFixture, SignaturesInteroperateWithOpenSSLProgram)
{
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl program not installed";
    TempDir dir;
    const std::string message = longMessage();
    WriteFile(dir.file("message.txt"), message);
    WriteFile(dir.file("key.pem"), s_otherKeys->privateKey);
    std::string out;
    ASSERT_EQ(runOpenSSL({"rsa", "-in", dir.file("key.pem"), "-pubout", "-out", dir.file("spki.pem")}, &out), 0) << out;
    ASSERT_EQ(runOpenSSL({"dgst", "-sha256", "-sign", dir.file("key.pem"), "-out", dir.file("theirs.sig"), dir.file("message.txt")}, &out), 0) << out;

    // Theirs verifies here, with the key in either PEM form.
    EXPECT_TRUE(verify(ReadFile(dir.file("spki.pem")), message, "sha256", ReadFile(dir.file("theirs.sig")))) << status.failure();
    EXPECT_TRUE(verify(s_otherKeys->publicKey, message, "sha256", ReadFile(dir.file("theirs.sig")))) << status.failure();

    // Ours verifies there.
    SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
    std::istringstream key(s_otherKeys->privateKey);
    std::istringstream in(message);
    std::ostringstream ours;
    ASSERT_TRUE(tool.SignMessage(key, "", "sha256", in, &ours));
    WriteFile(dir.file("ours.sig"), ours.str());
    EXPECT_EQ(runOpenSSL({"dgst", "-sha256", "-verify", dir.file("spki.pem"), "-signature", dir.file("ours.sig"), dir.file("message.txt")}, &out), 0) << out;
    EXPECT_TRUE(contains(out, "Verified OK")) << out;
}

TEST(SignatureToolHash, KnownVectors)
{
    struct
    {
        const char* digest;
        std::string message;
        const char* expected;
    } cases[] = {
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha384", "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"ripemd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"whirlpool", "abc", "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5"},
        {"mdc2", "Now is the time for all ", "42e50cd224baceba760bdd2bd409281a"},
    };
    for (const auto& c : cases)
    {
        if (!digestAvailable(c.digest))
            continue;
        SCOPED_TRACE(c.digest);
        StatusRecorder status;
        SignatureTool tool(status.event, RSAKey::KL_1024, RSAKey::EXP_LARGE);
        std::string hash;
        ASSERT_TRUE(tool.HashMessage(c.digest, c.message, &hash)) << status.failure();
        EXPECT_EQ(hex(hash), c.expected);
        EXPECT_EQ(status.Messages(StatusUpdate::processing),
                  std::vector<std::string>{"calculating cryptographic hash (" + std::string(c.digest) + ")"});
        EXPECT_EQ(status.Messages(StatusUpdate::success),
                  std::vector<std::string>{"cryptographic hash calculation for message complete"});
    }
}

TEST(SignatureToolHash, LegacyDigestsAvailableAfterInitialize)
{
    // The help offers these; the legacy provider supplies them where installed.
    const char* modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    if (!modules || !Poco::File(Poco::Path(modules, "legacy.so")).exists())
        GTEST_SKIP() << "no legacy provider on this machine";
    // mdc2 is left out of some OpenSSL builds altogether.
    for (const char* digest : {"md4", "ripemd160", "whirlpool"})
        EXPECT_TRUE(digestAvailable(digest)) << digest;
}

TEST(SignatureToolHash, FileStreamGivesSameDigestAsItsContent)
{
    TempDir dir;
    const std::string content = longMessage();
    WriteFile(dir.file("message.bin"), content);
    SignatureTool tool(RSAKey::KL_1024, RSAKey::EXP_LARGE);
    Poco::FileInputStream file(dir.file("message.bin"), std::ios::in | std::ios::binary);
    std::ostringstream fromFile;
    ASSERT_TRUE(tool.HashMessage("sha256", file, &fromFile));
    std::string fromText;
    ASSERT_TRUE(tool.HashMessage("sha256", content, &fromText));
    EXPECT_EQ(fromFile.str(), fromText);
    EXPECT_EQ(fromText.size(), 32u);
    std::istringstream in(content);
    EXPECT_TRUE(tool.HashMessage("sha256", in, nullptr));
}

} // namespace
