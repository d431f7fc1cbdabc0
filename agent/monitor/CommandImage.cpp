#include "agent/monitor/CommandImage.h"

#include <Poco/Exception.h>
#include <Poco/NumberFormatter.h>

#include <cerrno>
#include <cstring>
#include <streambuf>

#include <fcntl.h>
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

// In the child between fork and exec: system calls only.
void CloseOtherDescriptors(int keep, long limit)
{
#ifdef SYS_close_range
    const bool below = keep <= 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
    if (below && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
        return;
#endif
    for (long fd = 3; fd < limit; ++fd)
        if (fd != keep)
            ::close(static_cast<int>(fd));
}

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

    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const char* dir = directory.empty() ? nullptr : directory.c_str();
    const int in = input.readHandle();
    const int out = output.writeHandle();
    const int err = error.writeHandle();
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;

    const pid_t pid = ::fork();
    if (pid < 0)
        throw Poco::SystemException("cannot fork process for", path);
    if (pid == 0)
    {
        if (dir && ::chdir(dir) != 0)
            ::_exit(72);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (script)
            ::fcntl(fd, F_SETFD, 0);
        CloseOtherDescriptors(fd, limit);
        ::fexecve(fd, argv.data(), environ);
        ::_exit(72);
    }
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
