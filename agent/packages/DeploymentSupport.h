// Helpers shared by package deployment, undeployment and the (un)installer
// runs: section members, stream rewinds, confined target paths and the run
// of an (un)installer program.
#ifndef KVT_AGENT_PACKAGES_DEPLOYMENTSUPPORT_H
#define KVT_AGENT_PACKAGES_DEPLOYMENTSUPPORT_H

#include "agent/packages/PackageProcessor.h"
#include "common/HeldFiles.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <Poco/Types.h>

#include <sys/stat.h>

#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace CmdPackages {
namespace Deployment {

// "binary", "compressed" or "installer", letter case included.
bool IsDeploymentType(const std::string& type);

// Runs one step body; an exception that leaves it is reported as the failed
// status `context`, then, for a POCO exception, `detail` ("... (%s)") filled
// with its display text. False when it was caught.
template <typename Body>
bool ReportStepFailures(const CmdPackages::StatusUpdater& reporter, const std::string& context,
                        const std::string& detail, Body&& body)
{
    try
    {
        return body();
    }
    catch (const Poco::Exception& exc)
    {
        reporter.Failed(context);
        reporter.Failed(detail, exc.displayText());
    }
    catch (...)
    {
        reporter.Failed(context);
    }
    return false;
}

// A boolean member that is true when absent; any other value than a
// boolean throws "invalid setting for: <name>".
bool ReadFlag(const Poco::JSON::Object& section, const std::string& name);

// A text member: false when absent; a present member that does not read as
// text throws Poco::Exception(unreadable).
bool ReadText(const Poco::JSON::Object& section, const std::string& name, std::string& value,
              const std::string& unreadable);

// "type" and "targetname" of a deploy or undeploy section, which must be
// there, and its optional "args" (empty when absent); each text is the
// failure of its member.
struct TargetSection
{
    std::string type;
    std::string targetname;
    std::string args;
};
TargetSection ReadTargetSection(const Poco::JSON::Object& section, const std::string& missingType,
                                const std::string& missingTargetname, const std::string& unreadableArgs);

// The target members of a "deploy" section, with their failure texts.
TargetSection ReadDeploySection(const Poco::JSON::Object& section);

// Clears the stream's state and seeks to its start; a stream still not good
// throws Poco::Exception(failure).
void Rewind(std::istream& stream, const std::string& failure);

// True when the file `name` below `directory` stays inside: no ".." that
// leads out and no symbolic link on the way; *path is then that file, else
// the directory followed by the name as given, and *parts its names below
// the directory. Strict also refuses absolute names, any ".." and a leading
// "~" (archive entry names).
bool ConfinedPath(const std::string& directory, const std::string& name, bool strict, std::string* path,
                  std::vector<std::string>* parts = nullptr);

// Runs an (un)installer to its end: expands the command line (with
// "{logpath}"), saves the program's bytes to path and makes it executable
// when they are given (else the caller did), starts it in directory with its
// own standard input, relays
// each line of its output as a status and waits for it. True only when it
// ended with exit status 0.
bool RunInstaller(const PackageProcessor& processor, const TxtSubstitution& context, const std::string& directory,
                  const std::string& path, const std::string& commandLine, std::istream* program);

// ---- the package library on disk ----

// The record that makes a version directory a deployed version; written last.
extern const char* const kDirectiveFile;

// A value of the application's configuration (the empty text without an
// application); a missing, unreadable or zero number gives def.
std::string ApplicationSetting(const std::string& key);
Poco::UInt64 NumberSetting(const std::string& key, Poco::UInt64 def);

// True when the path (a trailing separator ignored) is a symbolic link.
bool IsLink(const std::string& path);

// Why a folder or record found in the library is not the agent's own: a
// link (which would carry every write elsewhere), another user's, or one
// that others can write (whose content could be anyone's). Empty when it is.
std::string ForeignReason(const struct stat& info);

// "<what> <reason> (<path>)" when the path (not followed) exists and is
// not the agent's own; empty otherwise.
std::string ForeignRefusal(const std::string& what, const std::string& path);

// Throws "package folder <reason> (<path>)" when the folder exists and is
// not the agent's own.
void RefuseForeignFolder(const std::string& path);
// The same for the version directory and its package directory.
void RefuseForeignFolders(const std::string& versionDirectory);

// The version directory held open from its check: the package root by its
// path, then the package and the version folder, each never through a
// link and refused as RefuseForeignFolder says; made (0755) when missing
// and `create` is set. Throws that refusal, or a Poco::FileException.
kvt_common::HeldFolder OpenVersionFolder(const std::string& versionDirectory, bool create);

// Throws when the version directory no longer names the held folder.
void RefuseMovedFolder(const kvt_common::HeldFolder& folder, const std::string& versionDirectory);

// A real directory (not a link) holding the version record.
bool IsCompleteVersion(const std::string& versionDirectory);

// Names with this mark are the agent's own work (staging files, folders
// on their way out); package names and versions can never hold it.
bool IsWorkName(const std::string& name);

// Takes a version out of use before its files change: without its record
// it no longer counts as deployed. False when the record cannot go.
bool TakeOutOfUse(const PackageProcessor& processor, const std::string& versionDirectory);

// Renames the directory (a trailing separator ignored) to a work name
// beside it; the new path in directory form, empty when it could not move.
std::string MoveToWorkName(const std::string& directory, const std::string& purpose);

// Clears what an interrupted deployment or undeployment left below the
// package root: work files and folders, versions without their record; a
// version set aside for a replacement comes back when its successor is
// incomplete.
void RepairLibrary(const PackageProcessor& processor, const std::string& root);

// A deployment file on disk: created owner-only under a fresh work name
// in the directory, removed with its holder.
class PackageFile
{
public:
    explicit PackageFile(const std::string& directory);
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    std::iostream& Stream() { return file->Stream(); }
    // After the acquisition: the file cut to what was written, rewound for reading.
    void Seal();

private:
    std::unique_ptr<kvt_common::OwnedFile> file;
};

} // namespace Deployment
} // namespace CmdPackages

#endif
