// One directive packet from start to end: the directive and package fields,
// "abort", the package's resolution, its signature key and directories, the
// deploy step, and the execute or undeploy step that the action asks for.
#include "agent/packages/PackageProcessor.h"
#include "agent/packages/FileStreams.h"

#include "agent/packages/DeploymentSupport.h"
#include "agent/webservices/ReportFailures.h"
#include "agent/webservices/SignatureTool.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Query.h>

#include <sstream>

namespace {

using CmdPackages::StatusUpdate;

// The packet as the directive fields are read from it: a "directive" array
// whose first element is an object stands for that object.
Poco::JSON::Object::Ptr DirectiveView(const Poco::JSON::Object& packet)
{
    Poco::JSON::Object::Ptr view = new Poco::JSON::Object(packet);
    Poco::JSON::Array::Ptr commands = packet.getArray("directive");
    if (!commands.isNull() && commands->size() > 0)
    {
        Poco::JSON::Object::Ptr first = commands->getObject(0);
        if (!first.isNull())
            view->set("directive", first);
    }
    return view;
}

std::string Expanded(const TxtSubstitution& table, const std::string& text)
{
    std::string result;
    table.ExpandString(text, "def", &result);
    return result;
}

// Back to the start for the next reader of the trusted key.
void RewindKey(std::stringstream& key)
{
    key.clear();
    key.seekg(0);
    if (!key.good())
        throw Poco::Exception("failure reading public key");
}

} // namespace

bool PackageProcessor::ProcessCmd(CloudInterfacePtr cloud, const std::string& root, const std::string& publicKey,
                                  const std::string& digest, const std::string& format, const std::string&,
                                  const Poco::JSON::Object& packet)
{
    SignatureTool tool(StatusEvent(), Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);
    return ReportFailures(*this, "exception when processing directive package", [&]() {
        const Poco::JSON::Object::Ptr view = DirectiveView(packet);
        const Poco::JSON::Query query(view);
        const std::string action = QueryText(query, "directive.action", "execute");
        const Poco::Timestamp start;

        if (action == "abort")
        {
            Status(StatusUpdate(StatusUpdate::failed, "all package processes are abort to be aborted"));
            StopProcessing();
            throw Poco::Exception("all package processes have been aborted");
        }

        // The library is read from disk by the first directive that works on a package.
        bool readLibrary = false;
        {
            ExclusivePtr<LIBDATA, Poco::Mutex> library = s_PkgLibrary.LookupValue("root", LIBDATA());
            if (library && library->library.isNull())
            {
                library->library = new Poco::JSON::Object();
                readLibrary = true;
            }
        }

        const std::string pkghash = QueryText(query, "directive.pkghash");
        const std::string packageDigest = QueryText(query, "package.sigdigest", digest);
        const std::string packageFormat = QueryText(query, "package.sigformat", format);
        const std::string packageKey = QueryText(query, "package.sigkey");
        const bool wantDeploy = action == "deploy" || action == "execute";
        const bool wantExecute = action == "execute";
        const bool wantUndeploy = action == "undeploy";

        const std::string directiveName = Expanded(txt, QueryText(query, "directive.pkgname"));
        const std::string directiveVersion = Expanded(txt, QueryText(query, "directive.version", "latest"));
        const std::string name = QueryText(query, "package.pkgname", directiveName);
        std::string version = QueryText(query, "package.version", directiveVersion);

        if (readLibrary)
        {
            // What an interrupted run left is cleared before anything counts as installed.
            CmdPackages::Deployment::RepairLibrary(*this, root);
            ReadLibrary(root);
        }

        CloudInterfacePtr working;
        if (!cloud.isNull())
        {
            QORQuellisExt::ICloudInterface* clone = cloud->CloneInterface(0, 0, 0);
            if (clone)
                working = CloudInterfacePtr(clone);
        }
        if (working.isNull())
            throw Poco::Exception("failed to create cloud interface");

        TxtSubstitution::ContextPtr context = txt.CreateNewContext();
        if (context.isNull())
            throw Poco::Exception("unable to create substitution context");

        if (name.empty())
            throw Poco::Exception("package directive missing package name");
        if (version.empty())
            version = "latest";
        if (!directiveName.empty() && name != directiveName)
            throw Poco::Exception("command uses a different package name");
        if (!directiveVersion.empty() && version != directiveVersion)
            throw Poco::Exception("command uses a different package version");

        Poco::JSON::Object::Ptr package;
        std::string signature;
        std::stringstream key;
        std::string nameDirectory;
        std::string versionDirectory;
        bool installed = false;
        bool executableFound = true;
        std::string executable;
        {
            SynchronizedTable<std::string, PKGDATA>::EntryPtr record = s_pkgstate.LookupEntry(name, true, PKGDATA());
            if (record.isNull())
                throw Poco::Exception("failed to acquire package tracking data");
            Poco::Mutex::ScopedLock lock(record->mutex);

            bool newPackage = false;
            package = ResolvePackage(working, name, version, pkghash, query, start, newPackage);

            signature = QueryText(Poco::JSON::Query(package), "pkgsig");
            if (signature.empty())
                throw Poco::Exception("missing mandatory package information (pkgsig)");

            if (!RetrievePublicKey(working, package, publicKey, packageKey, &key))
                throw Poco::Exception("failed to retrieve a public signature key");

            if (!FormPackagePath(tool, root, name, &nameDirectory))
                throw Poco::Exception("unable to determine the package name installation directory");
            if (!FormPackagePath(tool, nameDirectory, version, &versionDirectory))
                throw Poco::Exception("unable to determine the specific package installation directory");

            bool executableMissing = false;
            bool deployed = false;
            if (!newPackage)
            {
                // Only a complete version (its record written last) is installed.
                installed = CmdPackages::Deployment::IsCompleteVersion(versionDirectory) &&
                            VerifyPackageAvailable(versionDirectory);
                if (!package->has("execute"))
                {
                    deployed = installed;
                }
                else
                {
                    executableFound = VerifyExecutableAvailable(package, versionDirectory, &executable);
                    executableMissing = !executableFound;
                    if (installed && executableMissing)
                    {
                        Warning("Unable to find application in package, removing package");
                        RemovePackageDirectory(root, versionDirectory);
                        RetrievePackageDirective(working, name, version, &package);
                        deployed = true;
                    }
                    else
                    {
                        deployed = installed;
                    }
                }
            }

            context->UpdateSubstitutionTable("{inspath}", versionDirectory);

            if (wantDeploy && kvt_common::JSONSugar::GetIfObject(package, "deploy"))
            {
                if (deployed && !executableMissing)
                    Information("package already deployed");
                else if (!DeployPackage(*context, tool, working, package, key, packageDigest, name, version, signature,
                                        packageFormat, root, nameDirectory, versionDirectory))
                    throw Poco::Exception("unable to deploy package as requested");
                RewindKey(key);
                installed = (CmdPackages::Deployment::IsCompleteVersion(versionDirectory) &&
                             VerifyPackageAvailable(versionDirectory)) ||
                            installed;
                if (newPackage || executableMissing)
                    executableFound = VerifyExecutableAvailable(package, versionDirectory, &executable);
            }
        }

        Poco::JSON::Object::Ptr section;
        if (wantExecute && kvt_common::JSONSugar::GetIfObject(package, "execute", &section))
        {
            if (!executableFound)
                Warning("Application not found using the given path: %s", executable);
            if (executable.empty())
                throw Poco::Exception("package is not deployed, unable to launch executable");
            std::string commandSignature;
            if (!kvt_common::JSONSugar::GetValue(section, "sig", commandSignature))
                throw Poco::Exception("missing signature in execuatble package");
            std::string type;
            if (!kvt_common::JSONSugar::GetValue(section, "type", type))
                throw Poco::Exception("missing command type (e.g. logger, monitor, etc)");

            context->UpdateSubstitutionTable("{jsonpackage}", kvt_common::JSONSugar::condense(package), "pub");
            context->UpdateSubstitutionTable("{cmdsig}", commandSignature);

            // The executable is opened once: the bytes its signature check reads
            // are the bytes a launch starts, whatever happens to the path.
            CommandImage image(executable, [&](std::istream& bytes) {
                RewindKey(key);
                std::istringstream signatureStream(commandSignature);
                const bool valid = VerifySignature(tool, key, packageDigest, packageFormat, signatureStream, bytes);
                RewindKey(key);
                return valid;
            });
            // A running monitor was checked when it was launched; anything else
            // launches, and is checked now (a launch checks an unchecked image).
            if (type != "monitor" || s_CmdMonMgr.LookupCmdMonitor(commandSignature).isNull())
            {
                if (!image.Verify())
                    throw Poco::Exception("executable package has an invalid signature");
            }

            if (!ExecuteDeploymentPackage(*context, tool, cloud, type, *section, *view, root, versionDirectory,
                                          executable, &image))
                throw Poco::Exception("unable to launch executable");
            Information("executed package specified in directive");
        }

        if (wantUndeploy)
        {
            UndeployDirectivePackage(*context, tool, cloud, package, key, packageDigest, name, signature,
                                     packageFormat, root, nameDirectory, versionDirectory, installed);
            DeleteDirectivePackage(package, root, nameDirectory, versionDirectory, installed);
        }
        return true;
    });
}
