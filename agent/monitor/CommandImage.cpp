#include "agent/monitor/CommandImage.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberFormatter.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <streambuf>

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The open file from its start, read by position: the descriptor's own
// offset stays untouched for the launch.
class DescriptorBuffer : public std::streambuf
{
public:
    explicit DescriptorBuffer(int fd): fd(fd), buffer(65536) {}
    bool Failed() const { return failed; }

protected:
    int_type underflow() override
    {
        ssize_t count = 0;
        do
            count = ::pread(fd, buffer.data(), buffer.size(), offset);
        while (count < 0 && errno == EINTR);
        if (count <= 0)
        {
            failed = failed || count < 0;
            return traits_type::eof();
        }
        offset += count;
        setg(buffer.data(), buffer.data(), buffer.data() + count);
        return traits_type::to_int_type(buffer[0]);
    }

private:
    int fd;
    off_t offset = 0;
    bool failed = false;
    std::vector<char> buffer;
};

// Where the child finds the program it starts.
const int kImageSlot = 3;
const char* const kImageName = "/proc/self/fd/3";

// The file actions of one launch; released on every way out.
class SpawnActions
{
public:
    SpawnActions()
    {
        if (::posix_spawn_file_actions_init(&actions) != 0)
            throw Poco::SystemException("cannot prepare process launch");
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void Check(int rc) const
    {
        if (rc != 0)
            throw Poco::SystemException("cannot prepare process launch", std::strerror(rc));
    }
    posix_spawn_file_actions_t* Get() { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

// What the child does between its start and the exec, prepared by the parent.
struct ChildPlan
{
    int input;
    int output;
    int error;
    int image;
    bool script;
    const char* reopened;
    const char* directory;
    char* const* argv;
    int failure = 0;  // errno of the step that failed, seen by the parent
};

#if defined(__linux__) && defined(__x86_64__) && defined(SYS_clone3) && defined(CLONE_CLEAR_SIGHAND)
#define KVT_DIRECT_LAUNCH 1

// Runs in the child, on its own stack, in the parent's memory while the
// parent waits (as after vfork): only system calls, no allocation, no locks.
// The same steps as the spawn actions below.
int ChildMain(void* argument)
{
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    const auto fail = [&]() {
        plan.failure = errno;
        return 127;
    };
    if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
        ::dup2(plan.error, STDERR_FILENO) < 0)
        return fail();
    if (plan.image != kImageSlot)
    {
        ::close(kImageSlot);
        const int opened = ::open(plan.reopened, O_RDONLY | (plan.script ? 0 : O_CLOEXEC));
        if (opened < 0)
            return fail();
        if (opened != kImageSlot)
        {
            if (::dup3(opened, kImageSlot, plan.script ? 0 : O_CLOEXEC) < 0)
                return fail();
            ::close(opened);
        }
    }
    else if (plan.script && ::fcntl(kImageSlot, F_SETFD, 0) < 0)
    {
        return fail();
    }
    if (::syscall(SYS_close_range, kImageSlot + 1, ~0U, 0) != 0)
        return fail();
    if (plan.directory && ::chdir(plan.directory) != 0)
        return fail();
    ::execve(kImageName, plan.argv, environ);
    return fail();
}

// clone3 with the parent's memory, the parent suspended until the exec (or
// the child's end), and every signal handler reset in the child by the
// kernel, which spares the child the reset of each signal one by one that a
// library spawn does. The child runs entry(argument) on the given stack and
// ends with its result. Gives the child's pid, or -errno.
long CloneForExec(int (*entry)(void*), void* argument, char* stack, std::size_t size)
{
    struct clone_args args;
    std::memset(&args, 0, sizeof args);
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<unsigned long long>(stack);
    args.stack_size = size;
    long result;
    register long callee asm("r12") = reinterpret_cast<long>(entry);
    register long passed asm("r13") = reinterpret_cast<long>(argument);
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child: a fresh, aligned stack and nothing of the parent's frames.
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %%eax, %%edi\n\t"
        "movl %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(result)
        : "0"(static_cast<long>(SYS_clone3)), "D"(&args), "S"(sizeof args), "r"(callee), "r"(passed),
          [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory", "cc");
    return result;
}
#endif

}  // namespace

CommandImage::CommandImage(const std::string& path_, Check check_): path(path_), check(std::move(check_))
{
    // Non-blocking: a planted FIFO must not hang the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        openError = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        openError = EACCES;
        ::close(fd);
        fd = -1;
    }
}

CommandImage::~CommandImage()
{
    if (fd >= 0)
        ::close(fd);
}

bool CommandImage::Verify()
{
    if (state == State::Unchecked)
    {
        state = State::Failed;
        if (fd >= 0)
        {
            bool passed = true;
            if (check)
            {
                DescriptorBuffer buffer(fd);
                std::istream bytes(&buffer);
                passed = check(bytes) && !buffer.Failed();
            }
            state = passed ? State::Passed : State::Failed;
        }
    }
    return state == State::Passed;
}

pid_t CommandImage::Launch(const std::vector<std::string>& args, const std::string& directory, Poco::Pipe& input,
                           Poco::Pipe& output, Poco::Pipe& error)
{
    if (fd < 0)
        throw Poco::OpenFileException(path, std::strerror(openError));
    if (!Verify())
        throw Poco::Exception("command file failed its check", path);

    // A script's interpreter reads the program through the descriptor, which
    // must then stay open across the exec.
    char head[2] = {0, 0};
    const bool script = ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';

    // The child starts the open file through a descriptor's name, so the
    // path is never looked up again. Below 3 the descriptor would be taken by
    // the standard streams.
    int image = fd;
    if (image < 3)
    {
        image = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (image < 0)
            throw Poco::SystemException("cannot launch", path);
    }
    struct Closer
    {
        int own;
        ~Closer()
        {
            if (own >= 0)
                ::close(own);
        }
    } closer{image != fd ? image : -1};
    const std::string reopened = "/proc/self/fd/" + std::to_string(image);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The child is cloned without copying the agent's memory. It keeps the
    // three pipes and the image, reopened as descriptor 3 (close-on-exec
    // unless an interpreter reads it), and one call closes everything above.
#ifdef KVT_DIRECT_LAUNCH
    // Where the kernel refuses the direct clone (too old, or filtered), the
    // library spawn below does the same.
    static std::atomic<bool> direct(true);
    if (direct)
    {
        ChildPlan plan{input.readHandle(), output.writeHandle(), error.writeHandle(), image, script,
                       reopened.c_str(), directory.empty() ? nullptr : directory.c_str(), argv.data()};
        const std::size_t stackSize = 64 * 1024;
        std::unique_ptr<char[]> stack(new char[stackSize + 64]);
        // 16-byte aligned top, as a call expects.
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(stack.get());
        char* top = reinterpret_cast<char*>((base + stackSize) & ~std::uintptr_t(15));
        const long rc = CloneForExec(&ChildMain, &plan, stack.get(), static_cast<std::size_t>(top - stack.get()));
        if (rc > 0)
        {
            const pid_t pid = static_cast<pid_t>(rc);
            if (plan.failure != 0)
            {
                // Ended before its exec: reaped here, and the launch fails.
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
                {
                }
                throw Poco::SystemException(
                    Poco::format("cannot launch %s: %s", path, std::string(std::strerror(plan.failure))));
            }
            input.close(Poco::Pipe::CLOSE_READ);
            output.close(Poco::Pipe::CLOSE_WRITE);
            error.close(Poco::Pipe::CLOSE_WRITE);
            return pid;
        }
        if (rc != -ENOSYS && rc != -EPERM && rc != -EINVAL)
            throw Poco::SystemException(
                Poco::format("cannot launch %s: %s", path, std::string(std::strerror(static_cast<int>(-rc)))));
        direct = false;
    }
#endif
    SpawnActions actions;
    actions.Check(::posix_spawn_file_actions_adddup2(actions.Get(), input.readHandle(), STDIN_FILENO));
    actions.Check(::posix_spawn_file_actions_adddup2(actions.Get(), output.writeHandle(), STDOUT_FILENO));
    actions.Check(::posix_spawn_file_actions_adddup2(actions.Get(), error.writeHandle(), STDERR_FILENO));
    if (image != kImageSlot)
    {
        actions.Check(::posix_spawn_file_actions_addclose(actions.Get(), kImageSlot));
        actions.Check(::posix_spawn_file_actions_addopen(actions.Get(), kImageSlot, reopened.c_str(),
                                                         O_RDONLY | (script ? 0 : O_CLOEXEC), 0));
    }
    else if (script)
    {
        actions.Check(::posix_spawn_file_actions_adddup2(actions.Get(), image, image));
    }
    actions.Check(::posix_spawn_file_actions_addclosefrom_np(actions.Get(), kImageSlot + 1));
    if (!directory.empty())
        actions.Check(::posix_spawn_file_actions_addchdir_np(actions.Get(), directory.c_str()));

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, kImageName, actions.Get(), nullptr, argv.data(), environ);
    if (rc != 0)
        throw Poco::SystemException(Poco::format("cannot launch %s: %s", path, std::string(std::strerror(rc))));
    input.close(Poco::Pipe::CLOSE_READ);
    output.close(Poco::Pipe::CLOSE_WRITE);
    error.close(Poco::Pipe::CLOSE_WRITE);
    return pid;
}

int ChildProcess::wait() const
{
    int status = 0;
    pid_t rc = 0;
    do
        rc = ::waitpid(pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc != pid)
        throw Poco::SystemException("cannot wait for process", Poco::NumberFormatter::format(pid));
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 256 + WTERMSIG(status);
}

bool ChildProcess::running() const
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

bool ChildProcess::waitForExit(long milliseconds) const
{
    if (!running())
        return true;
    // The process's descriptor becomes readable when it ends.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0)
    {
        ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
        return !running();
    }
    struct pollfd entry{handle, POLLIN, 0};
    int rc = 0;
    do
        rc = ::poll(&entry, 1, static_cast<int>(milliseconds));
    while (rc < 0 && errno == EINTR);
    ::close(handle);
    return !running();
}
