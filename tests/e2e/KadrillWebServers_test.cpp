// The WebServers action of the real Kadrill binary: servers from the command
// line and from the configuration file, checked with openssl and curl on
// loopback, and stopped by a line on standard input.
#include "tests/support/RunProcess.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/RegularExpression.h>
#include <Poco/TemporaryFile.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvt_test::ReadFile;
using kvt_test::RunOptions;
using kvt_test::RunProcess;
using kvt_test::RunResult;
using kvt_test::WriteFile;

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++n;
    return n;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Kadrill running in the background: its log (standard error) is collected
// as it comes, and a line on standard input stops it. The destructor makes
// sure the process is gone, also when a test fails half-way.
class RunningKadrill
{
public:
    RunningKadrill(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                   const Poco::Process::Env& env)
        : _handle(Poco::Process::launch(program, args, dir, &_in, &_out, &_err, env))
    {
        std::signal(SIGPIPE, SIG_IGN);
        _outReader = std::thread([this] { Drain(_out, nullptr); });
        _errReader = std::thread([this] { Drain(_err, &_log); });
    }

    ~RunningKadrill()
    {
        if (_exitCode < 0)
            Finish();
    }

    // Waits until the log holds the text the given number of times, or the
    // program has closed its output. Returns the log.
    std::string WaitFor(const std::string& text, std::size_t times)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Generous: only a program that hangs before logging reaches it.
        _changed.wait_for(lock, std::chrono::seconds(120),
                          [&] { return Count(_log, text) >= times || _ended == 2; });
        return _log;
    }

    // Sends the line that stops the servers and returns the exit code.
    int Stop(const std::string& line = "\n")
    {
        Poco::PipeOutputStream in(_in);
        in << line << std::flush;
        return Finish();
    }

    std::string Log()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _log;
    }

private:
    void Drain(Poco::Pipe& pipe, std::string* sink)
    {
        Poco::PipeInputStream in(pipe);
        std::string line;
        while (std::getline(in, line))
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (sink)
                *sink += line + "\n";
            _changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(_mutex);
        ++_ended;
        _changed.notify_all();
    }

    int Finish()
    {
        CloseInput();
        {
            // A program that ignores its closed input is ended by force.
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_changed.wait_for(lock, std::chrono::seconds(60), [this] { return _ended == 2; }))
                Poco::Process::kill(_handle);
        }
        _outReader.join();
        _errReader.join();
        _exitCode = _handle.wait();
        return _exitCode;
    }

    void CloseInput()
    {
        if (!_inClosed)
            _in.close(Poco::Pipe::CLOSE_WRITE);
        _inClosed = true;
    }

    Poco::Pipe _in, _out, _err;
    Poco::ProcessHandle _handle;
    std::thread _outReader, _errReader;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _log;
    int _ended = 0;
    bool _inClosed = false;
    int _exitCode = -1;
};

struct ServerURL
{
    std::string scheme;
    std::string host;
    std::string port;
};

std::vector<ServerURL> ServersIn(const std::string& log)
{
    std::vector<ServerURL> servers;
    Poco::RegularExpression pattern("processing: Server: ([a-z]+)://([0-9.]+):([0-9]+)");
    Poco::RegularExpression::MatchVec match;
    std::string::size_type offset = 0;
    while (pattern.match(log, offset, match) > 0)
    {
        servers.push_back({log.substr(match[1].offset, match[1].length), log.substr(match[2].offset, match[2].length),
                           log.substr(match[3].offset, match[3].length)});
        offset = match[0].offset + match[0].length;
    }
    return servers;
}

class KadrillWebServers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::Path path(Poco::Path::temp());
        path.pushDirectory("kadrill-web-" + Poco::Path(Poco::TemporaryFile::tempName()).getFileName());
        dir = path.toString();
        Poco::File(Path("tmp")).createDirectories();
        ASSERT_EQ(::symlink(KADRILL_BIN, Path("Kadrill").c_str()), 0);
    }

    void TearDown() override { Poco::File(dir).remove(true); }

    std::string Path(const std::string& name) const { return dir + name; }

    // The program's temporary directory, where its CA file lives.
    Poco::Process::Env Environment() const { return {{"TMPDIR", Path("tmp")}}; }

    std::vector<std::string> TemporaryFiles() const
    {
        std::vector<std::string> names;
        Poco::File(Path("tmp")).list(names);
        return names;
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& input = std::string()) const
    {
        RunOptions options;
        options.input = input;
        options.workingDir = dir;
        options.env = {{"TMPDIR", Path("tmp")}};
        return RunProcess(Path("Kadrill"), args, options);
    }

    void Configure(const std::string& elements) const
    {
        WriteFile(Path("Kadrill.xml"), "<config>" + elements + "</config>");
    }

    static RunResult Curl(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-sS", "--http1.0", "-H", "Connection: close", "--noproxy", "*"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProcess("curl", all);
    }

    static RunResult SClient(const std::string& port, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + port, "-showcerts"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess("openssl", args, std::string());
    }

    std::string dir;
};

// curl: 52 is an empty reply (no observer answers), reached only once TLS
// verification passed; 60 is a certificate that does not verify; 7 means
// nothing listens.
const int kEmptyReply = 52;
const int kUnverified = 60;
const int kNotListening = 7;

TEST_F(KadrillWebServers, CommandLineServersRunUntilALineArrives)
{
    RunningKadrill kadrill(Path("Kadrill"),
                           {"--WebServers", "--WebServer=port:0", "--WebServer=ssl-mode:Relaxed",
                            "--WebServer=port:0", "--WebServer=protocol:http",
                            // a third set without a port
                            "--WebServer=protocol:https", "--SelfCert=expiration:2040-01-01"},
                           dir, Environment());
    const std::string log = kadrill.WaitFor("processing: Server: ", 2);
    const auto servers = ServersIn(log);
    ASSERT_EQ(servers.size(), 2u) << log;
    EXPECT_TRUE(Contains(log, "port number not specified for web server")) << log;
    EXPECT_TRUE(Contains(log, "warning: unable to create all local webservers")) << log;
    EXPECT_EQ(servers[0].scheme, "https");
    EXPECT_EQ(servers[1].scheme, "http");
    for (const auto& server : servers)
    {
        EXPECT_EQ(server.host, "127.0.0.1");
        EXPECT_NE(server.port, "0");
    }

    // The CA file is alone in the one folder of the program's temporary
    // directory, an owner-only one.
    const auto temporary = TemporaryFiles();
    ASSERT_EQ(temporary.size(), 1u);
    std::vector<std::string> inFolder;
    Poco::File(Path("tmp/" + temporary.front())).list(inFolder);
    ASSERT_EQ(inFolder.size(), 1u);
    struct stat folder{};
    ASSERT_EQ(::lstat(Path("tmp/" + temporary.front()).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const std::string ca = Path("ca-copy.pem");
    WriteFile(ca, ReadFile(Path("tmp/" + temporary.front() + "/" + inFolder.front())));

    const std::string https = "https://127.0.0.1:" + servers[0].port + "/";
    RunResult r = Curl({"--cacert", ca, https});
    EXPECT_EQ(r.exitCode, kEmptyReply) << r.err;
    r = RunProcess("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                               "1", "-keyout", Path("other-key.pem"), "-out", Path("other-ca.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Curl({"--cacert", Path("other-ca.pem"), https});
    EXPECT_EQ(r.exitCode, kUnverified) << r.err;
    r = Curl({"http://127.0.0.1:" + servers[1].port + "/"});
    EXPECT_EQ(r.exitCode, kEmptyReply) << r.err;

    // The generated certificate is issued for 127.0.0.1 by the written CA.
    r = SClient(servers[0].port, {"-CAfile", ca, "-verify_return_error"});
    EXPECT_TRUE(Contains(r.out, "Verify return code: 0 (ok)")) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "CN = 127.0.0.1")) << r.out;

    EXPECT_EQ(kadrill.Stop(), 64);
    const std::string end = kadrill.Log();
    EXPECT_TRUE(Contains(end, "complete: terminating webservers")) << end;
    EXPECT_TRUE(TemporaryFiles().empty());
    EXPECT_EQ(Curl({"--cacert", ca, https}).exitCode, kNotListening);
    EXPECT_EQ(Curl({"http://127.0.0.1:" + servers[1].port + "/"}).exitCode, kNotListening);
}

TEST_F(KadrillWebServers, ConfiguredCertificateBehindAPassphrase)
{
    const RunResult made = RunProcess("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-subj", "/CN=127.0.0.1",
                                                  "-days", "30", "-keyout", Path("key.pem"), "-out",
                                                  Path("cert.pem"), "-passout", "pass:key pass"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Configure("<WebServers/><Passphrase>run pass</Passphrase>"
              "<WebServer><Prop>port:0</Prop><Prop>ssl-mode:None</Prop>"
              "<Prop>ssl-cert:" + Path("cert.pem") + "</Prop><Prop>ssl-key:" + Path("key.pem") + "</Prop>"
              "<Prop>ssl-passphrase:key pass</Prop></WebServer>"
              "<SelfCert><Prop>expiration:2040-01-01</Prop></SelfCert>");
    RunningKadrill kadrill(Path("Kadrill"), {}, dir, Environment());
    const std::string log = kadrill.WaitFor("processing: Server: ", 1);
    const auto servers = ServersIn(log);
    ASSERT_EQ(servers.size(), 1u) << log;
    EXPECT_EQ(servers[0].host, "127.0.0.1");

    // The server presents exactly the configured certificate.
    const RunResult r = SClient(servers[0].port, {"-CAfile", Path("cert.pem"), "-verify_return_error"});
    EXPECT_TRUE(Contains(r.out, "Verify return code: 0 (ok)")) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, ReadFile(Path("cert.pem")))) << r.out;

    EXPECT_EQ(kadrill.Stop("stop\n"), 64);
    EXPECT_TRUE(Contains(kadrill.Log(), "complete: terminating webservers"));
    EXPECT_TRUE(TemporaryFiles().empty());
    // Neither passphrase reaches the log.
    EXPECT_FALSE(Contains(kadrill.Log(), "key pass"));
    EXPECT_FALSE(Contains(kadrill.Log(), "run pass"));
}

TEST_F(KadrillWebServers, ClosedInputAndFailuresEndTheActionAtOnce)
{
    WriteFile(Path("cert.pem"), "not a certificate");
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> logged;
        std::size_t servers;
    } cases[] = {
        {"input at its end", {"--WebServers", "--WebServer=port:0", "--WebServer=protocol:http"},
         {"processing: creating local webservers", "complete: terminating webservers"}, 1},
        {"no server", {"--WebServers"}, {"complete: terminating webservers"}, 0},
        {"unknown cipher type", {"--WebServers", "--CipherType=no-such-cipher", "--WebServer=port:0"},
         {"failed: exception creating local webservers", "incomplete: failed to create local webservers"},
         0},
        {"client certificate without key", {"--WebServers", "--PrivateCert=" + Path("cert.pem"), "--WebServer=port:0"},
         {"failed: exception creating local webservers",
          "failed:     EXCEPTION: (Exception: unable to HTTP client context)",
          "incomplete: failed to create local webservers"},
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 64);
        for (const auto& text : c.logged)
            EXPECT_TRUE(Contains(r.err, text)) << text << "\n" << r.err;
        EXPECT_EQ(ServersIn(r.err).size(), c.servers) << r.err;
        EXPECT_TRUE(TemporaryFiles().empty());
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

} // namespace
