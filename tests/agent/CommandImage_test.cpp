// Launches of a command's open file, checked at the process level: streams,
// exit code, working folder, environment, descriptors and signal state, on
// the direct clone and on the library spawn the agent falls back to where the
// kernel refuses that clone.
#include "agent/monitor/CommandImage.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Run
{
    std::string out;
    std::string err;
    int code = -1;
};

// Starts the image, hands it input, reads both output streams at once until
// both end (a child filling one pipe while the other is read would hang),
// then reaps it.
Run Start(CommandImage& image, const std::vector<std::string>& args, const std::string& directory,
          const std::string& input)
{
    Poco::Pipe in, out, err;
    ChildProcess child(image.Launch(args, directory, in, out, err));
    Run run;
    if (!input.empty())
        in.writeBytes(input.data(), static_cast<int>(input.size()));
    in.close(Poco::Pipe::CLOSE_WRITE);
    struct pollfd entries[2] = {{out.readHandle(), POLLIN, 0}, {err.readHandle(), POLLIN, 0}};
    std::string* targets[2] = {&run.out, &run.err};
    int open = 2;
    char buffer[65536];
    while (open > 0)
    {
        if (::poll(entries, 2, 10000) <= 0)
            break;
        for (int i = 0; i < 2; ++i)
        {
            if (entries[i].fd < 0 || entries[i].revents == 0)
                continue;
            const ssize_t count = ::read(entries[i].fd, buffer, sizeof buffer);
            if (count > 0)
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            else if (count == 0 || errno != EINTR)
            {
                entries[i].fd = -1;
                --open;
            }
        }
    }
    run.code = child.wait();
    return run;
}

struct Folder
{
    Folder(): path(Poco::TemporaryFile::tempName()) { Poco::File(path).createDirectories(); }
    ~Folder()
    {
        try
        {
            Poco::File(path).remove(true);
        }
        catch (...)
        {
        }
    }
    std::string Write(const std::string& name, const std::string& body) const
    {
        const std::string file = path + "/" + name;
        std::ofstream(file) << body;
        ::chmod(file.c_str(), 0755);
        return file;
    }
    std::string path;
};

// The standard signals of a mask line of a status file (the C library keeps
// some of the real-time ones for itself).
std::string MaskField(const std::string& status, const std::string& name)
{
    const std::size_t at = status.find("\n" + name);
    if (at == std::string::npos)
        return std::string();
    return std::to_string(std::stoull(status.substr(at + 1 + name.size()), nullptr, 16) & 0x7fffffffULL);
}

// Every case on the launch path the process takes; the failures, one line each.
std::string LaunchFailures()
{
    Folder folder;
    const std::string work = folder.path + "/work";
    Poco::File(work).createDirectories();
    // A descriptor the agent holds without close-on-exec must not reach the command.
    const int stray = ::open("/dev/null", O_RDONLY);
    ::setenv("LAUNCH_TEST_VALUE", "carried", 1);
    // The command starts in the launcher's signal state: this thread's
    // blocked signals and the ignored ones.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    struct sigaction ignore = {}, kept = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &kept);

    struct Case
    {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string directory;
        std::string input;
        std::string out;
        std::string err;
        int code;
    };
    const std::string flood(1 << 20, 'o');
    const std::vector<Case> cases = {
        {"both streams flooded at once", folder.Write("flood.sh", "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' o\n"
                                                                  "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"),
         {}, "", "", flood, std::string(1 << 20, 'e'), 0},
        {"input, arguments and exit code", folder.Write("echo.sh", "#!/bin/sh\nread -r l\necho \"$l $1 $2\"\nexit 7\n"),
         {"a b", "c"}, "", "line\n", "line a b c\n", "", 7},
        {"working folder and environment", folder.Write("where.sh", "#!/bin/sh\npwd\necho \"$LAUNCH_TEST_VALUE\"\n"),
         {}, work, "", work + "\ncarried\n", "", 0},
        {"only the three streams and the image", "/bin/ls", {"-1", "/proc/self/fd"}, "", "", "0\n1\n2\n3\n", "", 0},
        {"ended by a signal", folder.Write("kill.sh", "#!/bin/sh\nkill -TERM $$\n"), {}, "", "", "", "", 256 + 15},
    };
    std::string failures;
    for (const Case& c : cases)
    {
        CommandImage image(c.program);
        Run run;
        try
        {
            run = Start(image, c.args, c.directory, c.input);
        }
        catch (const Poco::Exception& exc)
        {
            failures += std::string(c.name) + ": " + exc.displayText() + "\n";
            continue;
        }
        if (run.out != c.out || run.err != c.err || run.code != c.code)
            failures += std::string(c.name) + ": code " + std::to_string(run.code) + ", " +
                        std::to_string(run.out.size()) + " bytes out (" + run.out.substr(0, 60) + "), " +
                        std::to_string(run.err.size()) + " bytes err (" + run.err.substr(0, 60) + ")\n";
    }

    {
        CommandImage image("/bin/cat");
        const Run run = Start(image, {"/proc/self/status"}, "", "");
        std::ifstream own("/proc/thread-self/status");
        const std::string launcher{std::istreambuf_iterator<char>(own), std::istreambuf_iterator<char>()};
        for (const char* name : {"SigBlk:", "SigIgn:"})
            if (MaskField(launcher, name) != MaskField(run.out, name) || MaskField(run.out, name) == "0")
                failures += std::string(name) + " " + MaskField(run.out, name) + " in the command, " +
                            MaskField(launcher, name) + " in the launcher\n";
    }
    ::sigaction(SIGUSR2, &kept, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    // Launches that cannot start throw, and leave no child behind.
    struct Refused
    {
        const char* name;
        std::string program;
        std::string directory;
    };
    const std::vector<Refused> refused = {
        {"missing program", folder.path + "/none", ""},
        {"missing interpreter", folder.Write("lost.sh", "#!/nonexistent/sh\necho never\n"), ""},
        {"missing working folder", "/bin/true", folder.path + "/gone"},
    };
    for (const Refused& r : refused)
    {
        CommandImage image(r.program);
        Poco::Pipe in, out, err;
        try
        {
            image.Launch({}, r.directory, in, out, err);
            failures += std::string(r.name) + ": launched\n";
        }
        catch (const Poco::Exception&)
        {
        }
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
            failures += std::string(r.name) + ": a child was left\n";
    }
    ::unsetenv("LAUNCH_TEST_VALUE");
    ::close(stray);
    return failures;
}

// From here on the kernel answers clone3 as one without it.
bool RefuseClone3()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(CommandImageTest, LaunchKeepsStreamsExitCodeFolderEnvironmentDescriptorsAndSignals)
{
    EXPECT_EQ("", LaunchFailures());
}

TEST(CommandImageTest, LaunchWhereTheKernelRefusesTheCloneDoesTheSame)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!RefuseClone3())
            {
                std::fputs("cannot install the filter\n", stderr);
                std::_Exit(2);
            }
            const std::string failures = LaunchFailures();
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
