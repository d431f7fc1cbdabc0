#include "agent/packages/PackageProcessor.h"

#include <Poco/JSON/Query.h>
#include <Poco/Mutex.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Types.h>

// The workorder counter and its mutex.
struct PackageProcessorCreateWorkorder
{
    static Poco::UInt32 workorderno;
    static Poco::Mutex mutex;
};

Poco::UInt32 PackageProcessorCreateWorkorder::workorderno = 1;
Poco::Mutex PackageProcessorCreateWorkorder::mutex;

std::string PackageProcessor::CreateWorkorder()
{
    Poco::Mutex::ScopedLock lock(PackageProcessorCreateWorkorder::mutex);
    std::string workorder = "wo" + Poco::NumberFormatter::format0(PackageProcessorCreateWorkorder::workorderno, 8);
    ++PackageProcessorCreateWorkorder::workorderno;
    return workorder;
}

std::string PackageProcessor::QueryText(const Poco::JSON::Query& query, const std::string& path,
                                        const std::string& def)
{
    try
    {
        Poco::Dynamic::Var value = query.find(path);
        // Objects and arrays would stringify; only scalars are texts here.
        if (value.isEmpty() || !(value.isString() || value.isNumeric() || value.isBoolean()))
            return def;
        return value.convert<std::string>();
    }
    catch (...)
    {
        return def;
    }
}

namespace {

// Characters that would change what a request target or a directory name does.
bool HasUnsafeCharacter(const std::string& text)
{
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%')
            return true;
    }
    return false;
}

} // namespace

bool PackageProcessor::IsSafePackageName(const std::string& name)
{
    // One directory level below the package root; dots are fine ("com.acme.tool"),
    // the library key turns them into dashes.
    return !name.empty() && !HasUnsafeCharacter(name) && name != "." && name != "..";
}

bool PackageProcessor::IsSafePackageVersion(const std::string& version)
{
    return !HasUnsafeCharacter(version) && version != "." && version != "..";
}
