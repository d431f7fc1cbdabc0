// The package library on disk as something an interrupted run cannot
// corrupt: a version counts only with its record, folders on their way out
// carry a work name first, links are never taken for library folders, and
// deployment files are staged on disk rather than in memory.
#include "agent/packages/DeploymentSupport.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Mutex.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/Application.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

using namespace CmdPackages::Deployment;

const char kWorkMark = '#';
const char* const kReplacedPurpose = "replaced";
const char* const kLockName = "#library.lock";

// The lock that agents share on a package root while they use it; kept for
// the life of the process. Only an agent that holds it alone repairs, so
// that another agent's deployment in progress is never taken for remains.
struct LibraryLock
{
    Poco::FastMutex mutex;
    std::string root;
    int fd = -1;

    // True when this process was alone and may repair; shared afterwards.
    bool TakeAlone(const std::string& directory)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        const std::string path = directory + kLockName;
        struct stat held, current;
        // Another root, or the lock file replaced: the lock is taken anew.
        if (fd >= 0 && (root != directory || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &current) != 0 ||
                        held.st_ino != current.st_ino || held.st_dev != current.st_dev))
        {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0)
        {
            root = directory;
            fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (fd < 0)
            return false;
        const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::flock(fd, LOCK_SH);
        return alone;
    }
};

LibraryLock& TheLibraryLock()
{
    static LibraryLock lock;
    return lock;
}

std::string WithoutTrailingSeparator(const std::string& path)
{
    std::string result(path);
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

bool IsRealDirectory(const std::string& path)
{
    struct stat info;
    return ::lstat(WithoutTrailingSeparator(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    try
    {
        Poco::File(directory).list(names);
    }
    catch (const Poco::Exception&)
    {
        names.clear();
    }
    return names;
}

// A link, another user's entry or one others can write: not the agent's to repair.
bool IsForeign(const std::string& path)
{
    return !CmdPackages::Deployment::ForeignRefusal("", path).empty();
}

// Removes a file, a link or a folder with its contents; a failure is reported.
void RemoveEntry(const PackageProcessor& processor, const std::string& path, const char* why)
{
    processor.Warning(why, path);
    try
    {
        if (IsLink(path))
            ::unlink(WithoutTrailingSeparator(path).c_str());
        else
            Poco::File(path).remove(true);
    }
    catch (const Poco::Exception& exc)
    {
        processor.Failed("unable to remove (%s)", exc.displayText());
    }
}

// One package folder: versions set aside for a replacement first, then
// every work name and every version without its record.
void RepairPackage(const PackageProcessor& processor, const std::string& package)
{
    const std::string marker = std::string(1, kWorkMark) + kReplacedPurpose + "-";
    for (const std::string& name : Entries(package))
    {
        const std::string::size_type mark = name.find(marker);
        if (mark == std::string::npos || mark == 0 || !IsRealDirectory(package + name) || IsForeign(package + name))
            continue;
        const std::string version = package + name.substr(0, mark);
        if (IsCompleteVersion(version))
            continue;  // the successor made it; the leftover goes below
        if (Poco::File(version).exists() || IsLink(version))
            RemoveEntry(processor, version, "removing incomplete package version: %s");
        if (::rename((package + name).c_str(), version.c_str()) == 0)
            processor.Warning("restored the package version an interrupted replacement set aside: %s", version);
    }
    for (const std::string& name : Entries(package))
    {
        const std::string path = package + name;
        if (IsForeign(path))
            continue;
        if (IsWorkName(name))
            RemoveEntry(processor, path, "removing what an interrupted run left: %s");
        else if (IsRealDirectory(path) && !IsCompleteVersion(path))
            RemoveEntry(processor, path, "removing incomplete package version: %s");
    }
}

} // namespace

namespace CmdPackages {
namespace Deployment {

const char* const kDirectiveFile = "package-directive.json";

std::string ApplicationSetting(const std::string& key)
{
    try
    {
        return Poco::Util::Application::instance().config().getString(key, "");
    }
    catch (...)
    {
        return std::string();
    }
}

Poco::UInt64 NumberSetting(const std::string& key, Poco::UInt64 def)
{
    Poco::UInt64 value = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(ApplicationSetting(key), value) || value == 0)
        return def;
    return value;
}

bool IsLink(const std::string& path)
{
    struct stat info;
    return ::lstat(WithoutTrailingSeparator(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string ForeignReason(const struct stat& info)
{
    if (S_ISLNK(info.st_mode))
        return "is a symbolic link";
    if (info.st_uid != ::geteuid())
        return "is not owned by the agent's user";
    if (info.st_mode & S_IWOTH)
        return "can be written by others";
    return std::string();
}

std::string ForeignRefusal(const std::string& what, const std::string& path)
{
    struct stat info;
    if (::lstat(WithoutTrailingSeparator(path).c_str(), &info) != 0)
        return std::string();
    const std::string reason = ForeignReason(info);
    return reason.empty() ? reason : what + " " + reason + " (" + path + ")";
}

void RefuseForeignFolder(const std::string& path)
{
    const std::string refusal = ForeignRefusal("package folder", path);
    if (!refusal.empty())
        throw Poco::Exception(refusal);
}

void RefuseForeignFolders(const std::string& versionDirectory)
{
    Poco::Path version;
    version.parseDirectory(versionDirectory);
    if (version.depth() > 0)
        RefuseForeignFolder(version.parent().toString());
    RefuseForeignFolder(version.toString());
}

kvt_common::HeldFolder OpenVersionFolder(const std::string& versionDirectory, bool create)
{
    Poco::Path version;
    version.parseDirectory(versionDirectory);
    if (version.isRelative())
        version.makeAbsolute();
    if (version.depth() < 2)
        throw Poco::OpenFileException("no package root above the package folder", versionDirectory);
    Poco::Path root(version);
    root.popDirectory();
    root.popDirectory();
    if (create)
        Poco::File(root).createDirectories();
    kvt_common::HeldFolder folder = kvt_common::HeldFolder::Open(root.toString());
    for (int level = version.depth() - 2; level < version.depth(); ++level)
    {
        const std::string path = folder.Path() + version[level] + "/";
        try
        {
            folder = folder.Sub(version[level], create, 0755);
        }
        catch (const Poco::OpenFileException&)
        {
            RefuseForeignFolder(path);  // a link is said as such
            throw;
        }
        const std::string reason = ForeignReason(folder.Stat());
        if (!reason.empty())
            throw Poco::Exception("package folder " + reason + " (" + path + ")");
    }
    return folder;
}

void RefuseMovedFolder(const kvt_common::HeldFolder& folder, const std::string& versionDirectory)
{
    if (!folder.IsAt(versionDirectory))
        throw Poco::Exception("package folder was moved during the deployment (" + versionDirectory + ")");
}

bool IsCompleteVersion(const std::string& versionDirectory)
{
    if (!IsRealDirectory(versionDirectory))
        return false;
    struct stat info;
    const std::string record = WithoutTrailingSeparator(versionDirectory) + "/" + kDirectiveFile;
    return ::lstat(record.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsWorkName(const std::string& name)
{
    return name.find(kWorkMark) != std::string::npos;
}

bool TakeOutOfUse(const PackageProcessor& processor, const std::string& versionDirectory)
{
    if (IsLink(versionDirectory))
    {
        processor.Failed("package folder is a symbolic link (%s)", versionDirectory);
        return false;
    }
    const std::string record = WithoutTrailingSeparator(versionDirectory) + "/" + kDirectiveFile;
    if (::unlink(record.c_str()) == 0 || errno == ENOENT)
        return true;
    // A folder in the place of the record: gone with it.
    try
    {
        if (Poco::File(record).exists())
            Poco::File(record).remove(true);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        processor.Failed("unable to take the package version out of use (%s)", exc.displayText());
        return false;
    }
}

std::string MoveToWorkName(const std::string& directory, const std::string& purpose)
{
    const Poco::Path path(WithoutTrailingSeparator(directory));
    Poco::Path target(path);
    target.setFileName(path.getFileName() + kWorkMark + purpose + "-" +
                       Poco::Path(Poco::TemporaryFile::tempName()).getFileName());
    if (::rename(path.toString().c_str(), target.toString().c_str()) != 0)
        return std::string();
    target.makeDirectory();
    return target.toString();
}

void RepairLibrary(const PackageProcessor& processor, const std::string& root)
{
    Poco::Path base;
    base.parseDirectory(root);
    if (base.isRelative())
        base.makeAbsolute();
    const std::string directory = base.toString();
    if (!IsRealDirectory(directory) && !IsLink(directory))
        return;
    if (!TheLibraryLock().TakeAlone(directory))
    {
        processor.Processing("another agent uses the package library: %s", directory);
        return;
    }
    for (const std::string& name : Entries(directory))
    {
        const std::string path = directory + name;
        // A planted link or another user's entry is never followed, nor
        // removed on its owner's behalf.
        if (name == kLockName || IsForeign(path))
            continue;
        if (IsWorkName(name))
            RemoveEntry(processor, path, "removing what an interrupted run left: %s");
        else if (IsRealDirectory(path))
            RepairPackage(processor, path + "/");
    }
}

PackageFile::PackageFile(const std::string& directory)
{
    Poco::Path base;
    base.parseDirectory(directory);
    if (base.isRelative())
        base.makeAbsolute();
    Poco::File(base).createDirectories();
    // Owner-only, and written, cut and removed through its descriptor: a
    // link renamed over its name meanwhile never receives a byte.
    file.reset(new kvt_common::OwnedFile(kvt_common::HeldFolder::Open(base.toString()),
                                         std::string(1, kWorkMark) + "package-", 0600));
}

PackageFile::~PackageFile() = default;

void PackageFile::Seal()
{
    file->Seal();
}

} // namespace Deployment
} // namespace CmdPackages
