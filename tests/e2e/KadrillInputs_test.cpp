// Kadrill's actions on inputs and outputs that cannot be used as they are:
// unreadable inputs, an output that is also an input, templates with any
// bytes, and log files that cannot be written; and the lines a normal run logs.
#include "tests/e2e/KadrillSandbox.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kvt_test::RunResult;
using kvt_test::Sandbox;

// "@" in a text stands for the sandbox's directory.
std::string ExpandAt(const Sandbox& box, std::string text)
{
    const std::string::size_type at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, box.PathOf(""));
    return text;
}

// One key pair for every test; each sandbox copies it in.
class KadrillInputs : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_keys = new kvt_test::TempDir;
        ASSERT_EQ(kvt_test::RunProcess("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                                   "-out", s_keys->file("pri.pem")}).exitCode, 0);
        ASSERT_EQ(kvt_test::RunProcess("openssl", {"pkey", "-in", s_keys->file("pri.pem"), "-pubout", "-out",
                                                   s_keys->file("pub.pem")}).exitCode, 0);
    }

    static void TearDownTestSuite()
    {
        delete s_keys;
        s_keys = nullptr;
    }

    void SetUp() override
    {
        for (const char* name : {"pri.pem", "pub.pem"})
            box.Write(name, kvt_test::ReadFile(s_keys->file(name)));
        box.Write("in.txt", "hello");
        Poco::File(box.PathOf("folder")).createDirectories();
    }

    std::vector<std::string> Expand(const std::vector<std::string>& words) const
    {
        std::vector<std::string> out;
        for (const std::string& word : words)
            out.push_back(ExpandAt(box, word));
        return out;
    }

    static kvt_test::TempDir* s_keys;
    Sandbox box;
};

kvt_test::TempDir* KadrillInputs::s_keys = nullptr;

struct FailureCase
{
    const char* name;
    std::vector<std::string> words;
    const char* failed;     // the action's failed line
    const char* reason;     // part of the exception's text, "@" for the sandbox
    const char* complete;   // the line a success would give
};

// Each case fails, names the file it could not use, reports no success and
// leaves the input as it was.
void ExpectFailure(const Sandbox& box, const RunResult& r, const FailureCase& c)
{
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_THAT(r.err, testing::HasSubstr(std::string("failed: ") + c.failed)) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(ExpandAt(box, c.reason))) << r.err;
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr(std::string("complete: ") + c.complete))) << r.err;
    EXPECT_EQ(box.Read("in.txt"), "hello");
}

const FailureCase kUnreadable[] = {
    {"GenHashOfADirectory", {"--GenHash", "--HashPath=@out.hash", "@folder"}, "exception generating cryptographic hash",
     "unable to open target file for reading: @folder is a directory", "cryptographic hash has been generated"},
    {"GenSigOfADirectory", {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@out.sig", "@in.txt", "@folder"},
     "exception generating signature", "unable to open target file for reading: @folder is a directory",
     "signature has been generated"},
    {"VerSigOfADirectory", {"--VerSig", "--SigPubKey=@pub.pem", "--SigPath=@in.txt", "@folder"},
     "exception verifying signature", "unable to open target file for reading: @folder is a directory",
     "signature is verified to be correct"},
    {"VerSigWithADirectoryAsSignature", {"--VerSig", "--SigPubKey=@pub.pem", "--SigPath=@folder", "@in.txt"},
     "exception verifying signature", "unable to open signature file for reading: @folder is a directory",
     "signature is verified to be correct"},
    {"GenSigWithADirectoryAsTemplate",
     {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@out.sig", "--SigTemplate=@folder", "@in.txt"},
     "exception generating signature", "unable to open signature template for reading: @folder is a directory",
     "signature has been generated"},
    // The output is the input under its own name or another one.
    {"HashPathIsTheInput", {"--GenHash", "--HashPath=@in.txt", "@in.txt"}, "exception generating cryptographic hash",
     "the output file @in.txt is also an input", "cryptographic hash has been generated"},
    {"HashPathLinksToTheInput", {"--GenHash", "--HashPath=@link.txt", "@in.txt"},
     "exception generating cryptographic hash", "is also an input", "cryptographic hash has been generated"},
    {"SigPathIsAnInput", {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@in.txt", "@pub.pem", "@in.txt"},
     "exception generating signature", "the output file @in.txt is also an input", "signature has been generated"},
    {"SigPathIsThePrivateKey", {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@pri.pem", "@in.txt"},
     "exception generating signature", "the output file @pri.pem is also an input", "signature has been generated"},
    {"SigPathIsTheTemplate", {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@in.txt", "--SigTemplate=@in.txt", "@pub.pem"},
     "exception generating signature", "the output file @in.txt is also an input", "signature has been generated"},
};

class KadrillUnusableFiles : public KadrillInputs, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(KadrillUnusableFiles, FailNamingTheFileAndDestroyNothing)
{
    const FailureCase& c = GetParam();
    ASSERT_EQ(::symlink(box.PathOf("in.txt").c_str(), box.PathOf("link.txt").c_str()), 0);
    const std::string key = box.Read("pri.pem");
    const RunResult r = box.Run(Expand(c.words));
    ExpectFailure(box, r, c);
    EXPECT_EQ(box.Read("pri.pem"), key);
    EXPECT_FALSE(box.Exists("out.hash"));
    EXPECT_FALSE(box.Exists("out.sig"));
}

INSTANTIATE_TEST_SUITE_P(Cases, KadrillUnusableFiles, testing::ValuesIn(kUnreadable),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(KadrillInputs, FailedActionLeavesAnEarlierOutputAsItWas)
{
    box.Write("out.hash", "earlier digest");
    const RunResult r = box.Run(Expand({"--GenHash", "--HashPath=@out.hash", "@folder"}));
    EXPECT_THAT(r.err, testing::HasSubstr("incomplete: failed to generate hash"));
    EXPECT_EQ(box.Read("out.hash"), "earlier digest");
}

TEST_F(KadrillInputs, TemplateBytesThatAreNotUtf8AreKeptAroundTheSignature)
{
    box.Write("template.txt", "sig=\xff{signature}\xfe\n");
    const RunResult r = box.Run(Expand({"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@out.sig",
                                        "--SigTemplate=@template.txt", "@in.txt"}));
    ASSERT_THAT(r.err, testing::HasSubstr("complete: signature has been generated"));
    const RunResult signature =
        box.Run(Expand({"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=stdout", "@in.txt"}));
    ASSERT_EQ(signature.out.size(), 512u) << signature.err;
    EXPECT_EQ(box.Read("out.sig"), "sig=\xff" + signature.out + "\xfe\n");

    // The same bytes given as the template text itself.
    const RunResult inline_ = box.Run(Expand({"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=stdout",
                                              "--SigTemplate=\xc3{signature}", "@in.txt"}));
    EXPECT_EQ(inline_.out, "\xc3" + signature.out);
}

// A log file that cannot be opened or written, or a link at its path: a
// message naming it, exit 64, and no action run (the hash would be written
// otherwise).
TEST_F(KadrillInputs, LogFileThatCannotBeUsedStopsTheRunWithAMessage)
{
    const struct
    {
        const char* option;
        const char* named;
    } cases[] = {
        {"--LogFile=/nonexistent/x.log", "/nonexistent/x.log"},
        {"--LogFile=@folder", "@folder"},
        {"--LogFile=/dev/full", "/dev/full"},
        {"--VerboseLogFile=/nonexistent/v.log", "/nonexistent/v.log"},
        // A link would carry the log into whatever it leads to.
        {"--LogFile=@linked.log", "@linked.log"},
        {"--LogFile=@dangling.log", "@dangling.log"},
        {"--VerboseLogFile=@linked.log", "@linked.log"},
    };
    box.Write("victim.txt", "keep me");
    ASSERT_EQ(0, ::symlink(box.PathOf("victim.txt").c_str(), box.PathOf("linked.log").c_str()));
    ASSERT_EQ(0, ::symlink(box.PathOf("absent.txt").c_str(), box.PathOf("dangling.log").c_str()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.option);
        const RunResult r = box.Run(Expand({c.option, "--GenHash", "--HashPath=@out.hash", "@in.txt"}));
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_THAT(r.err, testing::HasSubstr("Kadrill: unable to set up logging: cannot open or write the log file " +
                                              ExpandAt(box, c.named)));
        EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("generating cryptographic hash")));
        EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("terminate")));
        EXPECT_FALSE(box.Exists("out.hash"));
    }
    EXPECT_EQ(box.Read("victim.txt"), "keep me");
    EXPECT_FALSE(box.Exists("absent.txt"));
}

// A normal run of each action says each step once and logs nothing that
// looks like a failure.
TEST_F(KadrillInputs, NormalRunsLogEachStepOnceAndNoErrors)
{
    box.Run(Expand({"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=@in.sig", "@in.txt"}));
    const struct
    {
        const char* name;
        std::vector<std::string> words;
        const char* input;
        bool stepsOnce;  // the web servers make two key pairs, one for the CA
    } cases[] = {
        {"CreateKeys", {"--CreateKeys", "--RSAPriKey=@new.pem", "--RSAPubKey=@new.pub.pem"}, "", true},
        {"CreateCert", {"--CreateCert", "--SelfPath=@cert.pem", "--SelfKey=@pri.pem"}, "", true},
        {"GenSig", {"--GenSig", "--SigPriKey=@pri.pem", "--SigPath=stdout", "@in.txt"}, "", true},
        {"VerSig", {"--VerSig", "--SigPubKey=@pub.pem", "--SigPath=@in.sig", "@in.txt"}, "", true},
        {"GenHash", {"--GenHash", "--HashPath=stdout", "@in.txt"}, "", true},
        {"WebServers", {"--WebServers", "--WebServer=port:0"}, "\n", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RunResult r = box.Run(Expand(c.words), c.input);
        EXPECT_THAT(r.err, testing::HasSubstr("complete: ")) << r.err;
        std::map<std::string, int> seen;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
        {
            const std::string::size_type at = line.find(" processing: ");
            if (c.stepsOnce && at != std::string::npos)
            {
                EXPECT_EQ(++seen[line.substr(at)], 1) << line;
            }
        }
        for (const char* noise : {"failed:", "error", "TryToReadFromFile", "warning:"})
            EXPECT_THAT(r.err, testing::Not(testing::HasSubstr(noise))) << r.err;
    }
}

// A directive line of 128 MiB read with a bound of 4 MiB: refused with a
// warning, the next line read as usual, and the program's peak memory near
// that of a run without the long line (it keeps none of it).
TEST_F(KadrillInputs, ADirectiveLinePastThePacketSizeLimitIsSkippedWithinItsBound)
{
    box.Configure("PacketSizeLimit = 4194304\n");
    // The lines are made by a shell: a child forked from this process would
    // count this process's memory as its own.
    const auto dispatch = [this](const std::string& lines) {
        kvt_test::RunOptions options;
        options.workingDir = box.PathOf("");
        options.env["TMPDIR"] = box.PathOf("tmp");
        const RunResult r = kvt_test::RunProcess(
            "/bin/sh", {"-c", "{ " + lines + "; } | exec ./Kadrill --Dispatch --SigPubKey=pub.pem stdin"}, options);
        rusage usage{};
        EXPECT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
        return std::make_pair(r, usage.ru_maxrss);  // the largest of the children so far
    };
    const long usual = dispatch("printf '{}\\nnot a packet\\n'").second;
    const auto flooded =
        dispatch("printf '{'; head -c 134217728 /dev/zero | tr '\\0' a; printf '}\\nnot a packet\\n'");
    const std::string& err = flooded.first.err;
    EXPECT_THAT(err, testing::HasSubstr(
                         "warning: directive line longer than 4194304 bytes, the PacketSizeLimit -- skipping"));
    EXPECT_THAT(err, testing::HasSubstr("warning: each line in a directive file must begin with '{'."));
    EXPECT_THAT(err, testing::HasSubstr("dispatched directives"));
    EXPECT_LT(flooded.second - usual, 32 * 1024) << "KiB more at the peak than a usual run's " << usual;
}

} // namespace
