#include "agent/packages/DeploymentSupport.h"

#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <sys/stat.h>

#include <vector>

namespace {

// A text member that must be there: absent or unreadable throws Poco::Exception(failure).
std::string RequireText(const Poco::JSON::Object& section, const std::string& name, const std::string& failure)
{
    std::string value;
    if (!kvt_common::JSONSugar::GetValue(section, name, value))
        throw Poco::Exception(failure);
    return value;
}

} // namespace

namespace CmdPackages {
namespace Deployment {

bool ReadFlag(const Poco::JSON::Object& section, const std::string& name)
{
    bool flag = true;
    if (section.has(name) && !kvt_common::JSONSugar::GetValue(section, name, flag))
        throw Poco::Exception("invalid setting for: " + name);
    return flag;
}

bool ReadText(const Poco::JSON::Object& section, const std::string& name, std::string& value,
              const std::string& unreadable)
{
    if (!section.has(name))
        return false;
    if (!kvt_common::JSONSugar::GetValue(section, name, value))
        throw Poco::Exception(unreadable);
    return true;
}

TargetSection ReadTargetSection(const Poco::JSON::Object& section, const std::string& missingType,
                                const std::string& missingTargetname, const std::string& unreadableArgs)
{
    TargetSection read;
    read.type = RequireText(section, "type", missingType);
    read.targetname = RequireText(section, "targetname", missingTargetname);
    ReadText(section, "args", read.args, unreadableArgs);
    return read;
}

void Rewind(std::istream& stream, const std::string& failure)
{
    stream.clear();
    stream.seekg(0, std::ios::beg);
    if (!stream.good())
        throw Poco::Exception(failure);
}

bool ConfinedPath(const std::string& directory, const std::string& name, bool strict, std::string* path,
                  std::vector<std::string>* names)
{
    Poco::Path base;
    base.parseDirectory(directory);
    if (base.isRelative())
        base.makeAbsolute();
    // The name as given, for the messages of a refused one.
    if (path)
        *path = base.toString() + name;
    if (name.empty() || (strict && name[0] == '/'))
        return false;

    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= name.size())
    {
        std::string::size_type end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            if (strict || parts.empty())
                return false;
            parts.pop_back();
            continue;
        }
        // The zip reader takes a leading "~" for the home directory.
        if (strict && parts.empty() && part == "~" && name.compare(0, 1, "~") == 0)
            return false;
        parts.push_back(part);
    }

    std::string current = base.toString();
    // A link already on the way (an earlier deployment may have left one)
    // could carry the write out of the directory.
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        current += parts[i];
        struct stat info;
        if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
        if (i + 1 < parts.size())
            current += '/';
    }
    if (path)
        *path = current;
    if (names)
        *names = parts;
    return true;
}

} // namespace Deployment
} // namespace CmdPackages
