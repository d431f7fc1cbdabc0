// Runs of (un)installer programs taken from packages.
#include "agent/packages/DeploymentSupport.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>

#include <string>
#include <vector>

namespace {

// Raises every complete output line as a status; text after the last line
// feed is dropped. A line is a value, never a format.
void RelayOutput(const PackageProcessor& processor, Poco::Pipe& output)
{
    Poco::PipeInputStream stream(output);
    std::string line;
    while (std::getline(stream, line) && !stream.eof())
    {
        if (!line.empty())
            processor.Processing("%s", line);
    }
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
                Poco::File(path).setExecutable(true);

                // Its own standard input, empty: never the agent's directive stream.
                Poco::Pipe input;
                Poco::ProcessHandle handle = Poco::Process::launch(path, args, directory, &input, &output, nullptr);
                input.close();
                int status = 0;
                try
                {
                    RelayOutput(processor, output);
                }
                catch (...)
                {
                    handle.wait();
                    throw;
                }
                status = handle.wait();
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
