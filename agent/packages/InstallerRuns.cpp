// Runs of (un)installer programs taken from packages.
#include "agent/packages/DeploymentSupport.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <vector>

namespace {

// How long output is still relayed after the (un)installer itself ended: a
// background process it started may hold the pipe open for ever.
const long kDrainMilliseconds = 1000;
const int kPollMilliseconds = 100;
// "InstallerTimeLimit": seconds an (un)installer may run.
const Poco::UInt64 kDefaultTimeLimitSeconds = 600;

// Raises every complete output line as a status; text after the last line
// feed is dropped. A line is a value, never a format.
void RaiseLines(const PackageProcessor& processor, std::string& pending)
{
    std::string::size_type end;
    while ((end = pending.find('\n')) != std::string::npos)
    {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty())
            processor.Processing("%s", line);
    }
}

// Relays the output until the program has ended and its output is drained
// (or the drain time has passed); the program's exit status. A program
// still running at the time limit is killed and the run fails.
int RelayUntilEnd(const PackageProcessor& processor, Poco::Pipe& output, Poco::ProcessHandle& handle)
{
    // At most about 68 years, so that the microseconds stay in range.
    const Poco::UInt64 limitSeconds = std::min<Poco::UInt64>(
        CmdPackages::Deployment::NumberSetting("InstallerTimeLimit", kDefaultTimeLimitSeconds), 0x7fffffff);
    const Poco::Timestamp start;
    Poco::Timestamp endedAt;
    bool ended = false;
    bool drained = false;
    int status = 0;
    std::string pending;
    const int fd = output.readHandle();
    while (!(ended && (drained || endedAt.isElapsed(kDrainMilliseconds * 1000))))
    {
        if (!ended && (status = handle.tryWait()) != -1)
        {
            ended = true;
            endedAt.update();
            continue;
        }
        if (!ended && start.isElapsed(static_cast<Poco::Timestamp::TimeDiff>(limitSeconds) * 1000000))
        {
            Poco::Process::kill(handle);
            handle.wait();
            throw Poco::TimeoutException(
                Poco::format("(un)installer did not end within %Lu seconds", limitSeconds));
        }
        if (drained)
        {
            Poco::Thread::sleep(kPollMilliseconds);
            continue;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollMilliseconds);
        if (ready < 0 && errno != EINTR)
            drained = true;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            drained = true;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        RaiseLines(processor, pending);
    }
    output.close(Poco::Pipe::CLOSE_READ);
    return status;
}

} // namespace

namespace CmdPackages {
namespace Deployment {

bool RunInstaller(const PackageProcessor& processor, const TxtSubstitution& context, const std::string& directory,
                  const std::string& path, const std::string& commandLine, std::istream* program)
{
    const std::string logPath = Poco::TemporaryFile::tempName();
    const bool result = ReportStepFailures(
        processor, "exception when deploying (un)installer", "deployment exception (%s)", [&]() {
            processor.Processing("deploying (un)installer package");
            Poco::Pipe output;

            TxtSubstitution::ContextPtr run = context.CreateNewContext();
            if (run.isNull())
                throw Poco::Exception("unable to create substitution context");
            run->UpdateSubstitutionTable("{logpath}", logPath, "pub");

            processor.Processing("substituting command arguments");
            std::vector<std::string> split;
            std::vector<std::string> args;
            if (!run->ConvertArgs(commandLine, &split) || !run->ExpandArgs(split, nullptr, &args))
                throw Poco::Exception("failed when substituting command arguments");

            if (program)
            {
                processor.Processing("Relocating (un)installer package to local storage");
                if (!processor.SavePackage(*program, path))
                    throw Poco::Exception("failed to relocate (un)installer package");
            }

            if (!path.empty())
            {
                processor.Processing("Setting installer attribute to executable: %s", path);
                // A deployed installer was made executable through its descriptor already.
                if (program)
                    Poco::File(path).setExecutable(true);

                // Its own standard input, empty: never the agent's directive stream.
                Poco::Pipe input;
                Poco::ProcessHandle handle = Poco::Process::launch(path, args, directory, &input, &output, nullptr);
                input.close();
                const int status = RelayUntilEnd(processor, output, handle);
                if (status != 0)
                    throw Poco::Exception(Poco::format("(un)installer ended with exit status %d", status));
            }

            processor.Information("deployed installer package");
            return true;
        });

    try
    {
        if (Poco::File(logPath).exists())
            processor.RemoveFile(logPath);
    }
    catch (...)
    {
        // the run's result stands; a stray log file is all that is left
    }
    if (!result)
        processor.Failed("unable to deploy installer");
    return result;
}

} // namespace Deployment
} // namespace CmdPackages

bool PackageProcessor::DeployInstaller(const TxtSubstitution& context, const std::string& directory,
                                       const std::string& path, const std::string& commandLine,
                                       std::istream& program) const
{
    return CmdPackages::Deployment::RunInstaller(*this, context, directory, path, commandLine, &program);
}
