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
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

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

// How far an archive may expand: in all, and against its own size once the
// expansion has passed a floor (small, very regular files stay welcome).
struct ArchiveLimits
{
    Poco::UInt64 size;
    Poco::UInt64 ratio;
    Poco::UInt64 archiveSize;  // 0: unknown, no ratio
};
const Poco::UInt64 kDefaultSizeLimit = Poco::UInt64(4) << 30;
const Poco::UInt64 kDefaultRatioLimit = 100;
const Poco::UInt64 kRatioFloor = Poco::UInt64(16) << 20;

// An archive past a limit: the unpacking stops at once.
class ArchiveLimitExceeded : public Poco::Exception
{
public:
    explicit ArchiveLimitExceeded(const std::string& message): Poco::Exception(message) {}
};

// Unpacks only entries that stay inside the output folder: another entry
// is skipped and reported as an error, so the unpacking fails. Entries are
// written below the folder held open, never through a link, counted
// against the limits.
class ConfinedDecompress : public Poco::Zip::Decompress
{
public:
    // The base writes nothing itself (every entry is handled here); it is
    // given a folder that exists, which it would otherwise make by name.
    ConfinedDecompress(std::istream& in, const kvt_common::HeldFolder& folder, const ArchiveLimits& limits):
        Poco::Zip::Decompress(in, Poco::Path("/"), false, false),
        folder(folder),
        limits(limits)
    {
    }

    bool handleZipEntry(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) override
    {
        std::string path;
        std::vector<std::string> parts;
        if (!CmdPackages::Deployment::ConfinedPath(folder.Path(), header.getFileName(), true, &path, &parts) ||
            parts.empty())
        {
            Report(header, "entry leads outside the target directory: " + header.getFileName());
            return Poco::Zip::SkipCallback().handleZipEntry(zipStream, header);
        }
        if (header.isDirectory())
        {
            try
            {
                folder.Reach(parts, true);
                return true;
            }
            catch (const Poco::Exception& exc)
            {
                Report(header, exc.displayText());
                return false;
            }
        }
        // A file that cannot be made (a file or a link in the way): its data is passed over.
        std::unique_ptr<kvt_common::HeldFolder> parent;
        std::unique_ptr<kvt_common::DescriptorStream> out;
        try
        {
            parent.reset(new kvt_common::HeldFolder(folder.ReachParent(parts, true)));
            out.reset(new kvt_common::DescriptorStream(parent->OpenFile(parts.back(), O_WRONLY | O_CREAT | O_TRUNC)));
        }
        catch (const Poco::Exception& exc)
        {
            Report(header, "Failed to create output stream " + path + " (" + exc.displayText() + ")");
            return Poco::Zip::SkipCallback().handleZipEntry(zipStream, header);
        }
        try
        {
            return Extract(zipStream, header, path, parts, *parent, *out);
        }
        catch (const ArchiveLimitExceeded&)
        {
            throw;
        }
        catch (const std::exception& exc)
        {
            Report(header, exc.what());
            return false;
        }
    }

    // The owner's execute bit as the archive records it; set-id bits never.
    void ApplyExecuteBits(const Poco::Zip::ZipArchive& archive) const
    {
        for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it)
        {
            const auto written = extracted.find(it->first);
            if (written == extracted.end())
                continue;
            // From the central header itself: the host in the high byte of
            // "version made by" (offset 5), the mode in the upper half of the
            // external attributes (offset 38).
            const std::string raw = it->second.createHeader();
            if (raw.size() < 42 || static_cast<unsigned char>(raw[5]) != Poco::Zip::ZipCommon::HS_UNIX)
                continue;
            const Poco::UInt32 mode = (static_cast<unsigned char>(raw[41]) << 8) | static_cast<unsigned char>(raw[40]);
            if (!(mode & S_IXUSR))
                continue;
            try
            {
                const std::vector<std::string>& parts = written->second;
                const kvt_common::Descriptor file =
                    folder.ReachParent(parts, false).OpenFile(parts.back(), O_RDONLY | O_NONBLOCK);
                struct stat info;
                if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode))
                    ::fchmod(file.get(), (info.st_mode & 0777) | S_IXUSR);
            }
            catch (const Poco::Exception&)
            {
                // gone or replaced since: nothing of ours to mark
            }
        }
    }

private:
    void Report(const Poco::Zip::ZipLocalFileHeader& header, const std::string& problem)
    {
        ZipError error(header, problem);
        EError.notify(this, error);
    }

    bool Extract(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header, const std::string& path,
                 const std::vector<std::string>& parts, const kvt_common::HeldFolder& parent,
                 kvt_common::DescriptorStream& out)
    {
        Poco::Zip::ZipInputStream in(zipStream, header, false);
        char buffer[8192];
        while (in)
        {
            in.read(buffer, sizeof(buffer));
            const std::streamsize count = in.gcount();
            if (count <= 0)
                break;
            expanded += static_cast<Poco::UInt64>(count);
            if (expanded > limits.size)
                throw ArchiveLimitExceeded(
                    Poco::format("archive expands past the size limit of %Lu bytes", limits.size));
            if (limits.archiveSize > 0 && expanded > kRatioFloor && expanded / limits.ratio > limits.archiveSize)
                throw ArchiveLimitExceeded(
                    Poco::format("archive expands past %Lu times its own size", limits.ratio));
            out.write(buffer, count);
        }
        out.flush();
        struct stat info;
        std::string problem;
        if (in.bad() || !out || ::fstat(out.fd(), &info) != 0)
            problem = "Failed to create output stream " + path;
        else if (!in.crcValid())
            problem = "CRC mismatch. Corrupt file: " + path;
        else if (header.getCRC() && header.getUncompressedSize() != static_cast<Poco::UInt64>(info.st_size))
            problem = "Filesizes do not match. Corrupt file: " + path;
        if (!problem.empty())
        {
            parent.RemoveFile(parts.back());
            Report(header, problem);
            return false;
        }
        extracted[header.getFileName()] = parts;
        return true;
    }

    const kvt_common::HeldFolder& folder;
    const ArchiveLimits limits;
    Poco::UInt64 expanded = 0;
    std::map<std::string, std::vector<std::string>> extracted;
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
            RefuseForeignFolders(directory);
            // Held from here on: a folder swapped meanwhile carries no write elsewhere.
            std::unique_ptr<kvt_common::HeldFolder> version;
            try
            {
                version.reset(new kvt_common::HeldFolder(OpenVersionFolder(directory, true)));
            }
            catch (const Poco::FileException&)
            {
                throw Poco::Exception(
                    Poco::format("unable to create deployment installation directory (%s)", directory));
            }
            Processing("created package directory");

            std::string target;
            std::vector<std::string> parts;
            const bool confined = ConfinedPath(directory, read.targetname, false, &target, &parts) && !parts.empty();

            if (type == "compressed")
            {
                Processing("deploying compressed package (%s)", target);
                if (!DeployArchive(*version, file))
                    throw Poco::Exception("failed to deploy compressed package");
                Processing("deployed compressed package");
                return true;
            }

            Processing(type == "binary" ? "deploying binary package (%s)" : "deploying installer package (%s)", target);
            // A target that leads out counts as a file that could not be saved.
            if (!confined || !DeployFile(*version, parts, file))
                throw Poco::Exception("failed to deploy binary package");
            if (type == "installer")
            {
                const kvt_common::Descriptor installer =
                    version->ReachParent(parts, false).OpenFile(parts.back(), O_RDONLY | O_NONBLOCK);
                kvt_common::SetExecutable(installer.get(), target);
                // Started by its path: that path must still lead to what was written.
                RefuseMovedFolder(*version, directory);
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

bool PackageProcessor::DeployFile(const kvt_common::HeldFolder& version, const std::vector<std::string>& parts,
                                  std::istream& file) const
{
    Processing("deploying binary package");
    if (!SavePackage(file, version, parts))
    {
        Failed("unable to deploy binary package");
        return false;
    }
    Information("binary package successfully deployed");
    return true;
}

bool PackageProcessor::DeployArchive(const kvt_common::HeldFolder& version, std::istream& file) const
{
    Processing("deploying archive / zip package");
    DeployArchiveSpace::ZipHitCounter counter = {this, 0};
    const bool unpacked = CmdPackages::Deployment::ReportStepFailures(
        *this, "exception when decompressing archive / zip package", "decompression exception (%s)", [&]() {
            using namespace DeployArchiveSpace;
            using CmdPackages::Deployment::NumberSetting;
            ArchiveLimits limits = {NumberSetting("ArchiveSizeLimit", kDefaultSizeLimit),
                                    NumberSetting("ArchiveRatioLimit", kDefaultRatioLimit), 0};
            file.seekg(0, std::ios::end);
            const std::streamoff size = file.tellg();
            file.seekg(0, std::ios::beg);
            limits.archiveSize = size > 0 ? static_cast<Poco::UInt64>(size) : 0;

            ConfinedDecompress decompress(file, version, limits);
            decompress.EError += Poco::delegate(&counter, &ZipHitCounter::HitMe);
            try
            {
                decompress.ApplyExecuteBits(decompress.decompressAllFiles());
            }
            catch (...)
            {
                decompress.EError -= Poco::delegate(&counter, &ZipHitCounter::HitMe);
                throw;
            }
            decompress.EError -= Poco::delegate(&counter, &ZipHitCounter::HitMe);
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
