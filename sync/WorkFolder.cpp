#include "sync/WorkFolder.h"

#include <Poco/Exception.h>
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
    if (path.empty()) {
        return false;
    }
    std::string folder;
    try {
        folder = realOf(WorkFolder());
    } catch (const Poco::Exception&) {
        return false;
    }
    Poco::Path p(path);
    p.makeAbsolute();
    const std::string name = p.getFileName();
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    const std::string parent = realOf(p.parent().toString());
    return !folder.empty() && !parent.empty() && (parent == folder || parent.rfind(folder + "/", 0) == 0);
}

} // namespace Ombrix
