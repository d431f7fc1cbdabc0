// Deployment of one verified deployment file by its type: a binary saved
// under its target name, a zip archive unpacked, or an installer saved and run.
#include "agent/packages/DeploymentSupport.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <utility>

namespace DeployArchiveSpace {

typedef std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string> ZipError;

// Counts the errors of one unpacking and reports each of them.
struct ZipHitCounter
{
    const CmdPackages::StatusUpdater* updater;
    int count;

    void HitMe(const void*, ZipError& error)
    {
        updater->Failed("decompression error (%s)", error.second);
        ++count;
    }
};

// Unpacks only entries that stay inside the output directory: another
// entry is skipped and reported as an error, so the unpacking fails.
class ConfinedDecompress : public Poco::Zip::Decompress
{
public:
    ConfinedDecompress(std::istream& in, const std::string& directory):
        Poco::Zip::Decompress(in, Poco::Path().parseDirectory(directory), false, false),
        directory(directory)
    {
    }

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override
    {
        if (CmdPackages::Deployment::ConfinedPath(directory, header.getFileName(), true, nullptr))
            return Poco::Zip::Decompress::handleZipEntry(zipStream, header);
        ZipError error(header, "entry leads outside the target directory: " + header.getFileName());
        EError.notify(this, error);
        return Poco::Zip::SkipCallback().handleZipEntry(zipStream, header);
    }

private:
    const std::string directory;
};

} // namespace DeployArchiveSpace

namespace {

const char* const kDeploymentTypes[] = {"binary", "compressed", "installer"};

} // namespace

namespace CmdPackages {
namespace Deployment {

bool IsDeploymentType(const std::string& type)
{
    for (const char* known : kDeploymentTypes)
        if (type == known)
            return true;
    return false;
}

TargetSection ReadDeploySection(const Poco::JSON::Object& section)
{
    return ReadTargetSection(section, "missing deployment type (e.g. type: binary, compressed, installer, etc)",
                             "missing deployment targetname (e.g. deployment.zip, etc)",
                             "unable to read arguments included with package");
}

} // namespace Deployment
} // namespace CmdPackages

bool PackageProcessor::Deploy(const TxtSubstitution& context, CloudInterfacePtr, const Poco::JSON::Object& section,
                              const std::string& root, const std::string& directory, std::istream& file) const
{
    using namespace CmdPackages::Deployment;
    Processing("preparing to deploy package (%s)", directory);
    Processing("substituting command arguments");
    const bool deployed =
        ReportStepFailures(*this, "exception when launching executable", "deployment exception (%s)", [&]() {
            const TargetSection read = ReadDeploySection(section);
            const std::string& type = read.type;
            if (!IsDeploymentType(type))
                throw Poco::Exception(Poco::format("unsupported deployment type (%s)", type));
            if (!CreatePackageDirectory(directory))
                throw Poco::Exception(Poco::format("unable to create deployment installation directory (%s)", directory));

            std::string target;
            const bool confined = ConfinedPath(directory, read.targetname, false, &target);

            if (type == "compressed")
            {
                Processing("deploying compressed package (%s)", target);
                if (!DeployArchive(directory, file))
                    throw Poco::Exception("failed to deploy compressed package");
                Processing("deployed compressed package");
                return true;
            }

            Processing(type == "binary" ? "deploying binary package (%s)" : "deploying installer package (%s)", target);
            // A target that leads out counts as a file that could not be saved.
            if (!confined || !DeployFile(target, file))
                throw Poco::Exception("failed to deploy binary package");
            if (type == "installer")
            {
                Poco::File(target).setExecutable(true);
                if (!RunInstaller(*this, context, directory, target, read.args, nullptr))
                    throw Poco::Exception("failed to deploy installer package");
            }
            Processing(type == "binary" ? "deployed binary package" : "deployed installer package");
            return true;
        });
    if (deployed)
        return true;
    RemovePackageDirectory(root, directory);
    return false;
}

bool PackageProcessor::DeployFile(const std::string& path, std::istream& file) const
{
    Processing("deploying binary package");
    if (!SavePackage(file, path))
    {
        Failed("unable to deploy binary package");
        return false;
    }
    Information("binary package successfully deployed");
    return true;
}

bool PackageProcessor::DeployArchive(const std::string& directory, std::istream& file) const
{
    Processing("deploying archive / zip package");
    DeployArchiveSpace::ZipHitCounter counter = {this, 0};
    const bool unpacked = CmdPackages::Deployment::ReportStepFailures(
        *this, "exception when decompressing archive / zip package", "decompression exception (%s)", [&]() {
            DeployArchiveSpace::ConfinedDecompress decompress(file, directory);
            decompress.EError += Poco::delegate(&counter, &DeployArchiveSpace::ZipHitCounter::HitMe);
            decompress.decompressAllFiles();
            decompress.EError -= Poco::delegate(&counter, &DeployArchiveSpace::ZipHitCounter::HitMe);
            if (counter.count != 0)
                throw Poco::Exception("errors received when decompressing ");
            Information("deployed archive / zip package");
            return true;
        });
    if (unpacked)
        return true;
    Failed("unable to deploy archive / zip package");
    return false;
}
