// The agent's package worker: a status reporter whose updates reach the
// application's status event, with its own cloud interface and macro table,
// and the process-wide package tables.
#ifndef KVT_AGENT_PACKAGES_PACKAGEPROCESSOR_H
#define KVT_AGENT_PACKAGES_PACKAGEPROCESSOR_H

#include "agent/monitor/CommandMonitorManager.h"
#include "common/StatusUpdate.h"
#include "common/SynchronizedTable.h"
#include "common/TxtSubstitution.h"

#include <Poco/BasicEvent.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

class SignatureTool;
// Used by the package library and path members (block below).
namespace Poco { class Path; namespace JSON { class Query; } }
namespace kvt_common { class HeldFolder; }

class PackageProcessor : public CmdPackages::StatusUpdater
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;
    typedef Poco::SharedPtr<QORQuellisExt::ICloudInterface, Poco::ReferenceCounter,
                            CommandMonitorManager::ReleaseCloudInterface> CloudInterfacePtr;

    // A signature key the cloud service has confirmed or handed out.
    struct SIGDATA
    {
        bool verified = false;
        Poco::Timestamp verifiedAt = Poco::Timestamp(0);
        std::string key;
    };

    // The package library in memory (entry "root").
    struct LIBDATA
    {
        Poco::JSON::Object::Ptr library;
    };

    // One device served by a long-running command process.
    struct DEVDATA
    {
        TxtSubstitution txt;
        std::string openWorkorder;
        bool opened = false;
        bool startupSent = false;
        CloudInterfacePtr cloud;
    };

    // Tracking record of a package name or of a monitor key.
    struct PKGDATA
    {
        bool needLaunch = false;
        bool removeWhenDone = false;
        std::map<std::string, std::string> hostnames;
        std::map<std::string, DEVDATA> devices;
        // Command path and "args" text the key's monitor was launched from.
        std::string launchedFrom;
    };

    PackageProcessor(CloudInterfacePtr cloud, StatusEventType& statusEvent);
    PackageProcessor();
    virtual ~PackageProcessor();

    PackageProcessor(const PackageProcessor&) = delete;
    PackageProcessor& operator=(const PackageProcessor&) = delete;

    // Ends every package process and forgets the package tracking records.
    static void StopProcessing();

    // Forwards each update of the own event to the forward target.
    void StatusHandler(const void* sender, CmdPackages::StatusUpdate& update) override;

    // Signatures, digests and their text formats ("Hex", "Base32", "Base64", "Raw").
    bool EncodeMessage(std::istream& input, const std::string& format, std::ostream* output) const;
    bool DecodeMessage(std::istream& input, const std::string& format, std::ostream* output) const;
    bool VerifySignature(SignatureTool& tool, std::istream& publicKey, const std::string& digest,
                         const std::string& format, std::istream& signature, std::istream& message) const;
    bool HashMessage(SignatureTool& tool, const std::string& digest, const std::string& format,
                     std::istream& message, std::ostream* output) const;
    bool SignMessage(SignatureTool& tool, std::istream& privateKey, const std::string& passphrase,
                     const std::string& digest, const std::string& format, std::istream& message,
                     std::ostream* output);

    bool EncodeMessage(const std::string& input, const std::string& format, std::string* output) const;
    bool DecodeMessage(const std::string& input, const std::string& format, std::string* output) const;
    bool HashMessage(SignatureTool& tool, const std::string& digest, const std::string& format,
                     const std::string& message, std::string* output) const;
    bool SignMessage(SignatureTool& tool, const std::string& privateKeyPath, const std::string& passphrase,
                     const std::string& digest, const std::string& format, const std::string& message,
                     std::string* output);
    bool VerifySignature(SignatureTool& tool, const std::string& publicKeyPath, const std::string& digest,
                         const std::string& format, const std::string& signature,
                         const std::string& message) const;
    bool VerifyExecutableSignature(SignatureTool& tool, const std::string& digest,
                                   const std::string& publicKey, const std::string& signature,
                                   const std::string& path);

    // ---- begin: directive processing ----

    // Carries one directive packet from start to end on the caller's thread;
    // false when it was refused or failed (reported on the own event).
    bool ProcessCmd(CloudInterfacePtr cloud, const std::string& root, const std::string& publicKey,
                    const std::string& digest, const std::string& format, const std::string& line,
                    const Poco::JSON::Object& packet);

    // ---- end: directive processing ----

    // ---- begin: package library, resolution, cloud retrieval, key trust ----

    // One line queued for the standard input of a command process.
    struct MSG
    {
        std::string workorder;
        std::string message;  // empty for an open-workorder line
        CloudInterfacePtr cloud;
        bool closeStdin = false;
    };

    // "wo" and the next value of the process-wide counter, eight digits at least.
    static std::string CreateWorkorder();

    // A directive packet member by dotted path, as text; def when a step is
    // missing, null or not an object, or the value is not a scalar.
    static std::string QueryText(const Poco::JSON::Query& query, const std::string& path,
                                 const std::string& def = std::string());
    // Names and versions that may go into request targets and directory names.
    static bool IsSafePackageName(const std::string& name);
    static bool IsSafePackageVersion(const std::string& version);

    // The package object a directive works on, from the library or the cloud
    // service; version becomes the version to work on. Throws Poco::Exception
    // when no package object can be had.
    Poco::JSON::Object::Ptr ResolvePackage(CloudInterfacePtr cloud, const std::string& name,
                                           std::string& version, const std::string& pkghash,
                                           const Poco::JSON::Query& packet, const Poco::Timestamp& start,
                                           bool& newPackage);

    // Package directories below the package root.
    bool VerifyPackageAvailable(const std::string& directory) const;
    bool FormPackageDirectory(const std::string& base, const std::string& name, std::string* directory) const;
    bool CreatePackageDirectory(const std::string& directory) const;
    bool RemovePackageDirectory(const std::string& root, const std::string& directory) const;
    bool IsPathDescendant(const Poco::Path& root, const Poco::Path& path) const;
    bool RemoveFile(const std::string& path) const;
    bool VerifyExecutableAvailable(const std::string& directory, const std::string& executable,
                                   std::string* resolved) const;
    bool VerifyExecutableAvailable(Poco::JSON::Object::Ptr package, const std::string& directory,
                                   std::string* resolved) const;
    bool MakeAbsolutePath(const Poco::Path& base, const Poco::Path& path, Poco::Path* result) const;
    bool FormPackagePath(SignatureTool& tool, const std::string& base, const std::string& name,
                         std::string* directory) const;

    // The package library: s_PkgLibrary["root"], root[name][version].
    static std::string MakeLibraryKey(const Poco::JSON::Query& query, const std::string& name,
                                      const std::string& version);
    bool ReadLibrary(const std::string& root);
    Poco::JSON::Object::Ptr QueryLibrary(const Poco::JSON::Query& query, const std::string& name,
                                         const std::string& version, Poco::Timestamp* checkTime);
    bool MergePackage(const std::string& name, const std::string& version, Poco::JSON::Object::Ptr library,
                      Poco::JSON::Object::Ptr* package);
    static bool UpdateLibrary(const std::string& name, const std::string& version, bool timecheck,
                              Poco::JSON::Object::Ptr package);

    // Requests to the cloud service through SendHTTPRequest.
    bool RetrievePackageDirective(CloudInterfacePtr cloud, const std::string& name, const std::string& version,
                                  Poco::JSON::Object::Ptr* package);
    bool RetrievePackageInfo(CloudInterfacePtr cloud, const std::string& name, const std::string& version,
                             Poco::JSON::Object::Ptr* info);
    bool CloudRequest(CloudInterfacePtr cloud, const std::string& command, const std::string& path,
                      const std::string& body, std::ostream& response) const;

    // Trust of the public signature key.
    bool RetrievePublicKey(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr package, const std::string& callerKey,
                           const std::string& packageKey, std::ostream* output);
    bool VerifyPublicKey(const std::string& key, CloudInterfacePtr cloud) const;
    bool RequestPublicKey(CloudInterfacePtr cloud, std::string* key) const;
    bool VerifyCustomKey(const std::string& key, CloudInterfacePtr cloud) const;

    // Package bytes: download, local copy, save (8192-byte blocks).
    bool DownloadPackage(CloudInterfacePtr cloud, const std::string& path, std::ostream& output) const;
    bool CopyPackage(const std::string& path, std::ostream& output) const;
    bool SavePackage(std::istream& input, const std::string& path) const;
    // The same into the file at the names `parts` below a held folder, never through a link.
    bool SavePackage(std::istream& input, const kvt_common::HeldFolder& folder,
                     const std::vector<std::string>& parts) const;

    // ---- end: package library, resolution, cloud retrieval, key trust ----

    // ---- begin: command execution ----

    // One execute-section property expanded with the table under the profile.
    bool SubstituteCommandProperty(const TxtSubstitution& table, const Poco::JSON::Object& section,
                                   const std::string& property, const std::string& defaultText,
                                   const std::string& profile, std::string* expanded,
                                   std::set<std::string>* tokens) const;
    // An execute-section property split into command-line arguments.
    bool SubstituteCommandArgs(const TxtSubstitution& table, const Poco::JSON::Object& section,
                               const std::string& property, std::vector<std::string>* args,
                               std::set<std::string>* tokens) const;
    bool UpdateSubstitutionTable(const std::string& token, const std::string& value,
                                 const std::string& type) const;

    // Runs the package's command for the directive and feeds it its requests.
    // image: the opened executable that a launch starts (it must pass its
    // check); null: the executable is opened at the launch.
    bool ExecuteDeploymentPackage(const TxtSubstitution& table, SignatureTool& tool, CloudInterfacePtr cloud,
                                  const std::string& type, const Poco::JSON::Object& section,
                                  const Poco::JSON::Object& directive, const std::string& root,
                                  const std::string& directory, const std::string& executable,
                                  CommandImage* image = nullptr) const;
    bool DispatchDirectiveCommands(const TxtSubstitution& context, CloudInterfacePtr cloud,
                                   const std::string& type, const Poco::JSON::Object& directive,
                                   const Poco::JSON::Object& section, const std::string& command,
                                   const std::string& unused, const std::string& directory,
                                   CommandImage* image = nullptr) const;
    // Ends the key's command (grace period, then kill) and reports its exit
    // code for the directive when asked.
    void EndCommand(const std::string& key, const std::string& directiveId, bool reportExit,
                    const std::string& note) const;
    // Relays the answers of one request until the process has finished with it.
    bool MonitorExecutable(Poco::SharedPtr<CommandMonitor> monitor, CloudInterfacePtr cloud,
                           const TxtSubstitution& table, const std::string& workorder, bool stdinClosed) const;

    // Passes updates on to another updater's handler.
    class StatusAndDirectiveProcessor : public CmdPackages::StatusUpdater
    {
    public:
        explicit StatusAndDirectiveProcessor(CmdPackages::StatusUpdater* target);
        void StatusHandler(const void* sender, CmdPackages::StatusUpdate& update) override;

    private:
        CmdPackages::StatusUpdater* target;
    };

    // ---- end: command execution ----

    // ---- begin: package deployment and undeployment ----

    // Deploys the package's "deploy" section into the version directory and
    // records the package object there as "package-directive.json".
    bool DeployPackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                       Poco::JSON::Object::Ptr package, std::stringstream& publicKey, const std::string& digest,
                       const std::string& name, const std::string& version, const std::string& signature,
                       const std::string& format, const std::string& root, const std::string& packageDirectory,
                       const std::string& versionDirectory);
    bool InstallDeploymentPackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                                  Poco::JSON::Object::Ptr section, std::stringstream& publicKey,
                                  const std::string& digest, const std::string& format, const std::string& root,
                                  const std::string& versionDirectory, const std::string& signature,
                                  std::istream& file) const;
    // The section's file ("locsrcpath", else "netsrcpath"), whole, into output.
    bool AcquireDeploymentPackage(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr section,
                                  std::ostream* output) const;
    // By "type": "binary", "compressed" (zip) or "installer".
    bool Deploy(const TxtSubstitution& context, CloudInterfacePtr cloud, const Poco::JSON::Object& section,
                const std::string& root, const std::string& versionDirectory, std::istream& file) const;
    // Written below the version folder held open from its check, so a
    // folder swapped meanwhile never carries a write elsewhere; `parts` are
    // the target's names below it.
    bool DeployFile(const kvt_common::HeldFolder& version, const std::vector<std::string>& parts,
                    std::istream& file) const;
    bool DeployArchive(const kvt_common::HeldFolder& version, std::istream& file) const;

    // The undeploy and delete steps of an "undeploy" directive; a failure throws Poco::Exception.
    void UndeployDirectivePackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                                  Poco::JSON::Object::Ptr package, std::stringstream& publicKey,
                                  const std::string& digest, const std::string& name, const std::string& signature,
                                  const std::string& format, const std::string& root,
                                  const std::string& packageDirectory, const std::string& versionDirectory,
                                  bool installed) const;
    void DeleteDirectivePackage(Poco::JSON::Object::Ptr package, const std::string& root,
                                const std::string& packageDirectory, const std::string& versionDirectory,
                                bool installed) const;
    // Every installed version; false when one of them failed.
    bool UndeployPackageGroup(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                              Poco::JSON::Object::Ptr package, std::stringstream& publicKey,
                              const std::string& digest, const std::string& name, const std::string& signature,
                              const std::string& format, const std::string& root,
                              const std::string& packageDirectory, const std::string& versionDirectory) const;
    bool UndeployPackage(const TxtSubstitution& context, SignatureTool& tool, CloudInterfacePtr cloud,
                         Poco::JSON::Object::Ptr package, std::stringstream& publicKey, const std::string& digest,
                         const std::string& label, const std::string& format, const std::string& root,
                         const std::string& installDirectory) const;
    bool UninstallDeploymentPackage(const TxtSubstitution& context, SignatureTool& tool,
                                    Poco::JSON::Object::Ptr section, std::stringstream& publicKey,
                                    const std::string& digest, const std::string& format, const std::string& root,
                                    const std::string& installDirectory, const std::string& signature,
                                    std::istream& file) const;
    bool Undeploy(const TxtSubstitution& context, const std::string& root, const std::string& installDirectory,
                  const Poco::JSON::Object& section, std::istream& file) const;
    bool RemovePackage(const std::string& root, const std::string& directory) const;
    // Saves the (un)installer and runs it to its end; its exit status decides.
    bool DeployInstaller(const TxtSubstitution& context, const std::string& directory, const std::string& path,
                         const std::string& commandLine, std::istream& program) const;

    // ---- end: package deployment and undeployment ----

    static SynchronizedTable<std::string, SIGDATA> s_VerifiedKeys;
    static SynchronizedTable<std::string, LIBDATA> s_PkgLibrary;
    static SynchronizedTable<std::string, PKGDATA> s_pkgstate;
    static CommandMonitorManager s_CmdMonMgr;

protected:
    // Members in this order: they are torn down in the reverse order.
    CloudInterfacePtr cloudInterface;

public:
    // The processor's own macro table; an action may assign another one.
    TxtSubstitution txt;

protected:
    StatusEventType secondEvent;
    StatusEventType* forwardTarget;
};

#endif
