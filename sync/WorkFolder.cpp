#include "sync/WorkFolder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrix {

namespace {

std::string realOf(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The path's folder as the file system resolves it (a ".." after a link climbs
// from the link's target, which a textual clean-up would not see), joined
// with its last name; empty when there is no such folder or no name.
std::string resolvedLocation(const std::string& path)
{
    std::string text = path;
    if (text.empty()) {
        return "";
    }
    if (text[0] != '/') {
        text = Poco::Path::current() + text;
    }
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const auto cut = text.rfind('/');
    const std::string name = text.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
        return "";
    }
    const std::string parent = realOf(cut == 0 ? "/" : text.substr(0, cut));
    return parent.empty() ? "" : (parent == "/" ? "" : parent) + "/" + name;
}

// The resolved location when it lies strictly below the work folder.
std::string insideLocation(const std::string& path)
{
    std::string folder;
    try {
        folder = realOf(WorkFolder());
    } catch (const Poco::Exception&) {
        return "";
    }
    const std::string location = resolvedLocation(path);
    return !folder.empty() && location.rfind(folder + "/", 0) == 0 ? location : "";
}

} // namespace

std::string WorkFolder()
{
    std::string dir = Poco::Path::temp() + "Ombrix-work-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Poco::CreateFileException("cannot create the work folder", dir);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0) {
        throw Poco::FileAccessDeniedException("the work folder is not a private folder of this user", dir);
    }
    return dir;
}

std::string NewWorkPath(const std::string& stem)
{
    return Poco::TemporaryFile::tempName(WorkFolder()) + (stem.empty() ? "" : "-" + stem);
}

bool IsInsideWorkFolder(const std::string& path)
{
    return !insideLocation(path).empty();
}

std::string WorkFolderEntry(const std::string& path)
{
    const std::string location = insideLocation(path);
    struct stat st {};
    if (location.empty() || ::lstat(location.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        return "";
    }
    return location;
}

bool RemoveWorkFolderEntry(const std::string& path, std::string* why)
{
    std::string local;
    std::string& reason = why ? *why : local;
    const std::string location = insideLocation(path);
    struct stat st {};
    if (location.empty()) {
        reason = "outside the work folder";
        return false;
    }
    if (::lstat(location.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        reason = "neither a file nor a folder";
        return false;
    }
    // A folder's links are removed as links, never followed.
    Poco::File(location).remove(true);
    return true;
}

} // namespace Ombrix
