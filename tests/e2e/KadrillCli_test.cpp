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
    const char* reason;  // the first line, before the help
};

class KadrillOptionError : public testing::TestWithParam<OptionErrorCase>
{
};

// Each case would create a key pair if its options were accepted.
TEST_P(KadrillOptionError, NamesTheReasonThenPrintsTheHelpRunsNothingAndExitsWith64)
{
    Sandbox box;
    std::vector<std::string> args{"--CreateKeys", "--RSAPriKey=" + box.PathOf("pri.pem"),
                                  "--RSAPubKey=" + box.PathOf("pub.pem")};
    args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
    const kvt_test::RunResult r = box.Run(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string("Kadrill: ") + GetParam().reason + "\n" + kHelp);
    EXPECT_FALSE(box.Exists("pri.pem"));
    EXPECT_FALSE(box.Exists("pub.pem"));
    EXPECT_EQ(r.err.find("creating RSA keys"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, KadrillOptionError, testing::Values(
    OptionErrorCase{"UndefinedOption", {"--NoSuchOption"}, "unknown option NoSuchOption"},
    OptionErrorCase{"KeyLength3000", {"--RSAKeyLength=3000"},
                    "--RSAKeyLength=3000 is not accepted (one of: 512, 1024, 2048, 4096)"},
    OptionErrorCase{"ExponentLowerCase", {"--RSAExponent=large"},
                    "--RSAExponent=large is not accepted (one of: Small, Large)"},
    OptionErrorCase{"SigFormatLowerCase", {"--SigFormat=hex"},
                    "--SigFormat=hex is not accepted (one of: Raw, Hex, Base32, Base64)"},
    OptionErrorCase{"HashFormatLowerCase", {"--HashFormat=hex"},
                    "--HashFormat=hex is not accepted (one of: Raw, Hex, Base32, Base64)"},
    OptionErrorCase{"VerificationLowerCase", {"--SSLVerification=strict"},
                    "--SSLVerification=strict is not accepted (one of: None, Relaxed, Strict)"},
    OptionErrorCase{"SecondAction", {"--Dispatch"}, "only one action option may be given, Dispatch is a second one"},
    OptionErrorCase{"SameActionTwice", {"--CreateKeys"},
                    "only one action option may be given, CreateKeys is a second one"},
    OptionErrorCase{"SelfCertTwice", {"--SelfCert=serial:1", "--SelfCert=serial:2"},
                    "option given more than once: SelfCert"},
    OptionErrorCase{"MissingValue", {"--LogLevel"}, "missing value: LogLevel requires value"},
    // Beside --CreateKeys the second action is found before its value.
    OptionErrorCase{"ValueOnAFlag", {"--GenHash=yes"}, "only one action option may be given, GenHash is a second one"},
    OptionErrorCase{"PassphraseTwice", {"--Passphrase=a", "--Passphrase=b"}, "option given more than once: Passphrase"}),
    [](const testing::TestParamInfo<OptionErrorCase>& info) { return std::string(info.param.what); });

TEST(KadrillOptions, AcceptedValuesShowNoHelp)
{
    Sandbox box;
    const kvt_test::RunResult r = box.Run({"--RSAKeyLength=2048", "--SigFormat=Base32", "--Macro={a}:1",
                                           "--Macro={b}:2", "--WebServer=port:1", "--WebServer=port:2"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
}

TEST(KadrillPrerequisites, MessagesComeFirstInOrderThenTheHelpAndNothingRuns)
{
    Sandbox box;
    // Listed in another order than the checks run.
    box.Configure("GenHash = x\nVerSig =\nWebServers =\nGenSig =\nDispatch =\nCreateCert =\nCreateKeys =\n");
    const kvt_test::RunResult r = box.Run({});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kCreateKeysMsg) + kCreateCertMsg + kDispatchMsg + kGenSigMsg + kVerSigMsg +
                         kGenHashMsg + kHelp);
    EXPECT_EQ(r.err.find("WebServers"), std::string::npos) << r.err;
}

TEST(KadrillPrerequisites, OneMissingPrerequisiteStopsEveryAction)
{
    Sandbox box;
    box.Configure("CreateKeys =\nRSAPriKey = " + box.PathOf("pri.pem") + "\nRSAPubKey = " + box.PathOf("pub.pem") +
                  "\nDispatch =\nSigPubKey = " + box.PathOf("sig.pem") + "\n");
    const kvt_test::RunResult r = box.Run({});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kDispatchMsg) + kHelp);
    EXPECT_FALSE(box.Exists("pri.pem"));
}

TEST(KadrillPrerequisites, HelpOptionAndAMissingPrerequisiteShowTheHelpTwice)
{
    Sandbox box;
    box.Configure("GenHash =\n");
    const kvt_test::RunResult r = box.Run({"--help"});
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, std::string(kHelp) + kGenHashMsg + kHelp);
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
                "GenHash =\nHashPath = @DIR@out.hash\n", false, std::string(kGenHashMsg) + kHelp, nullptr},
    SettingCase{"HashWithoutPath", {"--GenHash"}, "GenHash = yes\n", true, std::string(kGenHashMsg) + kHelp, nullptr},
    SettingCase{"VerSigKeys", {"--VerSig", "--SigPath=@DIR@s.sig"}, "VerSig =\nSigPath = @DIR@s.sig\n", true,
                std::string(kVerSigMsg) + kHelp, nullptr},
    SettingCase{"CreateCertPaths", {"--CreateCert", "--SelfKey=@DIR@k.pem"}, "CreateCert =\nSelfKey = @DIR@k.pem\n",
                false, std::string(kCreateCertMsg) + kHelp, nullptr}),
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
    "-h, --help\n"
    "    display help information on command line arguments\n"
    "--VerboseLogFile[=Path]\n"
    "    Specifies an optional verbose logging file\n"
    "--LogLevel=value\n"
    "    Specifies logging level (default=trace [none, fatal, critical, error, \n"
    "    warning, notice, information, debug, trace]\n"
    "--LogFile[=Path]\n"
    "    Specifies logging file (default=none, empty=temp/QuellisApp.log)\n"
    "--CreateCert\n"
    "    Create a certificate. Requires /SelfPath, /SelfPriKey (/Password, \n"
    "    /SelfCert optional).\n"
    "--CreateKeys\n"
    "    Create a pair of RSA keys. Requires /RSAPriKey, /RSAPubKey (/Password \n"
    "    optional).\n"
    "--GenSig\n"
    "    Generate a signature for an input file. Requires /SigPriKey, /SigPath and \n"
    "    file (/Password optional).\n"
    "--VerSig\n"
    "    Verify a signature for an input file. Requires /SigPubKey, /SigPath  and \n"
    "    file.\n"
    "--GenHash\n"
    "    Generate a cryptographic hash for the input file. Requires /HashPath and \n"
    "    file.\n"
    "--Dispatch\n"
    "    Dispatch a directive. Requires /SigPubKey and /DirectivePath (/SelfPriKey \n"
    "    /SelfCert optional)\n"
    "--WebServers\n"
    "    Create local Web Servers. Uses 'WebServer' properties\n"
    "--Passphrase=security password\n"
    "    Common password used for RSA keys\n"
    "--CA=path\n"
    "    If used, provides a path to the CA file or directory\n"
    "--CipherType=OpenSSL Cipher Type (openssl enc /?)\n"
    "    The default cipher type to use for encryption / decryption (default \n"
    "    aes256)\n"
    "--DeployDir=path\n"
    "    The location of the deployment folder (default is application directory)\n"
    "--Heartbeat=interval in seconds\n"
    "    The periodic heartbeat interval required to keep command processor alive \n"
    "    (default 30 seconds)\n"
    "--CmdStdout=processing selection\n"
    "    Response processing method for the stdout channel (Off | Text | \n"
    "    *Directive)\n"
    "--CmdStderr=processing selection\n"
    "    Response processing method for the stderr channel (Off | Text | \n"
    "    *Directive)\n"
    "--CommandThreads=value\n"
    "    The maximum number of threads to be used for command processing \n"
    "    (default=20)\n"
    "--RSAPriKey=path\n"
    "    If used, the path of the RSA private key file\n"
    "--RSAPubKey=path\n"
    "    If used, the path of the RSA public key file\n"
    "--RSAKeyLength=option\n"
    "    Length to use when creating an RSA key set (512 | 1024 | *2048 | 4096)\n"
    "--RSAExponent=option\n"
    "    Length to use when creating an RSA key set (Small | *Large)\n"
    "--SelfPath=file path\n"
    "    The path to write the self-signed certificate file (can be \"stdout\")\n"
    "--SelfCert=certificate property\n"
    "    Set the properties to be used when creating a self-signed ceretificate \n"
    "    (Eg. /SelfCert=expiration:01/01/2017\n"
    "--SelfKey=path\n"
    "    The path to the RSA private key file\n"
    "--SigPriKey=path\n"
    "    The RSA key used to sign messages\n"
    "--SigPubKey=path\n"
    "    The RSA key used to verify signatures\n"
    "--SigDigest=OpenSSL digest method\n"
    "    Specifies the signing digest method (md4 | md5 | mdc2 | ripemd160 | sha | \n"
    "    sha1 | sha224 | *sha256 | sha384 | sha512 | whirlpool\n"
    "--SigPath=file path\n"
    "    The path to the signature file (can be \"stdin\")\n"
    "--SigFormat=option\n"
    "    Format of the signature file (Raw | *Hex | Base32 | Base64)\n"
    "--SigTemplate=file path\n"
    "    A text template or file path to be used when emitting the result \n"
    "    (default={signature})\n"
    "--HashDigest=OpenSSL digest method\n"
    "    Specifies the signing digest method (md4 | md5 | mdc2 | ripemd160 | sha | \n"
    "    sha1 | sha224 | *sha256 | sha384 | sha512 | whirlpool)\n"
    "--HashPath=file path\n"
    "    The path to the hash file (can be \"stdin\")\n"
    "--HashFormat=option\n"
    "    Format of the signature file (Raw | *Hex | Base32 | Base64)\n"
    "--Macro=substitution macro\n"
    "    Add a substitution macro. Eg. /Macro={sig1}:{signature}\n"
    "--WebServer=web server property\n"
    "    Set webserver properties where valid properties are: port, protocol, \n"
    "    service, maxqueues, maxthreads and backlog. Eg. /WebServer=port:1234\n"
    "-rJSON registration data, --Registration=JSON registration data\n"
    "    a JSON registration packet used to identify a device. (Eg. \n"
    "    /r={\"EMail\":\"\",\"Host\":\"dev1.example.com\",\"ID\":\"a2a2a57d\",\"Model\":\"xyz\",\"Name\":\"dev1\",\"SerialNo\":\"1234567\"}\n"
    "--Server=URI\n"
    "    Specifies the external Tramont web server\n"
    "--SSLVerification=mode\n"
    "    Verification mode for SSL context (None | Relaxed | Strict)\n"
    "--PrivateCert=path\n"
    "    If used, the path to a client certificate\n"
    "--PrivateKey=path\n"
    "    If used, the path to a client RSA key\n"
    "--ActivateObject=encrypted data\n"
    "    Encrypted Agent activation information\n"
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
