// Option processing, the status handler and line reading of the application class.
#include "agent/Kadrill.h"
#include "tests/support/CaptureChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Delegate.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class TestKadrill : public Kadrill
{
public:
    using Kadrill::helpRequested;
    using Kadrill::macroProps;
    using Kadrill::selfCertProps;
    using Kadrill::webServerProps;
};

// The framework allows one application object at a time.
struct Parsed
{
    Poco::AutoPtr<TestKadrill> app;
    std::string out;
};

Parsed Parse(const std::vector<std::string>& words)
{
    std::vector<std::string> storage{"Kadrill"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : storage)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    Parsed parsed;
    parsed.app = new TestKadrill;
    testing::internal::CaptureStdout();
    parsed.app->init(static_cast<int>(storage.size()), argv.data());
    parsed.out = testing::internal::GetCapturedStdout();
    return parsed;
}

const char* const kHelpStart = "usage: Kadrill [OPTIONS]\nAn Qor Tramont Agent Package Utility\n\n";

// A case's text as a test name: letters and digits, everything else '_'.
std::string TestName(const std::string& text)
{
    std::string name;
    for (char ch : text)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

struct BindingCase
{
    const char* word;
    const char* key;
    const char* value;
};

class OptionBinding : public testing::TestWithParam<BindingCase>
{
};

TEST_P(OptionBinding, StoresTheValueUnderItsKey)
{
    const BindingCase& c = GetParam();
    Parsed p = Parse({c.word});
    EXPECT_FALSE(p.app->helpRequested);
    EXPECT_EQ(p.out, "");
    ASSERT_TRUE(p.app->config().has(c.key));
    EXPECT_EQ(p.app->config().getString(c.key), c.value);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionBinding, testing::Values(
    BindingCase{"--VerboseLogFile=/tmp/v.log", "VerboseLogFile", "/tmp/v.log"},
    BindingCase{"--VerboseLogFile", "VerboseLogFile", ""},
    BindingCase{"--LogLevel=error", "LogLevel", "error"},
    BindingCase{"--LogFile", "LogFile", ""},
    BindingCase{"--LogFile=/tmp/k.log", "LogFile", "/tmp/k.log"},
    BindingCase{"--CreateCert", "CreateCert", ""},
    BindingCase{"--CreateKeys", "CreateKeys", ""},
    BindingCase{"--GenSig", "GenSig", ""},
    BindingCase{"--VerSig", "VerSig", ""},
    BindingCase{"--GenHash", "GenHash", ""},
    BindingCase{"--Dispatch", "Dispatch", ""},
    BindingCase{"--WebServers", "WebServers", ""},
    BindingCase{"--Passphrase=open sesame", "Passphrase", "open sesame"},
    BindingCase{"--CA=/etc/ca.pem", "CA", "/etc/ca.pem"},
    BindingCase{"--CipherType=aes128", "CipherType", "aes128"},
    BindingCase{"--DeployDir=/opt/pkg", "DeployDir", "/opt/pkg"},
    BindingCase{"--Heartbeat=10", "Heartbeat", "10"},
    BindingCase{"--CmdStdout=Text", "CmdStdout", "Text"},
    BindingCase{"--CmdStderr=Off", "CmdStderr", "Off"},
    BindingCase{"--CommandThreads=4", "CommandThreads", "4"},
    BindingCase{"--RSAPriKey=pri.pem", "RSAPriKey", "pri.pem"},
    BindingCase{"--RSAPubKey=pub.pem", "RSAPubKey", "pub.pem"},
    BindingCase{"--RSAKeyLength=2048", "RSAKeyLength", "2048"},
    BindingCase{"--RSAKeyLength=512", "RSAKeyLength", "512"},
    BindingCase{"--RSAExponent=Small", "RSAExponent", "Small"},
    BindingCase{"--SelfPath=cert.pem", "SelfPath", "cert.pem"},
    BindingCase{"--SelfCert=serial:12", "SelfCert", "serial:12"},
    BindingCase{"--SelfKey=key.pem", "SelfKey", "key.pem"},
    BindingCase{"--SigPriKey=spri.pem", "SigPriKey", "spri.pem"},
    BindingCase{"--SigPubKey=spub.pem", "SigPubKey", "spub.pem"},
    BindingCase{"--SigDigest=sha512", "SigDigest", "sha512"},
    BindingCase{"--SigPath=stdout", "SigPath", "stdout"},
    BindingCase{"--SigFormat=Base32", "SigFormat", "Base32"},
    BindingCase{"--SigTemplate={signature1}", "SigTemplate", "{signature1}"},
    BindingCase{"--HashDigest=md5", "HashDigest", "md5"},
    BindingCase{"--HashPath=out.hash", "HashPath", "out.hash"},
    BindingCase{"--HashFormat=Raw", "HashFormat", "Raw"},
    BindingCase{"--Registration={\"ID\":\"a2\"}", "Registration", "{\"ID\":\"a2\"}"},
    BindingCase{"-r{\"ID\":\"b3\"}", "Registration", "{\"ID\":\"b3\"}"},
    BindingCase{"--Server=https://127.0.0.1:9", "Server", "https://127.0.0.1:9"},
    BindingCase{"--SSLVerification=Relaxed", "SSLVerification", "Relaxed"},
    BindingCase{"--PrivateCert=c.pem", "PrivateCert", "c.pem"},
    BindingCase{"--PrivateKey=k.pem", "PrivateKey", "k.pem"},
    BindingCase{"--ActivateObject=QUJD", "ActivateObject", "QUJD"}),
    [](const testing::TestParamInfo<BindingCase>& info) {
        const std::string word = info.param.word;
        return TestName(word.substr(word.find_first_not_of('-')));
    });

TEST(OptionBinding, RequiredValueMayBeTheNextWord)
{
    Parsed p = Parse({"--HashPath", "out.hash", "input.bin"});
    EXPECT_FALSE(p.app->helpRequested);
    EXPECT_EQ(p.app->config().getString("HashPath"), "out.hash");
}

TEST(OptionBinding, PrivateKeyLeavesPrivateCertAlone)
{
    Parsed p = Parse({"--PrivateKey=k.pem"});
    EXPECT_FALSE(p.app->config().has("PrivateCert"));
}

TEST(OptionBinding, RepeatableOptionsStoreNoKey)
{
    Parsed p = Parse({"--Macro={a}:1", "--WebServer=port:1"});
    EXPECT_FALSE(p.app->helpRequested);
    EXPECT_FALSE(p.app->config().has("Macro"));
    EXPECT_FALSE(p.app->config().has("WebServer"));
}

struct ErrorCase
{
    const char* what;
    std::vector<std::string> words;
    const char* reason;  // the line before the help
};

class OptionError : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(OptionError, NamesTheOptionAndTheReasonThenShowsTheHelpAndRequestsNothing)
{
    Parsed p = Parse(GetParam().words);
    EXPECT_TRUE(p.app->helpRequested);
    const std::string reason = std::string("Kadrill: ") + GetParam().reason + "\n";
    EXPECT_THAT(p.out, testing::StartsWith(reason + kHelpStart));
    EXPECT_EQ(p.out.find("Exception"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionError, testing::Values(
    ErrorCase{"undefined option", {"--NoSuchOption"}, "unknown option NoSuchOption"},
    ErrorCase{"undefined short option", {"-x"}, "unknown option x"},
    ErrorCase{"ambiguous option", {"--Log=x"}, "ambiguous option Log=x (the start of more than one option)"},
    ErrorCase{"key length outside the list", {"--RSAKeyLength=3072"},
              "--RSAKeyLength=3072 is not accepted (one of: 512, 1024, 2048, 4096)"},
    ErrorCase{"key length with a suffix", {"--RSAKeyLength=20480"},
              "--RSAKeyLength=20480 is not accepted (one of: 512, 1024, 2048, 4096)"},
    ErrorCase{"exponent in lower case", {"--RSAExponent=large"},
              "--RSAExponent=large is not accepted (one of: Small, Large)"},
    ErrorCase{"signature format in lower case", {"--SigFormat=hex"},
              "--SigFormat=hex is not accepted (one of: Raw, Hex, Base32, Base64)"},
    ErrorCase{"hash format unknown", {"--HashFormat=Base16"},
              "--HashFormat=Base16 is not accepted (one of: Raw, Hex, Base32, Base64)"},
    ErrorCase{"verification mode in lower case", {"--SSLVerification=strict"},
              "--SSLVerification=strict is not accepted (one of: None, Relaxed, Strict)"},
    ErrorCase{"two actions", {"--CreateKeys", "--Dispatch"},
              "only one action option may be given, Dispatch is a second one"},
    ErrorCase{"SelfCert twice", {"--SelfCert=serial:1", "--SelfCert=subject:x"},
              "option given more than once: SelfCert"},
    ErrorCase{"Passphrase twice", {"--Passphrase=a", "--Passphrase=b"}, "option given more than once: Passphrase"},
    ErrorCase{"missing required value", {"--LogLevel"}, "missing value: LogLevel requires value"},
    ErrorCase{"value on an option without one", {"--GenHash=yes"}, "option takes no value: GenHash=yes"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return TestName(info.param.what); });

std::string WithoutBlanks(const std::string& text)
{
    std::string out;
    for (char ch : text)
        if (ch != ' ' && ch != '\n')
            out += ch;
    return out;
}

// Every character of every description is shown, on the lines below its
// option (the formatter used to drop a character where it broke a long word).
TEST(HelpText, EveryDescriptionIsWholeOnItsOwnLines)
{
    Parsed p = Parse({"--help"});
    const std::string help = WithoutBlanks(p.out);
    int options = 0;
    for (const Poco::Util::Option& option : p.app->options())
    {
        const std::string& description = option.description();
        if (description.empty())
            continue;
        ++options;
        SCOPED_TRACE(option.fullName());
        EXPECT_NE(help.find(WithoutBlanks("--" + option.fullName())), std::string::npos);
        EXPECT_NE(help.find(WithoutBlanks(description)), std::string::npos);
        EXPECT_NE(p.out.find("\n    " + description.substr(0, description.find(' '))), std::string::npos);
    }
    EXPECT_EQ(options, 43);
    for (const char* whole : {"(default=trace", "(default={signature})",
                              "/SelfCert=expiration:01/01/2017", "/WebServer=port:1234",
                              R"(/r={"EMail":"","Host":"dev1.example.com","ID":"a2a2a57d","Model":"xyz",)"
                              R"("Name":"dev1","SerialNo":"1234567"})"})
        EXPECT_THAT(p.out, testing::HasSubstr(whole));
}

TEST(HelpOption, StopsOptionProcessing)
{
    Parsed p = Parse({"--help", "--NoSuchOption"});
    EXPECT_TRUE(p.app->helpRequested);
    // One help only: the word after the help option is not taken as an option.
    const std::string::size_type first = p.out.find(kHelpStart);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(p.out.find(kHelpStart, 1), std::string::npos);
}

TEST(PropertyOptions, MacrosFillSetsAndRepeatedNamesStartTheNext)
{
    Parsed p = Parse({"--Macro={sig1}:{signature}", "--Macro={sig2}:{signature}",
                      "--Macro={sig1}:later", "--Macro=no-colon"});
    EXPECT_FALSE(p.app->helpRequested);
    ASSERT_EQ(p.app->macroProps.size(), 2u);
    EXPECT_EQ(p.app->macroProps[0], (Kadrill::PropertySet{{"{sig1}", "{signature}"}, {"{sig2}", "{signature}"}}));
    EXPECT_EQ(p.app->macroProps[1], (Kadrill::PropertySet{{"{sig1}", "later"}}));
}

TEST(PropertyOptions, ValueSplitsAtTheFirstColon)
{
    Parsed p = Parse({"--WebServer=binding:127.0.0.1:80", "--SelfCert=subject:CN=a"});
    ASSERT_EQ(p.app->webServerProps.size(), 1u);
    EXPECT_EQ(p.app->webServerProps[0].at("binding"), "127.0.0.1:80");
    ASSERT_EQ(p.app->selfCertProps.size(), 1u);
    EXPECT_EQ(p.app->selfCertProps[0].at("subject"), "CN=a");
}

using kvt_test::CaptureChannel;

TEST(StatusHandler, LogsAtThePriorityOfTheCategory)
{
    Parsed p = Parse({});
    Poco::Logger& log = p.app->logger();
    Poco::AutoPtr<CaptureChannel> channel = new CaptureChannel;
    log.setChannel(channel);
    log.setLevel(Poco::Message::PRIO_TRACE);

    using CmdPackages::StatusUpdate;
    struct Row
    {
        StatusUpdate::eStatCat category;
        Poco::Message::Priority priority;
        const char* line;
    };
    const Row rows[] = {
        {StatusUpdate::warning, Poco::Message::PRIO_WARNING, "warning: w"},
        {StatusUpdate::failed, Poco::Message::PRIO_ERROR, "failed: w"},
        {StatusUpdate::information, Poco::Message::PRIO_INFORMATION, "information: w"},
        {StatusUpdate::processing, Poco::Message::PRIO_DEBUG, "processing: w"},
        {StatusUpdate::complete, Poco::Message::PRIO_DEBUG, "complete: w"},
        {StatusUpdate::incomplete, Poco::Message::PRIO_DEBUG, "incomplete: w"},
        {StatusUpdate::success, Poco::Message::PRIO_DEBUG, "success: w"},
    };
    for (const Row& row : rows)
    {
        StatusUpdate update(row.category, "w");
        p.app->StatusHandler(nullptr, update);
    }
    ASSERT_EQ(channel->messages.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        EXPECT_EQ(channel->messages[i].getPriority(), rows[i].priority) << rows[i].line;
        EXPECT_EQ(channel->messages[i].getText(), rows[i].line);
        EXPECT_EQ(channel->messages[i].getSource(), log.name());
    }
    log.setChannel(nullptr);
}

TEST(StatusHandler, LogsOnlyWhatTheLevelAdmits)
{
    Parsed p = Parse({});
    Poco::Logger& log = p.app->logger();
    Poco::AutoPtr<CaptureChannel> channel = new CaptureChannel;
    log.setChannel(channel);
    log.setLevel(Poco::Message::PRIO_WARNING);

    using CmdPackages::StatusUpdate;
    for (StatusUpdate::eStatCat category : {StatusUpdate::processing, StatusUpdate::information,
                                            StatusUpdate::warning, StatusUpdate::failed})
    {
        StatusUpdate update(category, "x");
        p.app->StatusHandler(nullptr, update);
    }
    ASSERT_EQ(channel->messages.size(), 2u);
    EXPECT_EQ(channel->messages[0].getText(), "warning: x");
    EXPECT_EQ(channel->messages[1].getText(), "failed: x");
    log.setChannel(nullptr);
}

TEST(Status, RaisesACopyWithANullSenderOnTheCallingThread)
{
    Parsed p = Parse({});
    struct Listener
    {
        int calls = 0;
        const void* sender = reinterpret_cast<const void*>(1);
        std::thread::id thread;
        std::string message;
        void On(const void* s, CmdPackages::StatusUpdate& u)
        {
            ++calls;
            sender = s;
            thread = std::this_thread::get_id();
            message = u.message;
            u.message = "changed by a listener";
        }
    } listener;
    p.app->statusEvent += Poco::delegate(&listener, &Listener::On);
    const CmdPackages::StatusUpdate update(CmdPackages::StatusUpdate::processing, "step");
    p.app->Status(update);
    p.app->statusEvent -= Poco::delegate(&listener, &Listener::On);

    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.sender, nullptr);
    EXPECT_EQ(listener.thread, std::this_thread::get_id());
    EXPECT_EQ(listener.message, "step");
    EXPECT_EQ(update.message, "step");
}

TEST(ReadLine, ReadsLinesAndKeepsTheTextAtTheEnd)
{
    Parsed p = Parse({});
    std::istringstream in("first\nsecond");
    std::string line;
    EXPECT_TRUE(p.app->ReadLine(in, &line));
    EXPECT_EQ(line, "first");
    EXPECT_TRUE(p.app->ReadLine(in, &line));
    EXPECT_EQ(line, "second");
    EXPECT_TRUE(in.eof());

    line = "unchanged";
    EXPECT_TRUE(p.app->ReadLine(in, &line));
    EXPECT_EQ(line, "unchanged");
    EXPECT_TRUE(p.app->ReadLine(in, nullptr));
}

TEST(ReadLine, BadStreamGivesFalse)
{
    Parsed p = Parse({});
    std::istringstream in("x\n");
    in.setstate(std::ios::badbit);
    std::string line = "kept";
    EXPECT_FALSE(p.app->ReadLine(in, &line));
    EXPECT_EQ(line, "kept");
}

} // namespace
