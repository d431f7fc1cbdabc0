// Undeployment of installed package versions through the package's own
// "undeploy" section (an uninstaller whose signature is checked first), and
// removal of package directories through its "delete" section.
#include "agent/packages/DeploymentSupport.h"

#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>

#include <sys/stat.h>

#include <sstream>
#include <vector>

namespace {

using namespace CmdPackages::Deployment;

// A real directory, not a link to one: a version directory that is a link
// would lead the uninstaller and the removal out of the package directory.
bool IsVersionDirectory(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The texts of one step of an "undeploy" directive.
struct DirectiveStep
{
    const char* section;
    const char* start;
    const char* notInstalled;
    const char* failure;
    const char* done;
};

// Runs the step when the package has its section: on every installed version
// ("removeall", the default) or on the directive's version when installed.
template <typename Act>
void RunDirectiveStep(const PackageProcessor& processor, Poco::JSON::Object::Ptr package, const DirectiveStep& step,
                      bool installed, Act&& act)
{
    Poco::JSON::Object::Ptr section;
    if (!kvt_common::JSONSugar::GetIfObject(package, step.section, &section))
        return;
    processor.Processing(step.start);
    const bool all = ReadFlag(*section, "removeall");
    if (!all && !installed)
        processor.Processing(step.notInstalled);
    else if (!act(all))
        throw Poco::Exception(step.failure);
    processor.Information(step.done);
}

} // namespace

void PackageProcessor::UndeployDirectivePackage(const TxtSubstitution& context, SignatureTool& tool,
                                                CloudInterfacePtr cloud, Poco::JSON::Object::Ptr package,
                                                std::stringstream& publicKey, const std::string& digest,
                                                const std::string& name, const std::string& signature,
                                                const std::string& format, const std::string& root,
                                                const std::string& packageDirectory,
                                                const std::string& versionDirectory, bool installed) const
{
    static const DirectiveStep undeploy = {"undeploy", "undeploying directive package", "package already undeployed",
                                           "unable to undeploy the directive package",
                                           "undeployed the directive package"};
    RunDirectiveStep(*this, package, undeploy, installed, [&](bool all) {
        if (all)
            return UndeployPackageGroup(context, tool, cloud, package, publicKey, digest, name, signature, format,
                                        root, packageDirectory, versionDirectory);
        return UndeployPackage(context, tool, cloud, package, publicKey, digest, signature, format, root,
                               versionDirectory);
    });
}

void PackageProcessor::DeleteDirectivePackage(Poco::JSON::Object::Ptr package, const std::string& root,
                                              const std::string& packageDirectory,
                                              const std::string& versionDirectory, bool installed) const
{
    static const DirectiveStep remove = {"delete", "deleting directive package", "package already deleted",
                                         "unable to delete the directive package", "deleted the directive package"};
    RunDirectiveStep(*this, package, remove, installed,
                     [&](bool all) { return RemovePackage(root, all ? packageDirectory : versionDirectory); });
}

bool PackageProcessor::UndeployPackageGroup(const TxtSubstitution& context, SignatureTool& tool,
                                            CloudInterfacePtr cloud, Poco::JSON::Object::Ptr package,
                                            std::stringstream& publicKey, const std::string& digest,
                                            const std::string& name, const std::string&, const std::string& format,
                                            const std::string& root, const std::string& packageDirectory,
                                            const std::string&) const
{
    Processing("undeloying package group: %s", name);
    return ReportFailures(*this, "exception when undeploying package group", [&]() {
        Poco::Path base;
        base.parseDirectory(packageDirectory);
        Poco::File directory(base);
        if (!directory.exists())
            return true;
        std::vector<std::string> entries;
        directory.list(entries);
        bool all = true;
        for (const std::string& entry : entries)
        {
            if (IsWorkName(entry) || !IsVersionDirectory(base.toString() + entry))
                continue;
            Poco::Path version(base);
            version.pushDirectory(entry);
            const std::string label = version[version.depth() - 1];
            if (label.empty())
                throw Poco::Exception("unexpected error when forming package signature");
            // A version that fails has been reported; the others still go.
            if (UndeployPackage(context, tool, cloud, package, publicKey, digest, label, format, root,
                                version.toString()))
                Information("undeloyed package group: %s", name);
            else
                all = false;
        }
        return all;
    });
}

bool PackageProcessor::UndeployPackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                                       Poco::JSON::Object::Ptr package, std::stringstream& publicKey,
                                       const std::string& digest, const std::string& label, const std::string& format,
                                       const std::string& root, const std::string& installDirectory) const
{
    Processing("undeloying package");
    return ReportFailures(*this, "exception when undeploying package", [&]() {
        Rewind(publicKey, "can't read public signature key");
        PackageFile file(root);
        Poco::JSON::Object::Ptr section;
        if (!kvt_common::JSONSugar::GetIfObject(package, "undeploy", &section))
            throw Poco::Exception("invalid undeployment information in executable package");
        std::string signature;
        ReadText(*section, "sig", signature, "unable to read signature in undeploy section");
        Processing("undeloying package: (%s)", label);
        const bool acquired = AcquireDeploymentPackage(cloud, section, &file.Stream());
        if (acquired)
            file.Seal();
        if (!acquired ||
            !UninstallDeploymentPackage(context, tool, section, publicKey, digest, format, root, installDirectory,
                                        signature, file.Stream()))
            throw Poco::Exception(Poco::format("package: (%s)", signature));
        Information("undeloyed package: %s", signature);
        return true;
    });
}

bool PackageProcessor::UninstallDeploymentPackage(const TxtSubstitution& context, SignatureTool& tool,
                                                  Poco::JSON::Object::Ptr section, std::stringstream& publicKey,
                                                  const std::string& digest, const std::string& format,
                                                  const std::string& root, const std::string& installDirectory,
                                                  const std::string& signature, std::istream& file) const
{
    return ReportFailures(*this, "exception when uninstalling deployment package", [&]() {
        if (section.isNull())
            throw Poco::Exception("invalid undeployment information in executable package");
        std::istringstream signatureStream(signature);
        TxtSubstitution::ContextPtr uninstall = context.CreateNewContext();
        if (uninstall.isNull())
            throw Poco::Exception("unable to create substitution context");
        uninstall->UpdateSubstitutionTable("{inspath}", installDirectory, "pub");
        if (!VerifySignature(tool, publicKey, digest, format, signatureStream, file))
            throw Poco::Exception("undeployment package has an invalid signature");
        Rewind(file, "failure reading undeployment package");
        if (!Undeploy(*uninstall, root, installDirectory, *section, file))
            throw Poco::Exception("unable to uninstall deployment package");
        Information("uninstalled deployment package");
        return true;
    });
}

bool PackageProcessor::Undeploy(const TxtSubstitution& context, const std::string& root,
                                const std::string& installDirectory, const Poco::JSON::Object& section,
                                std::istream& file) const
{
    Processing("preparing to undeploy package (%s)", installDirectory);
    const bool result = ReportStepFailures(
        *this, "exception when launching uninstaller executable", "deployment exception (%s)", [&]() {
            Poco::Path directory;
            directory.parseDirectory(installDirectory);
            // From here on the version no longer counts as deployed, even if
            // this run is cut short.
            if (!TakeOutOfUse(*this, directory.toString()))
                throw Poco::Exception("unable to take the package version out of use");
            Processing("substituting command arguments");
            const TargetSection read = ReadTargetSection(
                section, "missing deployment type (e.g. type: uninstaller, etc)",
                "missing deployment targetname (e.g. uninstallapp.exe, etc)",
                "unable to read arguments included with packet");
            if (read.type == "uninstaller")
            {
                std::string path;
                const bool confined = ConfinedPath(directory.toString(), read.targetname, false, &path);
                Processing("deploying uninstaller package (%s)", path);
                if (!confined || !DeployInstaller(context, directory.toString(), path, read.args, file))
                    throw Poco::Exception("failed to deploy uninstaller package");
                Processing("uninstalled deployment package");
            }
            return true;
        });
    RemovePackageDirectory(root, installDirectory);
    return result;
}

bool PackageProcessor::RemovePackage(const std::string& root, const std::string& directory) const
{
    Processing("removing directive package");
    const bool removed = RemovePackageDirectory(root, directory);
    if (!removed)
        Failed("unable to remove directive package");
    return removed;
}
