#include "sync/WorkFolder.h"
#include "sync/SyncLog.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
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

// The process id in a name the program makes (NewWorkPath: "tmp", the
// process id, six lower-case letters, then "-" and a stem or nothing); 0 for
// any other name.
pid_t makerOf(const std::string& name)
{
    if (name.compare(0, 3, "tmp") != 0) {
        return 0;
    }
    std::size_t i = 3;
    long pid = 0;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && pid < 100000000) {
        pid = pid * 10 + (name[i++] - '0');
    }
    const std::size_t letters = i;
    while (i < name.size() && i < letters + 6 && std::islower(static_cast<unsigned char>(name[i]))) {
        ++i;
    }
    if (letters == 3 || i != letters + 6) {
        return 0;
    }
    if (i < name.size()) {
        if (name[i++] != '-' || i == name.size()) {
            return 0;
        }
        for (; i < name.size(); ++i) {
            if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
                return 0;
            }
        }
    }
    return pid_t(pid);
}

bool running(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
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

bool RemoveWorkPath(const std::string& path)
{
    std::string why;
    try {
        if (RemoveWorkFolderEntry(path, &why)) {
            return true;
        }
    } catch (const Poco::Exception& e) {
        why = e.displayText();
    }
    AppLogger().warning(Poco::format("could not remove %s from the work folder: %s", path, why));
    return false;
}

int RemoveLeftovers(const std::function<bool(const std::string& name)>& kept)
{
    std::string folder;
    std::vector<std::string> names;
    try {
        folder = WorkFolder();
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            names.push_back(it.name());
        }
    } catch (const Poco::Exception& e) {
        AppLogger().warning(Poco::format("the work folder was not cleaned up: %s", e.displayText()));
        return 0;
    }
    int removed = 0;
    for (const auto& name : names) {
        const pid_t maker = makerOf(name);
        // A run still going (this one too) owns what it made.
        if (maker <= 0 || running(maker) || kept(name)) {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            continue;
        }
        if (RemoveWorkPath(path)) {
            AppLogger().information(Poco::format("removed %s, left in the work folder by an earlier run", name));
            ++removed;
        }
    }
    return removed;
}

} // namespace Ombrix
