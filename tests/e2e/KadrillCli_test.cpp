// The Kadrill command line: help, option errors, action prerequisites, the
// configuration file beside the program, and the log options.
#include "tests/e2e/KadrillSandbox.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using kvt_test::Sandbox;

extern const char* const kHelp;

const char* const kCreateKeysMsg = "CreateKeys: Need paths for the RSA private and public keys.\n";
const char* const kCreateCertMsg = "CreateCert: Need paths for the certificate and private key.\n";
const char* const kDispatchMsg =
    "Dispatch: Need the public signature key and a directive file to initiate processing.\n";
const char* const kGenSigMsg =
    "GenSig: Need the private signature key, signature path, and file to generate signature.\n";
const char* const kVerSigMsg =
    "VerSig: Need the public signature key, signature path, and file to verify signature.\n";
const char* const kGenHashMsg = "GenHash: Need a hash path, and file to generate hash.\n";

// "hello" under sha256, lower-case hex.
const char* const kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(KadrillHelp, PrintsTheWholeHelpAndExitsWith64)
{
    Sandbox box;
    for (const char* word : {"--help", "-h"})
    {
        const kvt_test::RunResult r = box.Run({word});
        EXPECT_EQ(r.exitCode, 64) << word;
        EXPECT_EQ(r.out, kHelp) << word;
    }
}

TEST(KadrillHelp, WordsAfterTheHelpAreNotOptions)
{
    Sandbox box;
    const kvt_test::RunResult r =
        box.Run({"--help", "--CreateKeys", "--RSAPriKey=" + box.PathOf("pri.pem"), "--RSAPubKey=" + box.PathOf("pub.pem")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_FALSE(box.Exists("pri.pem"));
}

struct OptionErrorCase
{
    const char* what;
    std::vector<std::string> words;
};

class KadrillOptionError : public testing::TestWithParam<OptionErrorCase>
{
};

// Each case would create a key pair if its options were accepted.
TEST_P(KadrillOptionError, PrintsTheHelpRunsNothingAndExitsWith64)
{
    Sandbox box;
    std::vector<std::string> args{"--CreateKeys", "--RSAPriKey=" + box.PathOf("pri.pem"),
                                  "--RSAPubKey=" + box.PathOf("pub.pem")};
    args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
    const kvt_test::RunResult r = box.Run(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_FALSE(box.Exists("pri.pem"));
    EXPECT_FALSE(box.Exists("pub.pem"));
    EXPECT_EQ(r.err.find("creating RSA keys"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, KadrillOptionError, testing::Values(
    OptionErrorCase{"UndefinedOption", {"--NoSuchOption"}},
    OptionErrorCase{"KeyLength3072", {"--RSAKeyLength=3072"}},
    OptionErrorCase{"ExponentLowerCase", {"--RSAExponent=large"}},
    OptionErrorCase{"SigFormatLowerCase", {"--SigFormat=hex"}},
    OptionErrorCase{"HashFormatUnknown", {"--HashFormat=base64"}},
    OptionErrorCase{"VerificationLowerCase", {"--SSLVerification=strict"}},
    OptionErrorCase{"SecondAction", {"--Dispatch"}},
    OptionErrorCase{"SameActionTwice", {"--CreateKeys"}},
    OptionErrorCase{"SelfCertTwice", {"--SelfCert=serial:1", "--SelfCert=serial:2"}},
    OptionErrorCase{"MissingValue", {"--LogLevel"}},
    OptionErrorCase{"ValueOnAFlag", {"--GenHash=yes"}}),
    [](const testing::TestParamInfo<OptionErrorCase>& info) { return std::string(info.param.what); });

TEST(KadrillOptions, AcceptedValuesShowNoHelp)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run({"--RSAKeyLength=2048", "--SigFormat=Base32", "--Macro={a}:1",
                                           "--Macro={b}:2", "--WebServer=port:1", "--WebServer=port:2"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
}

TEST(KadrillPrerequisites, MessagesFollowTheHelpInOrderAndNothingRuns)
{
    Sandbox box;
    // Listed in another order than the checks run.
    box.Configure("GenHash = x\nVerSig =\nWebServers =\nGenSig =\nDispatch =\nCreateCert =\nCreateKeys =\n");
    const kvt_test::RunResult r = box.Run({});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kHelp) + kCreateKeysMsg + kCreateCertMsg + kDispatchMsg + kGenSigMsg +
                         kVerSigMsg + kGenHashMsg);
    EXPECT_EQ(r.err.find("WebServers"), std::string::npos) << r.err;
}

TEST(KadrillPrerequisites, OneMissingPrerequisiteStopsEveryAction)
{
    Sandbox box;
    box.Configure("CreateKeys =\nRSAPriKey = " + box.PathOf("pri.pem") + "\nRSAPubKey = " + box.PathOf("pub.pem") +
                  "\nDispatch =\nSigPubKey = " + box.PathOf("sig.pem") + "\n");
    const kvt_test::RunResult r = box.Run({});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kHelp) + kDispatchMsg);
    EXPECT_FALSE(box.Exists("pri.pem"));
}

TEST(KadrillPrerequisites, HelpOptionAndAMissingPrerequisiteShowTheHelpTwice)
{
    Sandbox box;
    box.Configure("GenHash =\n");
    const kvt_test::RunResult r = box.Run({"--help"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kHelp) + kHelp + kGenHashMsg);
}

TEST(KadrillActions, ConfigurationRequestsSeveralActionsInTheFixedOrder)
{
    Sandbox box;
    box.Write("in.txt", "hello");
    box.Configure("GenHash =\nHashPath = " + box.PathOf("out.hash") + "\nCreateKeys =\nRSAPriKey = " +
                  box.PathOf("pri.pem") + "\nRSAPubKey = " + box.PathOf("pub.pem") + "\n");
    const kvt_test::RunResult r = box.Run({box.PathOf("in.txt")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.Read("out.hash"), kHelloSha256);
    EXPECT_TRUE(box.Exists("pri.pem"));
    const std::string::size_type keys = r.err.find("RSA keys have been created");
    const std::string::size_type hash = r.err.find("generating cryptographic hash");
    ASSERT_NE(keys, std::string::npos) << r.err;
    ASSERT_NE(hash, std::string::npos) << r.err;
    EXPECT_LT(keys, hash);
}

TEST(KadrillActions, DispatchWithAnUnreadableKeyStopsBeforeReadingItsInput)
{
    Sandbox box;
    box.Write("in.json", "not a packet\n");
    const kvt_test::RunResult r = box.Run({"--Dispatch", "--SigPubKey=" + box.PathOf("sig.pem"), box.PathOf("in.json")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::HasSubstr("failed: exception dispatching directives\n\n    EXCEPTION: Exception: "
                                          "unable to read public signature key (" + box.PathOf("sig.pem") + ")"));
    EXPECT_THAT(r.err, testing::HasSubstr("incomplete: failed to dispatch directives"));
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("must begin with")));
}

// The same settings given as options and in the configuration file.
struct SettingCase
{
    const char* what;
    std::vector<std::string> options;
    const char* properties;
    bool withInput;
    std::string expectOut;
    const char* hashFile;      // expected content of out.hash, or null when none is written
};

class KadrillSettings : public testing::TestWithParam<SettingCase>
{
};

std::string Expand(const Sandbox& box, std::string text)
{
    const std::string token = "@DIR@";
    for (std::string::size_type pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos))
        text.replace(pos, token.size(), box.PathOf(""));
    return text;
}

TEST_P(KadrillSettings, OptionsAndConfigurationFileAgree)
{
    const SettingCase& c = GetParam();
    for (bool fromFile : {false, true})
    {
        SCOPED_TRACE(fromFile ? "configuration file" : "options");
        Sandbox box;
        box.Write("in.txt", "hello");
        std::vector<std::string> args;
        if (fromFile)
            box.Configure(Expand(box, c.properties));
        else
            for (const std::string& word : c.options)
                args.push_back(Expand(box, word));
        if (c.withInput)
            args.push_back(box.PathOf("in.txt"));
        const kvt_test::RunResult r = box.Run(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, c.expectOut);
        if (c.hashFile)
            EXPECT_EQ(box.Read("out.hash"), c.hashFile);
        else
            EXPECT_FALSE(box.Exists("out.hash"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KadrillSettings, testing::Values(
    SettingCase{"HashWithDefaults", {"--GenHash", "--HashPath=@DIR@out.hash"},
                "GenHash =\nHashPath = @DIR@out.hash\n", true, "", kHelloSha256},
    SettingCase{"HashFormatAndDigest", {"--GenHash", "--HashPath=@DIR@out.hash", "--HashFormat=Base64", "--HashDigest=md5"},
                "GenHash =\nHashPath = @DIR@out.hash\nHashFormat = Base64\nHashDigest = md5\n", true, "",
                "XUFAKrxLKna5cZ2REBfFkg=="},
    SettingCase{"HashToStandardOutput", {"--GenHash", "--HashPath=stdout"},
                "GenHash =\nHashPath = stdout\n", true, kHelloSha256, nullptr},
    SettingCase{"HashWithoutInput", {"--GenHash", "--HashPath=@DIR@out.hash"},
                "GenHash =\nHashPath = @DIR@out.hash\n", false, std::string(kHelp) + kGenHashMsg, nullptr},
    SettingCase{"HashWithoutPath", {"--GenHash"}, "GenHash = yes\n", true, std::string(kHelp) + kGenHashMsg, nullptr},
    SettingCase{"VerSigKeys", {"--VerSig", "--SigPath=@DIR@s.sig"}, "VerSig =\nSigPath = @DIR@s.sig\n", true,
                std::string(kHelp) + kVerSigMsg, nullptr},
    SettingCase{"CreateCertPaths", {"--CreateCert", "--SelfKey=@DIR@k.pem"}, "CreateCert =\nSelfKey = @DIR@k.pem\n",
                false, std::string(kHelp) + kCreateCertMsg, nullptr}),
    [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.what); });

TEST(KadrillSettings, SettingsAndMacrosReachTheSignatureTemplate)
{
    Sandbox box;
    box.Write("in.txt", "hello");
    const kvt_test::RunResult keys = box.Run({"--CreateKeys", "--RSAPriKey=" + box.PathOf("pri.pem"),
                                              "--RSAPubKey=" + box.PathOf("pub.pem")});
    ASSERT_TRUE(box.Exists("pri.pem")) << keys.err;
    // The file's macro sets follow those of the options; a later set wins.
    box.Configure("Heartbeat = 10\nMacros.Prop = {who}:agent\n");
    const kvt_test::RunResult r =
        box.Run({"--GenSig", "--SigPriKey=" + box.PathOf("pri.pem"), "--SigPath=stdout",
                 "--Macro={who}:first", "--Macro={opt}:o", "--Macro={who}:second",
                 "--SigTemplate={heartbeat}/{cmdstdin}/{who}/{opt}/{unknown}", box.PathOf("in.txt")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "10/Text/agent/o/{unknown}") << r.err;
}

TEST(KadrillConfiguration, MalformedFileStopsEveryActionWithAClearMessage)
{
    Sandbox box;
    box.Write("in.txt", "hello");
    box.Write("Kadrill.json", "{ \"GenHash\": \"\", \"HashPath\": ");
    const kvt_test::RunResult r = box.Run({"--GenHash", "--HashPath=" + box.PathOf("out.hash"), box.PathOf("in.txt")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::HasSubstr("unable to read the configuration file"));
    EXPECT_FALSE(box.Exists("out.hash"));
}

TEST(KadrillConfiguration, OptionsWinOverTheFile)
{
    Sandbox box;
    box.Write("in.txt", "hello");
    box.Configure("GenHash =\nHashPath = stdout\nHashFormat = Base64\n");
    const kvt_test::RunResult r = box.Run({"--HashFormat=Hex", box.PathOf("in.txt")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, kHelloSha256);
}

// A hash whose output folder is missing: an action that fails the same way on every run.
const char* const kHashFailed = "failed: exception generating cryptographic hash";

std::vector<std::string> FailingHash(Sandbox& box, std::vector<std::string> extra)
{
    box.Write("in.txt", "hello");
    std::vector<std::string> args{"--GenHash", "--HashPath=" + box.PathOf("missing/out.hash"), box.PathOf("in.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(KadrillLogging, LogFileOptionWritesTheNamedFile)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run(FailingHash(box, {"--LogFile=" + box.PathOf("run.log")}));
    EXPECT_EQ(r.exitCode, 64);
    ASSERT_TRUE(box.Exists("run.log"));
    const std::string log = box.Read("run.log");
    EXPECT_THAT(log, testing::HasSubstr(kHashFailed));
    EXPECT_THAT(r.err, testing::HasSubstr(kHashFailed));
}

TEST(KadrillLogging, EmptyLogFileUsesTheDefaultLogInTheTemporaryDirectory)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run(FailingHash(box, {"--LogFile"}));
    EXPECT_EQ(r.exitCode, 64);
    ASSERT_TRUE(box.Exists("tmp/Kadrill/Kadrill-1.log")) << r.err;
    EXPECT_THAT(box.Read("tmp/Kadrill/Kadrill-1.log"), testing::HasSubstr(kHashFailed));
}

TEST(KadrillLogging, WithoutLogFileOnlyTheConsoleIsUsed)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run(FailingHash(box, {}));
    EXPECT_THAT(r.err, testing::HasSubstr(kHashFailed));
    EXPECT_FALSE(box.Exists("tmp/Kadrill"));
}

TEST(KadrillLogging, VerboseLogFileHoldsOnlyItsBanners)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run(FailingHash(box, {"--VerboseLogFile=" + box.PathOf("verbose.log")}));
    EXPECT_EQ(r.exitCode, 64);
    ASSERT_TRUE(box.Exists("verbose.log"));
    const std::string log = box.Read("verbose.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(kHashFailed), std::string::npos);
}

TEST(KadrillLogging, LogLevelFiltersTheStatusLines)
{
    struct Case
    {
        const char* level;
        bool failedShown;
        bool incompleteShown;
    };
    const Case cases[] = {{"debug", true, true}, {"error", true, false}, {"critical", false, false}};
    Sandbox box;
    for (const Case& c : cases)
    {
        for (bool fromFile : {false, true})
        {
            SCOPED_TRACE(std::string(c.level) + (fromFile ? " from the file" : " as option"));
            std::vector<std::string> args = FailingHash(box, {});
            if (fromFile)
                box.Configure(std::string("LogLevel = ") + c.level + "\n");
            else
            {
                box.Configure("");
                args.push_back(std::string("--LogLevel=") + c.level);
            }
            const kvt_test::RunResult r = box.Run(args);
            EXPECT_EQ(r.err.find(kHashFailed) != std::string::npos, c.failedShown) << r.err;
            EXPECT_EQ(r.err.find("incomplete: failed to generate hash") != std::string::npos,
                      c.incompleteShown) << r.err;
        }
    }
}

TEST(KadrillLogging, UnknownLogLevelIsRefusedAndNothingRuns)
{
    Sandbox box;
    box.Write("in.txt", "hello");
    const kvt_test::RunResult r =
        box.Run({"--GenHash", "--HashPath=" + box.PathOf("out.hash"), "--LogLevel=loud", box.PathOf("in.txt")});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_THAT(r.err, testing::HasSubstr("unable to set up logging"));
    EXPECT_FALSE(box.Exists("out.hash"));
}

const char* const kHelp =
    "usage: Kadrill [OPTIONS]\n"
    "An Qor Tramont Agent Package Utility\n"
    "\n"
    "-h, --help                                                       display help \n"
    "                                                                 information \n"
    "                                                                 on command \n"
    "                                                                 line \n"
    "                                                                 arguments\n"
    "--VerboseLogFile[=Path]                                          Specifies an \n"
    "                                                                 optional \n"
    "                                                                 verbose \n"
    "                                                                 logging file\n"
    "--LogLevel=value                                                 Specifies \n"
    "                                                                 logging level\n"
    "                                                                 (default=trac\n"
    "                                                                 [none, fatal,\n"
    "                                                                 critical, \n"
    "                                                                 error, \n"
    "                                                                 warning, \n"
    "                                                                 notice, \n"
    "                                                                 information, \n"
    "                                                                 debug, trace]\n"
    "--LogFile[=Path]                                                 Specifies \n"
    "                                                                 logging file \n"
    "                                                                 (default=none\n"
    "                                                                 empty=temp/Qu\n"
    "                                                                 llisApp.log)\n"
    "--CreateCert                                                     Create a \n"
    "                                                                 certificate. \n"
    "                                                                 Requires \n"
    "                                                                 /SelfPath, \n"
    "                                                                 /SelfPriKey \n"
    "                                                                 (/Password, \n"
    "                                                                 /SelfCert \n"
    "                                                                 optional).\n"
    "--CreateKeys                                                     Create a pair\n"
    "                                                                 of RSA keys. \n"
    "                                                                 Requires \n"
    "                                                                 /RSAPriKey, \n"
    "                                                                 /RSAPubKey \n"
    "                                                                 (/Password \n"
    "                                                                 optional).\n"
    "--GenSig                                                         Generate a \n"
    "                                                                 signature for\n"
    "                                                                 an input \n"
    "                                                                 file. \n"
    "                                                                 Requires \n"
    "                                                                 /SigPriKey, \n"
    "                                                                 /SigPath and \n"
    "                                                                 file \n"
    "                                                                 (/Password \n"
    "                                                                 optional).\n"
    "--VerSig                                                         Verify a \n"
    "                                                                 signature for\n"
    "                                                                 an input \n"
    "                                                                 file. \n"
    "                                                                 Requires \n"
    "                                                                 /SigPubKey, \n"
    "                                                                 /SigPath  and\n"
    "                                                                 file.\n"
    "--GenHash                                                        Generate a \n"
    "                                                                 cryptographic\n"
    "                                                                 hash for the \n"
    "                                                                 input file. \n"
    "                                                                 Requires \n"
    "                                                                 /HashPath and\n"
    "                                                                 file.\n"
    "--Dispatch                                                       Dispatch a \n"
    "                                                                 directive. \n"
    "                                                                 Requires \n"
    "                                                                 /SigPubKey \n"
    "                                                                 and \n"
    "                                                                 /DirectivePat\n"
    "                                                                 (/SelfPriKey \n"
    "                                                                 /SelfCert \n"
    "                                                                 optional)\n"
    "--WebServers                                                     Create local \n"
    "                                                                 Web Servers. \n"
    "                                                                 Uses \n"
    "                                                                 'WebServer' \n"
    "                                                                 properties\n"
    "--Passphrase=security password                                   Common \n"
    "                                                                 password used\n"
    "                                                                 for RSA keys\n"
    "--CA=path                                                        If used, \n"
    "                                                                 provides a \n"
    "                                                                 path to the \n"
    "                                                                 CA file or \n"
    "                                                                 directory\n"
    "--CipherType=OpenSSL Cipher Type (openssl enc /?)                The default \n"
    "                                                                 cipher type \n"
    "                                                                 to use for \n"
    "                                                                 encryption / \n"
    "                                                                 decryption \n"
    "                                                                 (default \n"
    "                                                                 aes256)\n"
    "--DeployDir=path                                                 The location \n"
    "                                                                 of the \n"
    "                                                                 deployment \n"
    "                                                                 folder \n"
    "                                                                 (default is \n"
    "                                                                 application \n"
    "                                                                 directory)\n"
    "--Heartbeat=interval in seconds                                  The periodic \n"
    "                                                                 heartbeat \n"
    "                                                                 interval \n"
    "                                                                 required to \n"
    "                                                                 keep command \n"
    "                                                                 processor \n"
    "                                                                 alive \n"
    "                                                                 (default 30 \n"
    "                                                                 seconds)\n"
    "--CmdStdout=processing selection                                 Response \n"
    "                                                                 processing \n"
    "                                                                 method for \n"
    "                                                                 the stdout \n"
    "                                                                 channel (Off \n"
    "                                                                 | Text | \n"
    "                                                                 *Directive)\n"
    "--CmdStderr=processing selection                                 Response \n"
    "                                                                 processing \n"
    "                                                                 method for \n"
    "                                                                 the stderr \n"
    "                                                                 channel (Off \n"
    "                                                                 | Text | \n"
    "                                                                 *Directive)\n"
    "--CommandThreads=value                                           The maximum \n"
    "                                                                 number of \n"
    "                                                                 threads to be\n"
    "                                                                 used for \n"
    "                                                                 command \n"
    "                                                                 processing \n"
    "                                                                 (default=20)\n"
    "--RSAPriKey=path                                                 If used, the \n"
    "                                                                 path of the \n"
    "                                                                 RSA private \n"
    "                                                                 key file\n"
    "--RSAPubKey=path                                                 If used, the \n"
    "                                                                 path of the \n"
    "                                                                 RSA public \n"
    "                                                                 key file\n"
    "--RSAKeyLength=option                                            Length to use\n"
    "                                                                 when creating\n"
    "                                                                 an RSA key \n"
    "                                                                 set (512 | \n"
    "                                                                 1024 | *2048 \n"
    "                                                                 | 4096)\n"
    "--RSAExponent=option                                             Length to use\n"
    "                                                                 when creating\n"
    "                                                                 an RSA key \n"
    "                                                                 set (Small | \n"
    "                                                                 *Large)\n"
    "--SelfPath=file path                                             The path to \n"
    "                                                                 write the \n"
    "                                                                 self-signed \n"
    "                                                                 certificate \n"
    "                                                                 file (can be \n"
    "                                                                 \"stdout\")\n"
    "--SelfCert=certificate property                                  Set the \n"
    "                                                                 properties to\n"
    "                                                                 be used when \n"
    "                                                                 creating a \n"
    "                                                                 self-signed \n"
    "                                                                 ceretificate \n"
    "                                                                 (Eg. \n"
    "                                                                 /SelfCert=exp\n"
    "                                                                 ration:01/01/\n"
    "                                                                 017\n"
    "--SelfKey=path                                                   The path to \n"
    "                                                                 the RSA \n"
    "                                                                 private key \n"
    "                                                                 file\n"
    "--SigPriKey=path                                                 The RSA key \n"
    "                                                                 used to sign \n"
    "                                                                 messages\n"
    "--SigPubKey=path                                                 The RSA key \n"
    "                                                                 used to \n"
    "                                                                 verify \n"
    "                                                                 signatures\n"
    "--SigDigest=OpenSSL digest method                                Specifies the\n"
    "                                                                 signing \n"
    "                                                                 digest method\n"
    "                                                                 (md4 | md5 | \n"
    "                                                                 mdc2 | \n"
    "                                                                 ripemd160 | \n"
    "                                                                 sha | sha1 | \n"
    "                                                                 sha224 | \n"
    "                                                                 *sha256 | \n"
    "                                                                 sha384 | \n"
    "                                                                 sha512 | \n"
    "                                                                 whirlpool\n"
    "--SigPath=file path                                              The path to \n"
    "                                                                 the signature\n"
    "                                                                 file (can be \n"
    "                                                                 \"stdin\")\n"
    "--SigFormat=option                                               Format of the\n"
    "                                                                 signature \n"
    "                                                                 file (Raw | \n"
    "                                                                 *Hex | Base32\n"
    "                                                                 | Base64)\n"
    "--SigTemplate=file path                                          A text \n"
    "                                                                 template or \n"
    "                                                                 file path to \n"
    "                                                                 be used when \n"
    "                                                                 emitting the \n"
    "                                                                 result \n"
    "                                                                 (default={sig\n"
    "                                                                 ature})\n"
    "--HashDigest=OpenSSL digest method                               Specifies the\n"
    "                                                                 signing \n"
    "                                                                 digest method\n"
    "                                                                 (md4 | md5 | \n"
    "                                                                 mdc2 | \n"
    "                                                                 ripemd160 | \n"
    "                                                                 sha | sha1 | \n"
    "                                                                 sha224 | \n"
    "                                                                 *sha256 | \n"
    "                                                                 sha384 | \n"
    "                                                                 sha512 | \n"
    "                                                                 whirlpool)\n"
    "--HashPath=file path                                             The path to \n"
    "                                                                 the hash file\n"
    "                                                                 (can be \n"
    "                                                                 \"stdin\")\n"
    "--HashFormat=option                                              Format of the\n"
    "                                                                 signature \n"
    "                                                                 file (Raw | \n"
    "                                                                 *Hex | Base32\n"
    "                                                                 | Base64)\n"
    "--Macro=substitution macro                                       Add a \n"
    "                                                                 substitution \n"
    "                                                                 macro. Eg. \n"
    "                                                                 /Macro={sig1}\n"
    "                                                                 {signature}\n"
    "--WebServer=web server property                                  Set webserver\n"
    "                                                                 properties \n"
    "                                                                 where valid \n"
    "                                                                 properties \n"
    "                                                                 are: port, \n"
    "                                                                 protocol, \n"
    "                                                                 service, \n"
    "                                                                 maxqueues, \n"
    "                                                                 maxthreads \n"
    "                                                                 and backlog. \n"
    "                                                                 Eg. \n"
    "                                                                 /WebServer=po\n"
    "                                                                 t:1234\n"
    "-rJSON registration data, --Registration=JSON registration data  a JSON \n"
    "                                                                 registration \n"
    "                                                                 packet used \n"
    "                                                                 to identify a\n"
    "                                                                 device. (Eg. \n"
    "                                                                 /r={\"EMail\":\"\n"
    "                                                                 ,\"Host\":\"dev1\n"
    "                                                                 example.com\",\n"
    "                                                                 ID\":\"a2a2a57d\n"
    "                                                                 ,\"Model\":\"xyz\n"
    "                                                                 ,\"Name\":\"dev1\n"
    "                                                                 ,\"SerialNo\":\"\n"
    "                                                                 234567\"}\n"
    "--Server=URI                                                     Specifies the\n"
    "                                                                 external \n"
    "                                                                 Tramont web \n"
    "                                                                 server\n"
    "--SSLVerification=mode                                           Verification \n"
    "                                                                 mode for SSL \n"
    "                                                                 context (None\n"
    "                                                                 | Relaxed | \n"
    "                                                                 Strict)\n"
    "--PrivateCert=path                                               If used, the \n"
    "                                                                 path to a \n"
    "                                                                 client \n"
    "                                                                 certificate\n"
    "--PrivateKey=path                                                If used, the \n"
    "                                                                 path to a \n"
    "                                                                 client RSA \n"
    "                                                                 key\n"
    "--ActivateObject=encrypted data                                  Encrypted \n"
    "                                                                 Agent \n"
    "                                                                 activation \n"
    "                                                                 information\n"
    "\n"
    "WebServer Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        port:           A decimal value indicating the desired port           \n"
    "(Eg. port:11213)\n"
    "        protocol:       The hhtp protocol to use                              \n"
    "(Eg. protocol:https)\n"
    "        securesocket:   Set to \"True\" for secure connections,                 \n"
    "otherwise \"False\"\n"
    "        maxqueues:      A decimal value of the maximum queued requests        \n"
    "(Eg. maxqueues:10)\n"
    "        maxthreads:     A decimal value of the maximum threads                \n"
    "(Eg. maxthreads:10)\n"
    "        backlog:        A decimal value of the maximum connection backlog     \n"
    "(Eg. backlog:10)\n"
    "        binding:        The IP address or host name of the underling interface\n"
    "to which the port should be bound, if any\n"
    "        service:        An agent-defined service (currently only gateway)\n"
    "        ssl-cert:       The embedded certificate of this web server\n"
    "        ssl-key:        The embedded private key of this web server\n"
    "        ssl-passphrase: The passphrase of the embedded private key\n"
    "        ssl-mode:       The SSL verification mode (None, Relaxed, or Strict)\n"
    "    Configuration File Entry:\n"
    "        <WebServer>\n"
    "            <Prop>property:value</Prop>\n"
    "        </WebServer>\n"
    "Multiple webservers may be configured. The definition of the current webserver\n"
    "ends once a setting is reused. It is recommended to begin each webserver using\n"
    "the \"port\" property.\n"
    "\n"
    "Socket Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        port:           A decimal value indicating the desired port           \n"
    "(Eg. port:11214)\n"
    "        securesocket:   Set to \"True\" for secure connections,                 \n"
    "otherwise \"False\"\n"
    "        binding:        The IP address or host name of the underling interface\n"
    "to which the port should be bound, if any\n"
    "        service:        An agent-defined service (currently only agentportal)\n"
    "        ssl-cert:       The embedded certificate of this socket\n"
    "        ssl-key:        The embedded private key of this socket\n"
    "        ssl-passphrase: The passphrase of the embedded private key\n"
    "        ssl-mode:       The SSL verification mode (None, Relaxed, or Strict)\n"
    "    Configuration File Entry:\n"
    "        <Socket>\n"
    "            <Prop>property:value</Prop>\n"
    "        </Socket>\n"
    "Multiple sockets may be configured. The definition of the current socket ends \n"
    "once a setting is reused. It is recommended to begin each webserver using the \n"
    "\"port\" property.\n"
    "\n"
    "SelfCert Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        subject:        The subject of the certificate                        \n"
    "(Eg. subject:CN=127.0.0.1)\n"
    "        issuer:         The issuer of the certificate                         \n"
    "(Eg. issuer:CN=127.0.0.1)\n"
    "        exts:           The X509 extensions of the certificate                \n"
    "(Eg. exts:basicConstraints=critical,CA:FALSE)\n"
    "        startdate:      The start date to use when creating a self-signed     \n"
    "certificate (Eg. startdate:01/01/2016)\n"
    "        expiration:     The expiration to use when creating a self-signed     \n"
    "certificate (Eg. expiration:01/01/2017)\n"
    "        serial:         The decimal serial number to use when creating a      \n"
    "self-signed certificate (Eg. serial:1234)\n"
    "    Configuration File Entry:\n"
    "        <SelfCert>\n"
    "            <Prop>property:value</Prop>\n"
    "        </SelfCert>\n"
    "While multiple sets of self-signed certificate properties may be configured, \n"
    "only the first set is currently used. This is mainly due to avoid confusion as\n"
    "it seems an unnecessary benefit at this time.\n"
    "\n"
    "Notes:\"\n"
    "    /GenSig:   input and output may be \"stdin\" and \"stdout\" (as a filter)\n"
    "    /GenHash:  input and output may be \"stdin\" and \"stdout\" (as a filter)\n"
    "    /VerSig:   the input file name may be \"stdin\"\n"
    "    /Dispatch: the input file name may be \"stdin\"\n"
    "\n"
    "RSA keys and certificates must always use valid file paths. If desired a\n"
    "single passphrase can be used for encrypted private key.  The SSL support\n"
    "does not have a means of managing multiple passphrases.\n";

} // namespace
