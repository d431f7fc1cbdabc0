#include "agent/packages/PackageProcessor.h"

#include "agent/packages/DeploymentSupport.h"
#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Glob.h>
#include <Poco/JSON/Query.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <set>

namespace {

const char* const kRootEntry = "root";
const char* const kTimeCheck = "timecheck";
const char* const kMergeContext = "exception when verifing signature key";

// Dots and brackets would be read as levels and indexes of a query path.
std::string TranslateKeyPart(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
    {
        if (c == '.')
            c = '-';
        else if (c == '[')
            c = '(';
        else if (c == ']')
            c = ')';
    }
    return result;
}

} // namespace

std::string PackageProcessor::MakeLibraryKey(const Poco::JSON::Query& query, const std::string& name,
                                             const std::string& version)
{
    const std::string key = TranslateKeyPart(name);
    std::string versionKey = TranslateKeyPart(version);
    if (version.empty() && !key.empty())
    {
        ExclusivePtr<LIBDATA, Poco::Mutex> root = s_PkgLibrary.LookupValue(kRootEntry, LIBDATA());
        versionKey = QueryText(query, key + ".default");
    }
    if (key.empty() || versionKey.empty())
        return std::string();
    return key + "." + versionKey;
}

bool PackageProcessor::ReadLibrary(const std::string& root)
{
    try
    {
        Poco::Path pattern;
        pattern.parseDirectory(root);
        if (pattern.isRelative())
            pattern.makeAbsolute();
        pattern.pushDirectory("*");
        pattern.pushDirectory("*");
        pattern.setFileName("package-directive.json");
        const std::string patternText = pattern.toString();

        std::set<std::string> files;
        Poco::Glob::glob(patternText, files);
        Processing("found %?d packages at: %s", files.size(), patternText);

        for (const std::string& file : files)
        {
            // Work folders of the agent and planted links are not library folders.
            const Poco::Path place(file);
            if (place.depth() < 2 || !IsSafePackageName(place[place.depth() - 2]) ||
                !IsSafePackageVersion(place[place.depth() - 1]) ||
                !CmdPackages::Deployment::IsCompleteVersion(place.parent().toString()) ||
                CmdPackages::Deployment::IsLink(place.parent().parent().toString()))
            {
                Processing("package folder refused: %s", file);
                continue;
            }
            // Only what the agent itself wrote, where nobody else could.
            using CmdPackages::Deployment::ForeignRefusal;
            std::string refusal = ForeignRefusal("package folder", place.parent().parent().toString());
            if (refusal.empty())
                refusal = ForeignRefusal("package folder", place.parent().toString());
            if (refusal.empty())
                refusal = ForeignRefusal("package record", file);
            if (!refusal.empty())
            {
                Warning("refused from the library: %s", refusal);
                continue;
            }
            Poco::JSON::Object::Ptr package;
            std::string text;
            try
            {
                Poco::FileInputStream in(file, std::ios::in | std::ios::binary);
                Poco::StreamCopier::copyToString(in, text);
            }
            catch (const Poco::Exception&)
            {
                text.clear();
            }
            if (!kvt_common::JSONSugar::ParseJSON(Poco::Dynamic::Var(text), package))
            {
                Processing("package directive not found at: %s", file);
                continue;
            }
            const Poco::Path path(file);
            std::string name, version;
            if (path.depth() >= 3)
            {
                name = path[path.depth() - 2];
                version = path[path.depth() - 1];
            }
            if (name.empty() || version.empty())
            {
                Processing("package name or version missing: %s", file);
                continue;
            }
            Information("adding package to library: %s", file);
            UpdateLibrary(name, version, false, package);
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

Poco::JSON::Object::Ptr PackageProcessor::QueryLibrary(const Poco::JSON::Query& query, const std::string& name,
                                                       const std::string& version, Poco::Timestamp* checkTime)
{
    ExclusivePtr<LIBDATA, Poco::Mutex> root = s_PkgLibrary.LookupValue(kRootEntry, LIBDATA());
    const std::string key = MakeLibraryKey(query, name, version);
    if (key.empty())
        return Poco::JSON::Object::Ptr();
    if (checkTime)
    {
        Poco::Int64 microseconds = 0;
        Poco::Dynamic::Var stored = query.find(MakeLibraryKey(query, name, version + kTimeCheck));
        if (!stored.isEmpty())
        {
            try
            {
                microseconds = stored.convert<Poco::Int64>();
            }
            catch (const Poco::Exception&)
            {
                microseconds = 0;
            }
        }
        *checkTime = Poco::Timestamp(microseconds);
    }
    return query.findObject(key);
}

bool PackageProcessor::MergePackage(const std::string& name, const std::string& version,
                                    Poco::JSON::Object::Ptr library, Poco::JSON::Object::Ptr* package)
{
    Poco::JSON::Object::Ptr local;
    Poco::JSON::Object::Ptr& target = package ? *package : local;
    Processing("checking for package information in library");
    const bool merged = ReportFailures(*this, kMergeContext, [&]() {
        if (target.isNull())
        {
            // A package the library does not hold yet is fetched next: not a failure.
            if (library.isNull())
            {
                Information("package was not found in library");
                return false;
            }
            target = library;
        }
        std::string targetSig, librarySig;
        if (library.isNull())
            Information("package was not found in library");
        else if (kvt_common::JSONSugar::GetValue(target, "pkgsig", targetSig) &&
                 kvt_common::JSONSugar::GetValue(library, "pkgsig", librarySig) && !targetSig.empty() &&
                 !librarySig.empty() && targetSig != librarySig)
            Information("found mismatched signatures when ckecking library");
        else
        {
            for (const char* section : {"deploy", "execute", "undeploy", "delete"})
            {
                Poco::JSON::Object::Ptr object;
                if (!kvt_common::JSONSugar::GetIfObject(target, section) &&
                    kvt_common::JSONSugar::GetIfObject(library, section, &object))
                    target->set(section, object);
            }
            Information("finished adding package information from library");
            return true;
        }
        return false;
    });
    UpdateLibrary(name, version, false, target);
    return merged;
}

bool PackageProcessor::UpdateLibrary(const std::string& name, const std::string& version, bool timecheck,
                                     Poco::JSON::Object::Ptr package)
{
    ExclusivePtr<LIBDATA, Poco::Mutex> root = s_PkgLibrary.LookupValue(kRootEntry, LIBDATA());
    const std::string key = TranslateKeyPart(name);
    const std::string versionKey = TranslateKeyPart(version);
    if (!root || root->library.isNull() || key.empty() || versionKey.empty())
        return false;
    Poco::JSON::Object::Ptr versions = root->library->getObject(key);
    if (versions.isNull())
    {
        versions = new Poco::JSON::Object();
        root->library->set(key, versions);
    }
    versions->remove(versionKey);
    versions->set(versionKey, package);
    if (timecheck)
    {
        const std::string timeKey = versionKey + kTimeCheck;
        versions->remove(timeKey);
        versions->set(timeKey, Poco::Int64(Poco::Timestamp().epochMicroseconds()));
    }
    return true;
}
