#include "agent/packages/PackageProcessor.h"

#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Query.h>
#include <Poco/NumberParser.h>

#include <limits>

namespace {

const char* const kLatest = "latest";

std::string TextMember(const Poco::JSON::Object::Ptr& object, const std::string& name)
{
    std::string text;
    kvt_common::JSONSugar::GetValue(object, name, text);
    return text;
}

// True when the interval text is a positive number of seconds that has
// passed since the check time (equality included).
bool IntervalElapsed(const std::string& interval, const Poco::Timestamp& checkTime)
{
    Poco::Int64 seconds = 0;
    if (!Poco::NumberParser::tryParse64(interval, seconds, ',') || seconds <= 0)
        return false;
    if (seconds > std::numeric_limits<Poco::Int64>::max() / 1000000)
        return false;
    return Poco::Timestamp() - checkTime >= seconds * 1000000;
}

} // namespace

Poco::JSON::Object::Ptr PackageProcessor::ResolvePackage(CloudInterfacePtr cloud, const std::string& name,
                                                         std::string& version, const std::string& pkghash,
                                                         const Poco::JSON::Query& packet,
                                                         const Poco::Timestamp& start, bool& newPackage)
{
    if (!IsSafePackageName(name) || !IsSafePackageVersion(version))
        throw Poco::InvalidArgumentException("refused package name or version");

    Poco::Timestamp checkTime = start;
    Poco::JSON::Object::Ptr package;
    Poco::JSON::Object::Ptr latest;
    bool latestFetched = false;
    std::string current = version;
    std::string resolved;
    std::string oldExecutableKey;

    auto lookup = [&](const std::string& wanted) {
        SynchronizedTable<std::string, LIBDATA>::EntryPtr entry = s_PkgLibrary.LookupEntry("root", false);
        if (entry.isNull())
            return;
        ExclusivePtr<LIBDATA, Poco::Mutex> root(&entry->mutex, &entry->value);
        if (root->library.isNull())
            return;
        const Poco::JSON::Query query(root->library);
        Poco::JSON::Object::Ptr found = QueryLibrary(query, name, wanted, &checkTime);
        MergePackage(name, wanted, found, &package);
    };
    auto fetchLatest = [&]() {
        latestFetched = true;
        if (RetrievePackageDirective(cloud, name, kLatest, &latest))
            resolved = TextMember(latest, "version");
        // The version becomes a directory name and a request target.
        if (!IsSafePackageVersion(resolved))
            throw Poco::InvalidArgumentException("refused package name or version");
    };

    lookup(version);
    newPackage = false;
    if (version == kLatest)
    {
        bool refresh = true;
        if (package.isNull())
        {
            fetchLatest();
            if (!resolved.empty())
                lookup(resolved);
        }
        if (!package.isNull())
        {
            refresh = false;
            if (pkghash.empty() || pkghash != TextMember(package, "pkghash"))
            {
                std::string interval = QueryText(packet, "directive.pkgversioncheck");
                if (interval.empty())
                    interval = TextMember(package, "pkgversioncheck");
                if (interval.empty())
                    txt.ExpandString("{pkgversioncheck}", "def", &interval);
                refresh = IntervalElapsed(interval, checkTime);
            }
            current = TextMember(package, "version");
            oldExecutableKey = QueryText(Poco::JSON::Query(package), "execute.sig");
        }
        if (refresh)
        {
            if (!latestFetched)
                fetchLatest();
            if (resolved.empty())
                resolved = current;
            if (resolved == current)
                UpdateLibrary(name, kLatest, true, package);
            else
            {
                if (!oldExecutableKey.empty())
                {
                    Processing("Stopping command monitor before upgrade");
                    int exitCode = 0;
                    s_CmdMonMgr.RemoveCmdMonitor(oldExecutableKey, &exitCode);
                }
                newPackage = true;
                package = nullptr;
            }
            if (!resolved.empty())
                current = resolved;
        }
    }
    version = current;

    if (package.isNull() || !package->has("deploy") || !package->has("execute"))
    {
        RetrievePackageDirective(cloud, name, version, &package);
        if (package.isNull())
            throw Poco::Exception("unable to acquire the package directive (from Qor Olvo library)");
        const std::string interval = TextMember(latest, "pkgversioncheck");
        if (!interval.empty())
            package->set("pkgversioncheck", interval);
        if (!resolved.empty())
            UpdateLibrary(name, kLatest, true, package);
        newPackage = true;
    }
    return package;
}
