#include "agent/packages/PackageProcessor.h"

#include "agent/packages/DeploymentSupport.h"
#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <vector>

namespace {

// The text read as a directory; a relative one is made absolute against the
// working directory, so that what is checked is what the file system acts on.
Poco::Path AbsoluteDirectory(const std::string& text)
{
    Poco::Path path;
    path.parseDirectory(text);
    if (path.isRelative())
        path.makeAbsolute();
    return path;
}

bool IsExistingDirectory(const Poco::Path& path)
{
    Poco::File file(path);
    return file.exists() && file.isDirectory();
}

} // namespace

bool PackageProcessor::VerifyPackageAvailable(const std::string& directory) const
{
    if (directory.empty())
        return false;
    Poco::Path path;
    path.parseDirectory(directory);
    if (!IsExistingDirectory(path))
        return false;
    Processing("verified package is available");
    return true;
}

bool PackageProcessor::FormPackageDirectory(const std::string& base, const std::string& name,
                                            std::string* directory) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    Poco::Path path = AbsoluteDirectory(base);
    path.pushDirectory(name);
    if (directory)
        *directory = path.toString();
    Processing("formed package directory");
    return true;
}

bool PackageProcessor::CreatePackageDirectory(const std::string& directory) const
{
    if (directory.empty())
        return false;
    Poco::Path path;
    path.parseDirectory(directory);
    Poco::File file(path);
    if (!file.exists())
        file.createDirectories();
    if (!IsExistingDirectory(path))
        return false;
    Processing("created package directory");
    return true;
}

bool PackageProcessor::RemovePackageDirectory(const std::string& root, const std::string& directory) const
{
    bool removed = false;
    // A failure keeps the removed flag as it stood.
    ReportFailures(*this, "exception removing package directory", [&]() {
        const Poco::Path rootPath = AbsoluteDirectory(root);
        Poco::Path current = AbsoluteDirectory(directory);
        while (true)
        {
            Poco::File file(current);
            if (!file.exists() || !file.isDirectory())
            {
                if (current.depth() == 0)
                    break;
                current.popDirectory();
                removed = true;
                continue;
            }
            if (!IsPathDescendant(rootPath, current))
                break;
            // Never through a link below the root: the folder it leads to is not ours
            // (a link as the target itself is removed alone).
            bool linked = false;
            Poco::Path level(rootPath);
            for (int i = rootPath.depth(); i + 1 < current.depth() && !linked; ++i)
            {
                level.pushDirectory(current[i]);
                linked = CmdPackages::Deployment::IsLink(level.toString());
            }
            if (linked)
                break;
            if (!removed)
            {
                // Out of use at once under a work name, so that a removal cut
                // short never leaves a part that passes for the whole.
                const std::string moved =
                    CmdPackages::Deployment::IsLink(current.toString())
                        ? std::string()
                        : CmdPackages::Deployment::MoveToWorkName(current.toString(), "removing");
                Poco::File(moved.empty() ? current : Poco::Path(moved)).remove(true);
                current.popDirectory();
                removed = true;
                continue;
            }
            std::vector<std::string> entries;
            file.list(entries);
            if (!entries.empty())
                break;
            file.remove();
            current.popDirectory();
        }
        return removed;
    });
    if (removed)
        Information("removed package directory: %s", directory);
    return removed;
}

bool PackageProcessor::IsPathDescendant(const Poco::Path& root, const Poco::Path& path) const
{
    Poco::Path base(root);
    if (base.isRelative())
        base.makeAbsolute();
    Poco::Path resolved;
    if (!MakeAbsolutePath(base, path, &resolved))
        return false;
    if (resolved.getDevice() != base.getDevice() || resolved.getNode() != base.getNode() ||
        resolved.depth() < base.depth())
        return false;
    for (int i = 0; i < base.depth(); ++i)
    {
        if (resolved[i] != base[i])
            return false;
    }
    return resolved.depth() > base.depth() || !resolved.getFileName().empty();
}

bool PackageProcessor::RemoveFile(const std::string& path) const
{
    return ReportFailures(*this, "exception removing file", [&]() {
        Poco::File file(path);
        if (file.exists())
            file.remove();
        Processing("removed file: %s", path);
        return !file.exists();
    });
}

bool PackageProcessor::VerifyExecutableAvailable(const std::string& directory, const std::string& executable,
                                                 std::string* resolved) const
{
    return ReportFailures(*this, "exception verifing executable is available for launch", [&]() {
        Poco::Path base;
        base.parseDirectory(directory);
        Poco::Path absolute;
        if (!MakeAbsolutePath(base, Poco::Path(executable), &absolute))
            return false;
        const std::string text = absolute.toString();
        if (!Poco::File(absolute).exists())
            return false;
        if (resolved)
            *resolved = text;
        Processing("verified executable available: %s", text);
        return true;
    });
}

bool PackageProcessor::VerifyExecutableAvailable(Poco::JSON::Object::Ptr package, const std::string& directory,
                                                 std::string* resolved) const
{
    return ReportFailures(*this, "exception verifying executable path", [&]() {
        if (package.isNull())
            throw Poco::NullPointerException();
        Poco::JSON::Object::Ptr execute;
        if (!kvt_common::JSONSugar::GetIfObject(package, "execute", &execute))
            throw Poco::Exception("invalid execution information in directive package");
        std::string path;
        if (!kvt_common::JSONSugar::GetValue(execute, "path", path))
            throw Poco::Exception("unable to read local package path");
        return VerifyExecutableAvailable(directory, path, resolved);
    });
}

bool PackageProcessor::MakeAbsolutePath(const Poco::Path& base, const Poco::Path& path, Poco::Path* result) const
{
    return ReportFailures(*this, "exception when converting to absolute path", [&]() {
        Poco::Path working(base);
        if (path.isAbsolute())
            working = path;
        else
        {
            for (int i = 0; i < path.depth(); ++i)
                working.pushDirectory(path[i]);
            working.setFileName(path.getFileName());
        }
        // pushDirectory drops "." and lets ".." take back the last component.
        Poco::Path rebuilt(working.isAbsolute());
        rebuilt.setDevice(working.getDevice());
        rebuilt.setNode(working.getNode());
        for (int i = 0; i < working.depth(); ++i)
            rebuilt.pushDirectory(working[i]);
        const std::string& name = working.getFileName();
        // A trailing "." or ".." names a directory, not a file below it.
        if (name == "." || name == "..")
            rebuilt.pushDirectory(name);
        else
            rebuilt.setFileName(name);
        if (result)
        {
            Processing("MakeAbsolutePath: \"%s\" + \"%s\" --> \"%s\")", base.toString(), path.toString(),
                       rebuilt.toString());
            *result = rebuilt;
        }
        return true;
    });
}

bool PackageProcessor::FormPackagePath(SignatureTool&, const std::string& base, const std::string& name,
                                       std::string* directory) const
{
    return ReportFailures(*this, "exception when acquiring deployment package", [&]() {
        std::string local;
        std::string* target = directory ? directory : &local;
        if (!FormPackageDirectory(base, name, target))
            throw Poco::Exception("unable to determine the package installation directory");
        // A planted link would carry every write of the package elsewhere, and
        // a folder that is not the agent's own holds what anyone put there.
        CmdPackages::Deployment::RefuseForeignFolder(*target);
        Processing("package path: %s", *target);
        return true;
    });
}
