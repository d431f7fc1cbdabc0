// Deployment of a package's "deploy" section into its version directory:
// the deployment file is acquired and its signature checked before anything
// installed is removed, then deployed by type and recorded in
// "package-directive.json".
#include "agent/packages/DeploymentSupport.h"

#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/Util/Application.h>

#include <fstream>
#include <sstream>

namespace {

using namespace CmdPackages::Deployment;

const char* const kDirectiveFile = "package-directive.json";

// The directory of the configuration file the application loaded; empty
// when there is none (or no application at all).
std::string ConfigurationDirectory()
{
    try
    {
        return Poco::Util::Application::instance().config().getString("application.configDir", "");
    }
    catch (...)
    {
        return std::string();
    }
}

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

// Writes the whole package object, compact, as the version's record.
void WriteDirectiveFile(const Poco::JSON::Object& package, const std::string& versionDirectory)
{
    Poco::Path path;
    path.parseDirectory(versionDirectory);
    path.setFileName(kDirectiveFile);
    std::ofstream out(path.toString(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (out.is_open())
    {
        package.stringify(out, 0);
        out.flush();
    }
    if (!out.is_open() || !out.good())
        throw Poco::WriteFileException("unable to write package directive file", path.toString());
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

        std::stringstream file;
        bool deployed = AcquireDeploymentPackage(cloud, section, &file);
        if (deployed)
        {
            // Checked before anything installed is touched.
            const std::string type = ReadDeploySection(*section).type;
            if (!IsDeploymentType(type))
                throw Poco::Exception(Poco::format("unsupported deployment type (%s)", type));
        }
        if (deployed && replace)
        {
            // Nothing installed goes before the new file has proved good.
            deployed = ReportFailures(*this, "exception when installing deployment package", [&]() {
                VerifyDeploymentFile(*this, tool, publicKey, digest, format, signature, file);
                return true;
            });
            if (deployed)
            {
                if (package->has("undeploy") &&
                    !UndeployPackageGroup(context, tool, cloud, package, publicKey, digest, name, signature, format,
                                          root, packageDirectory, versionDirectory))
                    throw Poco::Exception("unable to undeploy package group prior to deployment");
                RemovePackageDirectory(root, packageDirectory);
            }
        }
        if (deployed)
            deployed = InstallDeploymentPackage(context, tool, cloud, section, publicKey, digest, format, root,
                                                versionDirectory, signature, file);
        if (deployed)
        {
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
            UpdateLibrary(name, version, false, Poco::JSON::Object::Ptr());
            throw Poco::Exception("unable to deploy directive package");
        }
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
                base.parseDirectory(ConfigurationDirectory());
                local = base.resolve(local);
            }
            path = local.toString();
            // Through a buffer of its own: a copy that breaks off must not
            // leave a part of the file in front of the download.
            std::stringstream copied;
            if (CopyPackage(path, copied))
            {
                out << copied.rdbuf();
                if (!out.good())
                    throw Poco::Exception("unable to retrieve directive package");
                Information("acquired deployment package");
                return true;
            }
            Warning("failed to copy local package (%s)", path);
        }
        ReadText(*section, "netsrcpath", path, "unable to read network package path");
        if (path.empty() || !DownloadPackage(cloud, path, out))
            throw Poco::Exception("unable to retrieve directive package");
        Information("acquired deployment package");
        return true;
    });
}
