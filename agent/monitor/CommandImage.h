// A command's program file opened once: its check reads the open file and its
// launch starts that same open file, so a file swapped in at the path between
// the check and the launch is never what runs.
#ifndef KVT_AGENT_MONITOR_COMMANDIMAGE_H
#define KVT_AGENT_MONITOR_COMMANDIMAGE_H

#include <Poco/Pipe.h>

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <sys/types.h>

class CommandImage
{
public:
    // Reads the program's bytes from the start; true when they may run.
    typedef std::function<bool(std::istream& bytes)> Check;

    // Opens the regular file at path. Without a check the caller vouches for
    // the file. A file that cannot be opened makes every launch fail.
    explicit CommandImage(const std::string& path, Check check = Check());
    ~CommandImage();

    CommandImage(const CommandImage&) = delete;
    CommandImage& operator=(const CommandImage&) = delete;

    const std::string& Path() const { return path; }
    bool IsOpen() const { return fd >= 0; }
    // Runs the check over the open file once; later calls give its answer. A
    // read error of the file fails it.
    bool Verify();

    // Starts the open file (verified first) as a child process in directory
    // with the three pipes as its standard streams; argv[0] is the path.
    // Throws Poco::Exception when no process could be started.
    pid_t Launch(const std::vector<std::string>& args, const std::string& directory, Poco::Pipe& input,
                 Poco::Pipe& output, Poco::Pipe& error);

private:
    std::string path;
    int fd = -1;
    int openError = 0;
    Check check;
    enum class State { Unchecked, Passed, Failed } state = State::Unchecked;
};

// A child started by CommandImage::Launch.
class ChildProcess
{
public:
    explicit ChildProcess(pid_t pid): pid(pid) {}
    pid_t id() const { return pid; }
    // Reaps the child: its exit code, or 256 plus the signal that ended it.
    int wait() const;
    // Looks without reaping: the exit code is for wait.
    bool running() const;
    // Waits up to milliseconds for the child to end, without reaping it;
    // true once it has ended.
    bool waitForExit(long milliseconds) const;

private:
    pid_t pid;
};

#endif
