// Deployment of a package's "deploy" section into its version directory:
// the deployment file is acquired to disk and its signature checked, the
// new version is deployed by type and recorded in "package-directive.json"
// last, and only then do the earlier versions go.
#include "agent/packages/DeploymentSupport.h"

#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace CmdPackages::Deployment;

// Checks the deployment file against the package signature and leaves both
// the key and the file rewound for their next reader.
void VerifyDeploymentFile(const PackageProcessor& processor, SignatureTool& tool, std::stringstream& publicKey,
                          const std::string& digest, const std::string& format, const std::string& signature,
                          std::istream& file)
{
    Rewind(publicKey, "can't read public signature key");
    std::istringstream signatureStream(signature);
    if (!processor.VerifySignature(tool, publicKey, digest, format, signatureStream, file))
        throw Poco::Exception("deployment package has an invalid signature");
    Rewind(publicKey, "can't read public signature key");
    Rewind(file, "failure reading deployment package");
}

// Writes the whole package object, compact, as the version's record: in
// the version folder reached without a link, under a fresh name first and
// then renamed into place, so that a record is whole or absent.
void WriteDirectiveFile(const Poco::JSON::Object& package, const std::string& versionDirectory)
{
    const kvt_common::HeldFolder version = OpenVersionFolder(versionDirectory, false);
    try
    {
        kvt_common::OwnedFile record(version, "#record-", 0666);
        package.stringify(record.Stream(), 0);
        record.Commit(kDirectiveFile);
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::WriteFileException("unable to write package directive file", exc.message());
    }
}

// The last component of a path in directory form.
std::string LastName(const std::string& directory)
{
    Poco::Path path;
    path.parseDirectory(directory);
    return path.depth() > 0 ? path[path.depth() - 1] : std::string();
}

// Puts the version set aside back in its place after a failed replacement.
void RestoreSetAside(const PackageProcessor& processor, const std::string& setAside,
                     const std::string& versionDirectory)
{
    try
    {
        Poco::File version(versionDirectory);
        if (version.exists())
            version.remove(true);
        Poco::File(setAside).renameTo(Poco::Path(versionDirectory).toString());
        processor.Information("kept the installed version: %s", versionDirectory);
    }
    catch (const Poco::Exception& exc)
    {
        processor.Failed("unable to restore the installed version (%s)", exc.displayText());
    }
}

// After the new version is in: every other version is undeployed (when the
// package says how) and everything else in the package folder goes.
void RetireEarlierVersions(const PackageProcessor& processor, const TxtSubstitution& context, SignatureTool& tool,
                           PackageProcessor::CloudInterfacePtr cloud, Poco::JSON::Object::Ptr package,
                           std::stringstream& publicKey, const std::string& digest, const std::string& format,
                           const std::string& root, const std::string& packageDirectory,
                           const std::string& versionDirectory, const std::string& setAside)
{
    const std::string keep = LastName(versionDirectory);
    const std::string asideName = LastName(setAside);
    const bool undeploy = package->has("undeploy");
    Poco::Path base;
    base.parseDirectory(packageDirectory);
    std::vector<std::string> entries;
    Poco::File(base).list(entries);
    bool undone = true;
    for (const std::string& entry : entries)
    {
        const std::string path = base.toString() + entry;
        if (entry == keep || IsLink(path))
            continue;
        const bool version = !IsWorkName(entry) || entry == asideName;
        if (undeploy && version && IsCompleteVersion(path))
        {
            const std::string label = entry == asideName ? keep : entry;
            if (!processor.UndeployPackage(context, tool, cloud, package, publicKey, digest, label, format, root,
                                           path + "/"))
                undone = false;
        }
        else if (Poco::File(path).isDirectory())
            processor.RemovePackageDirectory(root, path + "/");
        else
            processor.RemoveFile(path);
    }
    if (!undone)
        processor.Warning("unable to undeploy every earlier version of package: %s", LastName(packageDirectory));
}

} // namespace

bool PackageProcessor::DeployPackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                                     Poco::JSON::Object::Ptr package, std::stringstream& publicKey,
                                     const std::string& digest, const std::string& name, const std::string& version,
                                     const std::string& signature, const std::string& format, const std::string& root,
                                     const std::string& packageDirectory, const std::string& versionDirectory)
{
    return ReportFailures(*this, "exception when deploying package", [&]() {
        Poco::JSON::Object::Ptr section;
        if (!kvt_common::JSONSugar::GetIfObject(package, "deploy", &section))
            throw Poco::Exception("invalid deployment information in executable package");
        const bool replace = ReadFlag(*section, "replaceall");
        Rewind(publicKey, "can't read public signature key");
        RefuseForeignFolders(versionDirectory);

        // On disk, never whole in memory: packages may be larger than it.
        PackageFile file(root);
        bool deployed = AcquireDeploymentPackage(cloud, section, &file.Stream());
        if (deployed)
        {
            file.Seal();
            // Checked before anything installed is touched.
            const std::string type = ReadDeploySection(*section).type;
            if (!IsDeploymentType(type))
                throw Poco::Exception(Poco::format("unsupported deployment type (%s)", type));
        }
        std::string setAside;
        if (deployed && replace)
        {
            // Nothing installed goes before the new file has proved good.
            deployed = ReportFailures(*this, "exception when installing deployment package", [&]() {
                VerifyDeploymentFile(*this, tool, publicKey, digest, format, signature, file.Stream());
                return true;
            });
            // The same version installed before waits aside until its successor is in.
            if (deployed && Poco::File(versionDirectory).exists())
            {
                setAside = MoveToWorkName(versionDirectory, "replaced");
                if (setAside.empty())
                    throw Poco::Exception("unable to set the installed version aside");
            }
        }
        else if (deployed && !TakeOutOfUse(*this, versionDirectory))
            throw Poco::Exception("unable to take the installed version out of use");
        if (deployed)
            deployed = InstallDeploymentPackage(context, tool, cloud, section, publicKey, digest, format, root,
                                                versionDirectory, signature, file.Stream());
        if (deployed)
        {
            // Last: only a complete version carries its record.
            deployed = ReportFailures(*this, "exception when deploying package", [&]() {
                WriteDirectiveFile(*package, versionDirectory);
                return true;
            });
            // An unrecorded version must not pass for a deployed one.
            if (!deployed)
                RemovePackageDirectory(root, versionDirectory);
        }
        if (!deployed)
        {
            if (!setAside.empty())
                RestoreSetAside(*this, setAside, versionDirectory);
            UpdateLibrary(name, version, false, Poco::JSON::Object::Ptr());
            throw Poco::Exception("unable to deploy directive package");
        }
        if (replace)
            RetireEarlierVersions(*this, context, tool, cloud, package, publicKey, digest, format, root,
                                  packageDirectory, versionDirectory, setAside);
        Information("deployed package in directive");
        return true;
    });
}

bool PackageProcessor::InstallDeploymentPackage(const TxtSubstitution& context, SignatureTool& tool,
                                                CloudInterfacePtr cloud, Poco::JSON::Object::Ptr section,
                                                std::stringstream& publicKey, const std::string& digest,
                                                const std::string& format, const std::string& root,
                                                const std::string& versionDirectory, const std::string& signature,
                                                std::istream& file) const
{
    return ReportFailures(*this, "exception when installing deployment package", [&]() {
        if (section.isNull())
            throw Poco::Exception("invalid deployment information in executable package");
        VerifyDeploymentFile(*this, tool, publicKey, digest, format, signature, file);
        if (!Deploy(context, cloud, *section, root, versionDirectory, file))
            throw Poco::Exception("unable to install deployment package");
        Information("installed deployment package");
        return true;
    });
}

bool PackageProcessor::AcquireDeploymentPackage(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr section,
                                                std::ostream* output) const
{
    Success("acquiring deployment package");
    return ReportFailures(*this, "exception when acquiring deployment package", [&]() {
        if (section.isNull())
            throw Poco::Exception("unable to retrieve directive package");
        std::stringstream dropped;
        std::ostream& out = output ? *output : dropped;

        std::string path;
        ReadText(*section, "locsrcpath", path, "unable to read local package path");
        if (!path.empty())
        {
            Poco::Path local(path);
            if (local.isRelative())
            {
                Poco::Path base;
                base.parseDirectory(ApplicationSetting("application.configDir"));
                local = base.resolve(local);
            }
            path = local.toString();
            const std::streampos start = out.tellp();
            if (CopyPackage(path, out))
            {
                Information("acquired deployment package");
                return true;
            }
            // A copy that broke off must not stay in front of the download.
            out.clear();
            if (start != std::streampos(-1))
                out.seekp(start);
            Warning("failed to copy local package (%s)", path);
        }
        ReadText(*section, "netsrcpath", path, "unable to read network package path");
        if (path.empty() || !DownloadPackage(cloud, path, out))
            throw Poco::Exception("unable to retrieve directive package");
        Information("acquired deployment package");
        return true;
    });
}
