// The key, certificate, signature and hash actions of the real Kadrill binary,
// checked against the openssl command line.
#include "tests/support/RunProcess.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <Poco/DateTimeParser.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using kvt_test::ReadFile;
using kvt_test::RunOptions;
using kvt_test::RunProcess;
using kvt_test::RunResult;
using kvt_test::WriteFile;

const std::vector<std::string> kFormats = {"Hex", "Base32", "Base64", "Raw"};

// Independent encoders, to compare with OpenSSL's raw bytes.
std::string ToHex(const std::string& raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw)
    {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string ToBase32(const std::string& raw)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : raw)
    {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5)
        {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

std::string ToBase64(const std::string& raw)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3)
    {
        unsigned n = static_cast<unsigned char>(raw[i]) << 16;
        if (i + 1 < raw.size())
            n |= static_cast<unsigned char>(raw[i + 1]) << 8;
        if (i + 2 < raw.size())
            n |= static_cast<unsigned char>(raw[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < raw.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < raw.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

std::string Encode(const std::string& raw, const std::string& format)
{
    if (format == "Hex")
        return ToHex(raw);
    if (format == "Base32")
        return ToBase32(raw);
    if (format == "Base64")
        return ToBase64(raw);
    return raw;
}

// Bytes that trip text handling: NUL, high bytes, line breaks, braces.
std::string SampleData(std::size_t size, unsigned seed)
{
    std::string data;
    for (std::size_t i = 0; i < size; ++i)
        data.push_back(static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xff));
    data += "{signature}\r\n";
    return data;
}

RunResult OpenSSL(const std::vector<std::string>& args, const std::string& input = std::string())
{
    return RunProcess("openssl", args, input);
}

// Each test runs Kadrill through a link in its own directory, where the
// program also finds its configuration file.
class KadrillCrypto : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_keys = MakeDirectory("kadrill-crypto-keys");
        for (const auto& key : {std::make_pair("plain.pem", ""), std::make_pair("secret.pem", "pw-1 2")})
        {
            std::vector<std::string> args = {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                             "-out", s_keys + key.first};
            if (*key.second)
                args.insert(args.end(), {"-aes256", "-pass", std::string("pass:") + key.second});
            ASSERT_EQ(OpenSSL(args).exitCode, 0);
        }
    }

    static void TearDownTestSuite() { Poco::File(s_keys).remove(true); }

    static std::string MakeDirectory(const std::string& prefix)
    {
        Poco::Path path(Poco::Path::temp());
        path.pushDirectory(prefix + "-" + Poco::Path(Poco::TemporaryFile::tempName()).getFileName());
        Poco::File(path).createDirectories();
        return path.toString();
    }

    void SetUp() override
    {
        dir = MakeDirectory("kadrill-crypto");
        ASSERT_EQ(::symlink(KADRILL_BIN, Path("Kadrill").c_str()), 0);
    }

    void TearDown() override { Poco::File(dir).remove(true); }

    std::string Path(const std::string& name) const { return dir + name; }

    static std::string Key(bool encrypted) { return s_keys + (encrypted ? "secret.pem" : "plain.pem"); }
    static std::string KeyPassphrase(bool encrypted) { return encrypted ? "pw-1 2" : ""; }

    RunResult Kadrill(const std::vector<std::string>& args, const std::string& input = std::string()) const
    {
        RunOptions options;
        options.input = input;
        options.workingDir = dir;
        return RunProcess(Path("Kadrill"), args, options);
    }

    // Settings that the command line cannot carry (values its validators refuse, lists).
    void Configure(const std::string& elements) const
    {
        WriteFile(Path("Kadrill.xml"), "<config>" + elements + "</config>");
    }

    std::set<std::string> Entries() const
    {
        std::vector<std::string> names;
        Poco::File(dir).list(names);
        return std::set<std::string>(names.begin(), names.end());
    }

    // The public key of a private key, as openssl writes it.
    std::string PublicKeyOf(const std::string& keyPath, const std::string& passphrase) const
    {
        const RunResult r = OpenSSL({"pkey", "-in", keyPath, "-passin", "pass:" + passphrase, "-pubout"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    std::string OpenSSLSignature(const std::string& file, const std::string& digest, bool encrypted) const
    {
        const RunResult r = OpenSSL({"dgst", "-" + digest, "-sign", Key(encrypted), "-passin",
                                     "pass:" + KeyPassphrase(encrypted), "-out", Path("openssl.sig"), file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return ReadFile(Path("openssl.sig"));
    }

    static std::string s_keys;
    std::string dir;
};

std::string KadrillCrypto::s_keys;

TEST_F(KadrillCrypto, CreateKeysWritesKeysThatOpenSSLReads)
{
    struct Case
    {
        std::string passphrase;
        std::string exponent;
        std::string exponentText;
    };
    const Case cases[] = {
        {"", "Large", "Exponent: 65537"},
        {"s3cret pass", "Large", "Exponent: 65537"},
        {"", "Small", "Exponent: 3 "},
        {"other", "Small", "Exponent: 3 "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.exponent + " '" + c.passphrase + "'");
        const std::string pri = Path("pri.pem"), pub = Path("pub.pem");
        std::vector<std::string> args = {"--CreateKeys", "--RSAPriKey=" + pri, "--RSAPubKey=" + pub,
                                         "--RSAExponent=" + c.exponent};
        if (!c.passphrase.empty())
            args.push_back("--Passphrase=" + c.passphrase);
        const RunResult r = Kadrill(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_NE(r.err.find("complete: RSA keys have been created"), std::string::npos) << r.err;

        // The private key opens with its passphrase only, and holds the public key written beside it.
        EXPECT_EQ(PublicKeyOf(pri, c.passphrase), OpenSSL({"pkey", "-pubin", "-in", pub, "-pubout"}).out);
        EXPECT_EQ(ReadFile(pri).find("ENCRYPTED") != std::string::npos, !c.passphrase.empty());
        if (!c.passphrase.empty())
        {
            EXPECT_NE(OpenSSL({"pkey", "-in", pri, "-passin", "pass:wrong", "-noout"}).exitCode, 0);
        }
        const RunResult text = OpenSSL({"pkey", "-pubin", "-in", pub, "-noout", "-text"});
        EXPECT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("Public-Key: (2048 bit)"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.exponentText), std::string::npos) << text.out;

        struct stat info{};
        ASSERT_EQ(::stat(pri.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(Entries(), (std::set<std::string>{"Kadrill", "pri.pem", "pub.pem"}));
    }
}

TEST_F(KadrillCrypto, CreateKeysFailureLeavesExistingKeysIntact)
{
    struct Case
    {
        std::string name;
        std::string keyLength;
        std::string exponent;
        std::string publicKey;
        std::string message;
    };
    const Case cases[] = {
        {"letters", "abc", "Large", "pub.pem", "invalid numeric value for RSA Key length (was abc)"},
        {"zero", "0", "Large", "pub.pem", "invalid numeric value for RSA Key length (was 0)"},
        {"exponent case", "2048", "large", "pub.pem", "RSA exponent must be \"Large\" or \"Small\" (was large)"},
        {"key too short to make", "16", "Large", "pub.pem", "failed request to create RSA keys"},
        {"public key directory missing", "2048", "Large", "missing/pub.pem", "unable to open public key for writing"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("pri.pem"), "old private key");
        WriteFile(Path("pub.pem"), "old public key");
        Configure("<RSAKeyLength>" + c.keyLength + "</RSAKeyLength><RSAExponent>" + c.exponent + "</RSAExponent>");
        const RunResult r = Kadrill({"--CreateKeys", "--RSAPriKey=" + Path("pri.pem"),
                                     "--RSAPubKey=" + Path(c.publicKey)});
        EXPECT_EQ(r.exitCode, 64) << r.err;
        EXPECT_NE(r.err.find("failed: exception when creating a RSA keys"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("incomplete: RSA keys could not be created"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Path("pri.pem")), "old private key");
        EXPECT_EQ(ReadFile(Path("pub.pem")), "old public key");
        EXPECT_EQ(Entries(), (std::set<std::string>{"Kadrill", "Kadrill.xml", "pri.pem", "pub.pem"}));
    }
}

// One file for both keys would keep only the public key: refused however
// the two paths reach it, and the key file there is left as it was.
TEST_F(KadrillCrypto, CreateKeysRefusesOneFileForBothKeys)
{
    ASSERT_EQ(::symlink(dir.c_str(), Path("keys").c_str()), 0);
    ASSERT_EQ(::symlink(Path("pri.pem").c_str(), Path("pub.pem").c_str()), 0);
    const struct
    {
        const char* name;
        std::string publicKey;
    } cases[] = {
        {"the same path", Path("pri.pem")},
        {"another spelling", dir + "./pri.pem"},
        {"through a linked folder", Path("keys/pri.pem")},
        {"a link to the private key", Path("pub.pem")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("pri.pem"), "old private key");
        const RunResult r = Kadrill({"--CreateKeys", "--RSAPriKey=" + Path("pri.pem"), "--RSAPubKey=" + c.publicKey});
        EXPECT_NE(r.err.find("failed: exception when creating a RSA keys"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the public key file " + c.publicKey + " is also the private key file"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("incomplete: RSA keys could not be created"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Path("pri.pem")), "old private key");
        EXPECT_EQ(Entries(), (std::set<std::string>{"Kadrill", "keys", "pri.pem", "pub.pem"}));
    }
}

TEST_F(KadrillCrypto, CreateKeysReadsAThousandsSeparator)
{
    Configure("<RSAKeyLength>1,024</RSAKeyLength>");
    const RunResult r = Kadrill({"--CreateKeys", "--RSAPriKey=" + Path("pri.pem"), "--RSAPubKey=" + Path("pub.pem")});
    EXPECT_NE(r.err.find("RSA key length (1024, Large)"), std::string::npos) << r.err;
    const RunResult text = OpenSSL({"pkey", "-pubin", "-in", Path("pub.pem"), "-noout", "-text"});
    EXPECT_NE(text.out.find("Public-Key: (1024 bit)"), std::string::npos) << text.out << text.err;
}

Poco::Timestamp ParseOpenSSLDate(const std::string& output, const std::string& field)
{
    const std::string::size_type at = output.find(field + "=");
    if (at == std::string::npos)
        return Poco::Timestamp(0);
    const std::string text = output.substr(at + field.size() + 1, 19);
    int tzd = 0;
    return Poco::DateTimeParser::parse("%Y-%m-%d %H:%M:%S", text, tzd).timestamp();
}

TEST_F(KadrillCrypto, CreateCertWritesACertificateThatOpenSSLReads)
{
    struct Case
    {
        std::string name;
        bool encryptedKey;
        std::vector<std::string> properties;
        std::vector<std::string> subject;
        std::vector<std::string> issuer;
        std::string serial;     // empty: not checked
        std::string notBefore;  // empty: now
        std::string notAfter;   // empty: a year after the start
    };
    const Case cases[] = {
        {"defaults", false, {}, {"/CN=127.0.0.1", "/O=Halvane, Inc."}, {"/CN=127.0.0.1"}, "", "", ""},
        {"all properties, encrypted key",
         true,
         {"subject:CN=kadrill.test/O=Test Org", "issuer:CN=Test CA", "serial:1,234",
          "startdate:2030-01-02T03:04:05Z", "expiration:2031-02-03T04:05:06Z"},
         {"/CN=kadrill.test", "/O=Test Org"},
         {"/CN=Test CA"},
         "04D2",
         "2030-01-02 03:04:05",
         "2031-02-03 04:05:06"},
        // The help's own examples.
        {"dates as month/day/year", false, {"startdate:01/01/2016", "expiration:01/01/2030"},
         {"/CN=127.0.0.1"}, {"/CN=127.0.0.1"}, "", "2016-01-01 00:00:00", "2030-01-01 00:00:00"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string props;
        for (const auto& p : c.properties)
            props += "<Prop>" + p + "</Prop>";
        Configure("<SelfCert>" + props + "</SelfCert>");
        const std::string cert = Path("cert.pem");
        std::vector<std::string> args = {"--CreateCert", "--SelfPath=" + cert, "--SelfKey=" + Key(c.encryptedKey)};
        if (c.encryptedKey)
            args.push_back("--Passphrase=" + KeyPassphrase(true));
        const Poco::Timestamp before;
        const RunResult r = Kadrill(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_NE(r.err.find("complete: created self-signed certificate"), std::string::npos) << r.err;

        const RunResult x509 = OpenSSL({"x509", "-in", cert, "-noout", "-subject", "-issuer", "-serial", "-dates",
                                        "-nameopt", "compat", "-dateopt", "iso_8601"});
        ASSERT_EQ(x509.exitCode, 0) << x509.err;
        const std::string subject = x509.out.substr(0, x509.out.find('\n'));
        const std::string issuer = x509.out.substr(x509.out.find("issuer="));
        for (const auto& part : c.subject)
            EXPECT_NE(subject.find(part), std::string::npos) << x509.out;
        for (const auto& part : c.issuer)
            EXPECT_NE(issuer.substr(0, issuer.find('\n')).find(part), std::string::npos) << x509.out;
        if (!c.serial.empty())
        {
            EXPECT_NE(x509.out.find("serial=" + c.serial + "\n"), std::string::npos) << x509.out;
        }

        const Poco::Timestamp start = ParseOpenSSLDate(x509.out, "notBefore");
        const Poco::Timestamp end = ParseOpenSSLDate(x509.out, "notAfter");
        if (c.notBefore.empty())
        {
            EXPECT_LE(std::abs(start - before), Poco::Timespan(0, 0, 2, 0, 0).totalMicroseconds());
            EXPECT_EQ(end - start, Poco::Timespan(365, 0, 0, 0, 0).totalMicroseconds());
        }
        else
        {
            EXPECT_NE(x509.out.find("notBefore=" + c.notBefore + "Z"), std::string::npos) << x509.out;
            EXPECT_NE(x509.out.find("notAfter=" + c.notAfter + "Z"), std::string::npos) << x509.out;
        }

        const RunResult text = OpenSSL({"x509", "-in", cert, "-noout", "-text"});
        EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
        EXPECT_EQ(OpenSSL({"x509", "-in", cert, "-noout", "-pubkey"}).out,
                  PublicKeyOf(Key(c.encryptedKey), KeyPassphrase(c.encryptedKey)));
    }
}

TEST_F(KadrillCrypto, CreateCertFailureLeavesExistingCertificateIntact)
{
    struct Case
    {
        std::string name;
        std::string key;
        std::string passphrase;
        std::string serial;
    };
    const Case cases[] = {
        {"missing key", "missing.pem", "", ""},
        {"wrong passphrase", Key(true), "wrong", ""},
        {"unreadable serial", Key(false), "", "abc"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("cert.pem"), "old certificate");
        Configure(c.serial.empty() ? "" : "<SelfCert><Prop>serial:" + c.serial + "</Prop></SelfCert>");
        const RunResult r = Kadrill({"--CreateCert", "--SelfPath=" + Path("cert.pem"),
                                     "--SelfKey=" + Poco::Path(dir).resolve(c.key).toString(),
                                     "--Passphrase=" + c.passphrase});
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_NE(r.err.find("incomplete: self-signed certificate could not be created"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Path("cert.pem")), "old certificate");
        EXPECT_EQ(Entries(), (std::set<std::string>{"Kadrill", "Kadrill.xml", "cert.pem"}));
    }
}

TEST_F(KadrillCrypto, GenSigMatchesOpenSSLInEveryFormat)
{
    struct Case
    {
        std::string format;
        std::string digest;
        bool encryptedKey;
    };
    const Case cases[] = {
        {"Hex", "sha256", false},
        {"Base32", "sha512", true},
        {"Base64", "sha1", false},
        {"Raw", "sha256", true},
        {"Hex", "md5", true},
        {"Base64", "ripemd160", false},
    };
    const std::string data = Path("data.bin");
    WriteFile(data, SampleData(100000, 1));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.format + " " + c.digest);
        const std::string expected = Encode(OpenSSLSignature(data, c.digest, c.encryptedKey), c.format);
        for (const std::string& target : {Path("kadrill.sig"), std::string("stdout")})
        {
            const RunResult r = Kadrill({"--GenSig", "--SigPriKey=" + Key(c.encryptedKey), "--SigPath=" + target,
                                         "--SigDigest=" + c.digest, "--SigFormat=" + c.format,
                                         "--Passphrase=" + KeyPassphrase(c.encryptedKey), data});
            EXPECT_EQ(r.exitCode, 64);
            EXPECT_NE(r.err.find("complete: signature has been generated"), std::string::npos) << r.err;
            EXPECT_EQ(target == "stdout" ? r.out : ReadFile(target), expected);
        }
        EXPECT_FALSE(Poco::File(Path("stdout")).exists());
    }
}

TEST_F(KadrillCrypto, GenSigTemplateTokens)
{
    struct Case
    {
        std::string name;
        std::vector<std::string> options;
        std::string templateFile;  // written to tmpl.txt when not empty
        std::function<std::string(const std::string&, const std::string&)> expected;
    };
    const Case cases[] = {
        {"default template is the first signature", {}, "",
         [](const std::string& a, const std::string&) { return a; }},
        {"numbered tokens and the line feed escape", {"--SigTemplate={signature1}{cr}{signature2}"}, "",
         [](const std::string& a, const std::string& b) { return a + "\n" + b; }},
        {"settings expand, unknown tokens stay",
         {"--SigTemplate={signature}|{signature2}|{no-such-token}|{heartbeat}", "--Heartbeat=10"}, "",
         [](const std::string& a, const std::string& b) { return a + "|" + b + "|{no-such-token}|10"; }},
        {"macro values", {"--SigTemplate={greeting} {signature2}", "--Macro={greeting}:hello"}, "",
         [](const std::string&, const std::string& b) { return "hello " + b; }},
        {"template from a file", {}, "sig={signature2}\r\n",
         [](const std::string&, const std::string& b) { return "sig=" + b + "\r\n"; }},
        {"empty template", {"--SigTemplate="}, "",
         [](const std::string&, const std::string&) { return std::string(); }},
    };
    WriteFile(Path("a.bin"), SampleData(5000, 2));
    WriteFile(Path("b.bin"), SampleData(7000, 3));
    const std::string a = ToHex(OpenSSLSignature(Path("a.bin"), "sha256", false));
    const std::string b = ToHex(OpenSSLSignature(Path("b.bin"), "sha256", false));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--GenSig", "--SigPriKey=" + Key(false), "--SigPath=stdout"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        if (!c.templateFile.empty())
        {
            WriteFile(Path("tmpl.txt"), c.templateFile);
            args.push_back("--SigTemplate=" + Path("tmpl.txt"));
        }
        args.insert(args.end(), {Path("a.bin"), Path("b.bin")});
        const RunResult r = Kadrill(args);
        EXPECT_NE(r.err.find("complete: signature has been generated"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, c.expected(a, b));
    }
}

TEST_F(KadrillCrypto, GenSigReadsStandardInputOnce)
{
    // The second "stdin" names the file of that name in the working directory.
    WriteFile(Path("stdin"), "file named stdin");
    WriteFile(Path("piped"), "piped text");
    const RunResult r = Kadrill({"--GenSig", "--SigPriKey=" + Key(false), "--SigPath=stdout",
                                 "--SigTemplate={signature1}{cr}{signature2}", "stdin", "stdin"},
                                "piped text");
    EXPECT_EQ(r.out, ToHex(OpenSSLSignature(Path("piped"), "sha256", false)) + "\n" +
                         ToHex(OpenSSLSignature(Path("stdin"), "sha256", false)));
}

TEST_F(KadrillCrypto, GenSigFailures)
{
    struct Case
    {
        std::string name;
        std::string key;
        std::string signature;
        std::string message;
    };
    const Case cases[] = {
        // A failed run leaves the old signature as it was.
        {"missing key", "missing.pem", "kadrill.sig", "unable to open private key for reading"},
        {"output cannot be written", Key(false), "/dev/full", "unable to write signature file"},
    };
    WriteFile(Path("data.bin"), "data");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(Path("kadrill.sig"), "old signature");
        const RunResult r = Kadrill({"--GenSig", "--SigPriKey=" + Poco::Path(dir).resolve(c.key).toString(),
                                     "--SigPath=" + Poco::Path(dir).resolve(c.signature).toString(),
                                     Path("data.bin")});
        EXPECT_NE(r.err.find("failed: exception generating signature"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("incomplete: failed to generate signature"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("complete: signature has been generated"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Path("kadrill.sig")), "old signature");
    }
}

TEST_F(KadrillCrypto, VerSigAcceptsOpenSSLSignaturesAndRefusesChanges)
{
    struct Case
    {
        std::string name;
        std::string format;
        std::string signedWith;
        std::string verifiedWith;
        std::string suffix;   // appended to the signature text
        bool changeFile;
        bool verifies;
    };
    const Case cases[] = {
        {"hex", "Hex", "sha256", "sha256", "", false, true},
        {"base32", "Base32", "sha512", "sha512", "", false, true},
        {"base64", "Base64", "sha1", "sha1", "", false, true},
        {"raw", "Raw", "sha256", "sha256", "", false, true},
        {"hex with a line feed", "Hex", "sha256", "sha256", "\n", false, true},
        {"base64 with a line break", "Base64", "sha256", "sha256", "\r\n", false, true},
        {"raw with a line feed", "Raw", "sha256", "sha256", "\n", false, false},
        {"changed file", "Hex", "sha256", "sha256", "", true, false},
        {"other digest", "Base64", "sha256", "sha512", "", false, false},
    };
    const std::string original = SampleData(40000, 4);
    WriteFile(Path("pub.pem"), PublicKeyOf(Key(false), ""));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string data = Path("data.bin");
        WriteFile(data, original);
        WriteFile(Path("data.sig"), Encode(OpenSSLSignature(data, c.signedWith, false), c.format) + c.suffix);
        if (c.changeFile)
        {
            std::string changed = original;
            changed[changed.size() / 2] ^= 1;
            WriteFile(data, changed);
        }
        const RunResult v = Kadrill({"--VerSig", "--SigPubKey=" + Path("pub.pem"), "--SigPath=" + Path("data.sig"),
                                     "--SigDigest=" + c.verifiedWith, "--SigFormat=" + c.format, data});
        EXPECT_EQ(v.exitCode, 64);
        EXPECT_EQ(v.err.find("complete: signature is verified to be correct") != std::string::npos, c.verifies)
            << v.err;
        EXPECT_EQ(v.err.find("incomplete: failed to verify signature") != std::string::npos, !c.verifies) << v.err;
    }
}

TEST_F(KadrillCrypto, VerSigReadsTheFileFromStandardInput)
{
    const std::string text = SampleData(3000, 5);
    WriteFile(Path("data.bin"), text);
    WriteFile(Path("data.sig"), ToBase32(OpenSSLSignature(Path("data.bin"), "sha256", false)));
    WriteFile(Path("pub.pem"), PublicKeyOf(Key(false), ""));
    const RunResult r = Kadrill({"--VerSig", "--SigPubKey=" + Path("pub.pem"), "--SigPath=" + Path("data.sig"),
                                 "--SigFormat=Base32", "stdin"},
                                text);
    EXPECT_NE(r.err.find("complete: signature is verified to be correct"), std::string::npos) << r.err;
}

// md4, ripemd160 and whirlpool need OpenSSL's legacy provider.
const std::vector<std::string> kDigests = {"md4", "md5", "ripemd160", "sha1", "sha224",
                                           "sha256", "sha384", "sha512", "whirlpool"};

std::string OpenSSLDigest(const std::string& digest, const std::string& file)
{
    const RunResult r = OpenSSL({"dgst", "-provider", "legacy", "-provider", "default", "-" + digest, "-binary", file});
    return r.exitCode == 0 ? r.out : std::string();
}

TEST_F(KadrillCrypto, GenHashMatchesOpenSSLForEveryDigestAndFormat)
{
    const std::string data = Path("data.bin");
    WriteFile(data, SampleData(300000, 6));
    for (const auto& digest : kDigests)
    {
        const std::string raw = OpenSSLDigest(digest, data);
        if (raw.empty())
        {
            ADD_FAILURE() << "openssl lacks " << digest;
            continue;
        }
        for (const auto& format : kFormats)
        {
            SCOPED_TRACE(digest + " " + format);
            const RunResult r = Kadrill({"--GenHash", "--HashPath=" + Path("data.hash"), "--HashDigest=" + digest,
                                         "--HashFormat=" + format, data});
            EXPECT_EQ(r.exitCode, 64);
            EXPECT_NE(r.err.find("complete: cryptographic hash has been generated"), std::string::npos) << r.err;
            EXPECT_EQ(ReadFile(Path("data.hash")), Encode(raw, format));
        }
    }
}

TEST_F(KadrillCrypto, GenHashFromStandardInputToStandardOutput)
{
    for (const std::string& text : {SampleData(200000, 7), std::string()})
    {
        WriteFile(Path("data.bin"), text);
        const std::string raw = OpenSSLDigest("sha256", Path("data.bin"));
        for (const auto& format : kFormats)
        {
            SCOPED_TRACE(format + " of " + std::to_string(text.size()) + " bytes");
            const RunResult r = Kadrill({"--GenHash", "--HashPath=stdout", "--HashFormat=" + format, "stdin"}, text);
            EXPECT_EQ(r.out, Encode(raw, format));
        }
    }
    EXPECT_FALSE(Poco::File(Path("stdout")).exists());
}

TEST_F(KadrillCrypto, GenHashFailures)
{
    struct Case
    {
        std::string name;
        std::string input;
        std::string config;
        std::string message;
        bool outputCreated;
        std::string hashPath = "data.hash";
    };
    const Case cases[] = {
        {"missing input", "missing.bin", "", "unable to open target file for reading", false},
        // The output is written only once the digest is known.
        {"unknown digest", "data.bin", "<HashDigest>nosuchdigest</HashDigest>", "unable to generate hash for target file",
         false},
        {"format in lower case", "data.bin", "<HashFormat>hex</HashFormat>", "unsupported encoding format.", false},
        {"output cannot be written", "data.bin", "", "unable to write encoded message.", false, "/dev/full"},
    };
    WriteFile(Path("data.bin"), "data");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Configure(c.config);
        const RunResult r = Kadrill({"--GenHash", "--HashPath=" + Poco::Path(dir).resolve(c.hashPath).toString(),
                                     Path(c.input)});
        EXPECT_NE(r.err.find("failed: exception generating cryptographic hash"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("incomplete: failed to generate hash"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("complete: cryptographic hash has been generated"), std::string::npos) << r.err;
        EXPECT_EQ(Poco::File(Path("data.hash")).exists(), c.outputCreated);
        if (c.outputCreated)
        {
            EXPECT_EQ(ReadFile(Path("data.hash")), "");
            Poco::File(Path("data.hash")).remove();
        }
    }
}

} // namespace
