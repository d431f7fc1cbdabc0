// Text forms of signatures and digests, digest look-ups and the signature
// round trip of the package processor.
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Delegate.h>
#include <Poco/File.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;

const std::vector<std::string> kFormats = {"Hex", "Base32", "Base64", "Raw"};

class PackageSignatures : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        SignatureTool::Initialize();
        Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
        std::ostringstream pub, pri;
        key.save(&pub, &pri, "");
        s_publicKey = pub.str();
        s_privateKey = pri.str();
    }

    static void TearDownTestSuite() { SignatureTool::Uninitialize(); }

    void SetUp() override { events += Poco::delegate(this, &PackageSignatures::OnStatus); }
    void TearDown() override { events -= Poco::delegate(this, &PackageSignatures::OnStatus); }

    void OnStatus(const void*, StatusUpdate& update) { updates.push_back(update); }

    bool Reported(StatusUpdate::eStatCat category, const std::string& part) const
    {
        for (const auto& u : updates)
            if (u.category == category && u.message.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::string Encode(const std::string& raw, const std::string& format)
    {
        std::string out = "untouched";
        EXPECT_TRUE(processor.EncodeMessage(raw, format, &out)) << format;
        return out;
    }

    std::string Decode(const std::string& text, const std::string& format)
    {
        std::string out = "untouched";
        EXPECT_TRUE(processor.DecodeMessage(text, format, &out)) << format;
        return out;
    }

    std::string Sign(const std::string& message, const std::string& format)
    {
        std::istringstream key(s_privateKey), in(message);
        std::ostringstream out;
        EXPECT_TRUE(processor.SignMessage(tool, key, "", "sha256", format, in, &out)) << format;
        return out.str();
    }

    bool Verify(const std::string& signature, const std::string& message, const std::string& format)
    {
        std::istringstream key(s_publicKey), sig(signature), in(message);
        return processor.VerifySignature(tool, key, "sha256", format, sig, in);
    }

    static std::string s_publicKey;
    static std::string s_privateKey;

    CmdPackages::StatusEventType events;
    std::vector<StatusUpdate> updates;
    SignatureTool tool{events, Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE};
    PackageProcessor processor{PackageProcessor::CloudInterfacePtr(), events};
};

std::string PackageSignatures::s_publicKey;
std::string PackageSignatures::s_privateKey;

// RFC 4648 test vectors and byte values that need care (NUL, high bytes).
struct CodecCase
{
    std::string raw;
    std::string hex;
    std::string base32;
    std::string base64;
};

const CodecCase kCodecCases[] = {
    {"", "", "", ""},
    {"f", "66", "MY", "Zg=="},
    {"fo", "666f", "MZXQ", "Zm8="},
    {"foo", "666f6f", "MZXW6", "Zm9v"},
    {"foob", "666f6f62", "MZXW6YQ", "Zm9vYg=="},
    {"fooba", "666f6f6261", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "666f6f626172", "MZXW6YTBOI", "Zm9vYmFy"},
    {std::string("\x00\xff\xab\x10\n", 5), "00ffab100a", "AD72WEAK", "AP+rEAo="},
    {"\xfb\xff", "fbff", "7P7Q", "+/8="},
};

TEST_F(PackageSignatures, EncodesEveryFormat)
{
    for (const auto& c : kCodecCases)
    {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Encode(c.raw, "Hex"), c.hex);
        EXPECT_EQ(Encode(c.raw, "Base32"), c.base32);
        EXPECT_EQ(Encode(c.raw, "Base64"), c.base64);
        EXPECT_EQ(Encode(c.raw, "Raw"), c.raw);
    }
}

TEST_F(PackageSignatures, DecodesWhatItEncodesAndThePaddedForms)
{
    for (const auto& c : kCodecCases)
    {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Decode(c.hex, "Hex"), c.raw);
        EXPECT_EQ(Decode(c.base32, "Base32"), c.raw);
        std::string padded = c.base32 + std::string((8 - c.base32.size() % 8) % 8, '=');
        EXPECT_EQ(Decode(padded, "Base32"), c.raw);
        EXPECT_EQ(Decode(c.base64, "Base64"), c.raw);
        EXPECT_EQ(Decode(c.raw, "Raw"), c.raw);
    }
}

TEST_F(PackageSignatures, LongInputHasNoLineBreaksAndRoundTrips)
{
    std::string raw;
    for (int i = 0; i < 20000; ++i)
        raw.push_back(static_cast<char>((i * 7919) & 0xff));
    for (const auto& format : kFormats)
    {
        SCOPED_TRACE(format);
        const std::string text = Encode(raw, format);
        if (format != "Raw")
        {
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        }
        if (format == "Base32")
        {
            EXPECT_EQ(text.find('='), std::string::npos);
        }
        if (format == "Base64")
        {
            EXPECT_EQ(text.back(), '=');
        }
        EXPECT_EQ(Decode(text, format), raw);
    }
    EXPECT_EQ(Encode(raw, "Hex").find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(PackageSignatures, DecodingSkipsWhiteSpaceWhereTheFormatAllows)
{
    struct Case
    {
        const char* format;
        std::string text;
        std::string raw;
    };
    const Case cases[] = {
        {"Hex", "4A4b", "JK"},
        {"Hex", "66 6f\t6f\r\n", "foo"},
        {"Base64", "Zm9v\nYmFy\r\n", "foobar"},
        {"Raw", "foo\n", "foo\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text, c.format), c.raw);
    }
}

TEST_F(PackageSignatures, FormatNamesAreCaseSensitive)
{
    for (const std::string format : {"hex", "RAW", "base64", "BASE32", ""})
    {
        SCOPED_TRACE(format);
        updates.clear();
        std::string out = "untouched";
        EXPECT_FALSE(processor.EncodeMessage(std::string("abc"), format, &out));
        EXPECT_TRUE(Reported(StatusUpdate::failed, "unsupported encoding format."));
        EXPECT_FALSE(processor.DecodeMessage(std::string("abc"), format, &out));
        EXPECT_TRUE(Reported(StatusUpdate::failed, "unsupported decoding format."));
        EXPECT_EQ(out, "untouched");
    }
}

TEST_F(PackageSignatures, EncodingNeedsAnOutputDecodingDoesNot)
{
    for (const auto& format : kFormats)
    {
        SCOPED_TRACE(format);
        updates.clear();
        std::istringstream in("abc");
        EXPECT_FALSE(processor.EncodeMessage(in, format, nullptr));
        EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to allocate hash output stream."));
        std::istringstream in2("616263");
        EXPECT_TRUE(processor.DecodeMessage(in2, format, nullptr));
    }
}

TEST_F(PackageSignatures, EncodingReportsAnOutputThatCannotBeWritten)
{
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    std::istringstream in("abc");
    EXPECT_FALSE(processor.EncodeMessage(in, "Hex", &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "exception encoding message"));
}

// Digests of "abc"; md4, ripemd160 and whirlpool come from the legacy provider.
TEST_F(PackageSignatures, DigestLookups)
{
    struct Case
    {
        const char* digest;
        const char* hex;
    };
    const Case cases[] = {
        {"md4", "a448017aaf21d8525fc10ae87aa6729d"},
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"ripemd160", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                   "8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"whirlpool", "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c"
                      "7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.digest);
        std::string hex;
        EXPECT_TRUE(processor.HashMessage(tool, c.digest, "Hex", std::string("abc"), &hex));
        EXPECT_EQ(hex, c.hex);
        for (const auto& format : kFormats)
        {
            std::string text;
            EXPECT_TRUE(processor.HashMessage(tool, c.digest, format, std::string("abc"), &text));
            EXPECT_EQ(Decode(text, format), Decode(c.hex, "Hex")) << format;
        }
    }
}

TEST_F(PackageSignatures, HashOfEmptyInputAndRawLength)
{
    std::string hex, raw;
    EXPECT_TRUE(processor.HashMessage(tool, "sha256", "Hex", std::string(), &hex));
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(processor.HashMessage(tool, "sha256", "Raw", std::string("abc"), &raw));
    EXPECT_EQ(raw.size(), 32u);
}

TEST_F(PackageSignatures, HashFailuresAreReportedTwice)
{
    std::string out = "untouched";
    EXPECT_FALSE(processor.HashMessage(tool, "nosuchdigest", "Hex", std::string("abc"), &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "exception when calculating cryptographic hash"));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to generate hash for target file."));

    updates.clear();
    EXPECT_FALSE(processor.HashMessage(tool, "sha256", "hex", std::string("abc"), &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "exception encoding message"));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to encode hash for target file."));
    EXPECT_EQ(out, "untouched");
}

TEST_F(PackageSignatures, SignaturesVerifyInTheirOwnFormat)
{
    const std::string message = "package payload\n";
    for (const auto& format : kFormats)
    {
        SCOPED_TRACE(format);
        const std::string signature = Sign(message, format);
        EXPECT_TRUE(Verify(signature, message, format));
        if (format == "Raw")
        {
            EXPECT_EQ(signature.size(), 256u);
        }
        updates.clear();
        EXPECT_FALSE(Verify(signature, message + "x", format));
        EXPECT_TRUE(Reported(StatusUpdate::failed, "signature verification failed for target file."));
    }
}

TEST_F(PackageSignatures, TrailingLineBreakAndForeignCharacters)
{
    const std::string message = "abc";
    struct Case
    {
        const char* format;
        std::string suffix;
        bool verifies;
    };
    const Case cases[] = {
        {"Hex", "\n", true},
        {"Base64", "\r\n", true},
        {"Raw", "\n", false},
        {"Hex", "zz", false},
        {"Base64", "!!", false},
        {"Base32", "1", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.format) + " + " + c.suffix);
        const std::string signature = Sign(message, c.format);
        EXPECT_EQ(Verify(signature + c.suffix, message, c.format), c.verifies);
    }
}

TEST_F(PackageSignatures, UnsupportedFormatIsRefusedBeforeVerifying)
{
    const std::string signature = Sign("abc", "Hex");
    updates.clear();
    EXPECT_FALSE(Verify(signature, "abc", "hex"));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unsupported decoding format."));
    EXPECT_FALSE(Reported(StatusUpdate::processing, "verifying cryptographic signature ("));

    updates.clear();
    std::istringstream key(s_privateKey), in("abc");
    std::ostringstream out;
    EXPECT_FALSE(processor.SignMessage(tool, key, "", "sha256", "hex", in, &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to encode cryptographic signature for target file."));
}

TEST_F(PackageSignatures, PathFormsCheckTheirKeyFiles)
{
    std::string out = "untouched";
    EXPECT_FALSE(processor.SignMessage(tool, std::string(), "", "sha256", "Hex", "abc", &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "private key path is empty"));
    EXPECT_FALSE(processor.SignMessage(tool, std::string("/nonexistent/key.pem"), "", "sha256", "Hex", "abc", &out));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to open private key for reading"));
    EXPECT_FALSE(processor.VerifySignature(tool, std::string(), "sha256", "Hex", std::string("00"), std::string("abc")));
    EXPECT_TRUE(Reported(StatusUpdate::failed, "public key path is empty"));
    EXPECT_EQ(out, "untouched");
}

TEST_F(PackageSignatures, ExecutableSignatureIsRawAndCoversTheFile)
{
    kvt_test::TempDir dir;
    const std::string path = dir.write("tool", "abc");
    const std::string raw = Sign("abc", "Raw");
    EXPECT_TRUE(processor.VerifyExecutableSignature(tool, "sha256", s_publicKey, raw, path));
    EXPECT_FALSE(processor.VerifyExecutableSignature(tool, "sha256", s_publicKey, Encode(raw, "Hex"), path));
}

// A file that cannot be read is not an empty file, even for the signature of
// no bytes at all; the failure names it.
TEST_F(PackageSignatures, UnreadableExecutableFailsNamingItsPath)
{
    kvt_test::TempDir dir;
    Poco::File(dir.file("folder")).createDirectories();
    const std::string emptySignature = Sign("", "Raw");
    for (const std::string& path : {dir.file("missing"), dir.file("folder")})
    {
        SCOPED_TRACE(path);
        updates.clear();
        EXPECT_FALSE(processor.VerifyExecutableSignature(tool, "sha256", s_publicKey, emptySignature, path));
        EXPECT_TRUE(Reported(StatusUpdate::failed, path)) << path;
    }
}

// Gives its bytes, then a read error as a failing disk or a directory does.
class FailingBuffer : public std::streambuf
{
protected:
    int_type underflow() override
    {
        if (m_given)
            throw std::ios_base::failure("read error");
        m_given = true;
        setg(m_text, m_text, m_text + 3);
        return traits_type::to_int_type(m_text[0]);
    }

private:
    char m_text[4] = "abc";
    bool m_given = false;
};

TEST_F(PackageSignatures, ReadErrorIsNeverTheEndOfTheMessage)
{
    const std::string signature = Sign("abc", "Hex");
    {
        FailingBuffer buffer;
        std::istream in(&buffer);
        std::ostringstream out;
        EXPECT_FALSE(processor.HashMessage(tool, "sha256", "Hex", in, &out));
        EXPECT_EQ(out.str(), "");
    }
    {
        FailingBuffer buffer;
        std::istream in(&buffer);
        std::istringstream key(s_privateKey);
        std::ostringstream out;
        EXPECT_FALSE(processor.SignMessage(tool, key, "", "sha256", "Hex", in, &out));
        EXPECT_EQ(out.str(), "");
    }
    {
        FailingBuffer buffer;
        std::istream in(&buffer);
        std::istringstream key(s_publicKey), sig(signature);
        EXPECT_FALSE(processor.VerifySignature(tool, key, "sha256", "Hex", sig, in));
    }
    EXPECT_TRUE(Reported(StatusUpdate::failed, "unable to read the message"));
}

} // namespace
