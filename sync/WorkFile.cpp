#include "sync/WorkFile.h"

#include "sync/WorkFolder.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <unistd.h>

namespace Ombrix {

WorkFile::WorkFile(const std::string& stem)
    : m_path(NewWorkPath(stem)), m_fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600))
{
    if (!m_fd.valid()) {
        throw Poco::CreateFileException("cannot create a work file", m_path);
    }
}

WorkFile::~WorkFile()
{
    ::unlink(m_path.c_str());
}

bool WorkFile::Write(std::istream& in)
{
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        if (!kvt_common::WriteAll(m_fd.get(), block, static_cast<std::size_t>(in.gcount()))) {
            return false;
        }
    }
    return !in.bad();
}

} // namespace Ombrix
