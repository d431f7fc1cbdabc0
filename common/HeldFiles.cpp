#include "common/HeldFiles.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/RandomStream.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvt_common {

namespace {

std::string WithoutTrailingSeparator(const std::string& path)
{
    std::string result(path);
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string AsDirectory(const std::string& path)
{
    return path.empty() || path.back() == '/' ? path : path + "/";
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Letters and digits from the system's random source.
std::string RandomLetters(std::size_t count)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    Poco::RandomInputStream random;
    std::string letters;
    for (std::size_t i = 0; i < count; ++i)
    {
        unsigned char byte = 0;
        random.read(reinterpret_cast<char*>(&byte), 1);
        letters += kLetters[byte % (sizeof(kLetters) - 1)];
    }
    return letters;
}

// Exclusive and never through a link: a name someone planted is never written through.
Descriptor CreateFresh(int folder, const std::string& folderPath, const std::string& prefix, mode_t mode,
                       std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string candidate = prefix + RandomLetters(12);
        const int fd = ::openat(folder, candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
        {
            name = candidate;
            return Descriptor(fd);
        }
        if (errno != EEXIST)
            break;
    }
    throw Poco::CreateFileException(folderPath + prefix + "...", std::strerror(errno));
}

std::string FileNameOf(const std::string& target)
{
    const std::string name = Poco::Path(target).getFileName();
    if (name.empty())
        throw Poco::CreateFileException(target, "not a file name");
    return name;
}

std::string FolderOf(const std::string& target)
{
    Poco::Path path(target);
    path.makeAbsolute();
    return path.parent().toString();
}

} // namespace

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

HeldFolder HeldFolder::Open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw Poco::OpenFileException(path, std::strerror(errno));
    return HeldFolder(Descriptor(fd), AsDirectory(path));
}

HeldFolder HeldFolder::Sub(const std::string& name, bool create, mode_t mode) const
{
    const std::string path = m_path + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw Poco::OpenFileException(path, "not one folder name");
    if (create && ::mkdirat(fd(), name.c_str(), mode) != 0 && errno != EEXIST)
        throw Poco::CreateFileException(path, std::strerror(errno));
    const int sub = ::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        throw Poco::OpenFileException(path, std::strerror(errno));
    return HeldFolder(Descriptor(sub), AsDirectory(path));
}

HeldFolder HeldFolder::Reach(const std::vector<std::string>& names, bool create) const
{
    HeldFolder folder(Descriptor(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)), m_path);
    if (!folder.m_fd.valid())
        throw Poco::OpenFileException(m_path, std::strerror(errno));
    for (const std::string& name : names)
        folder = folder.Sub(name, create);
    return folder;
}

HeldFolder HeldFolder::ReachParent(const std::vector<std::string>& names, bool create) const
{
    if (names.empty())
        throw Poco::OpenFileException(m_path, "no file name");
    return Reach(std::vector<std::string>(names.begin(), names.end() - 1), create);
}

Descriptor HeldFolder::OpenFile(const std::string& name, int flags, mode_t mode) const
{
    if (name.empty() || name.find('/') != std::string::npos)
        throw Poco::OpenFileException(m_path + name, "not one file name");
    const int file = ::openat(fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0)
        throw Poco::OpenFileException(m_path + name, std::strerror(errno));
    return Descriptor(file);
}

bool HeldFolder::RemoveFile(const std::string& name) const
{
    return ::unlinkat(fd(), name.c_str(), 0) == 0;
}

struct stat HeldFolder::Stat() const
{
    struct stat info;
    if (::fstat(fd(), &info) != 0)
        throw Poco::FileException(m_path, std::strerror(errno));
    return info;
}

bool HeldFolder::IsAt(const std::string& path) const
{
    struct stat there;
    return ::lstat(WithoutTrailingSeparator(path).c_str(), &there) == 0 && S_ISDIR(there.st_mode) &&
           SameFile(there, Stat());
}

DescriptorBuf::~DescriptorBuf()
{
    Settle();
}

bool DescriptorBuf::Settle()
{
    bool settled = true;
    if (pbase() && pptr() > pbase())
        settled = WriteAll(m_fd, pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(nullptr, nullptr);
    if (gptr() && egptr() > gptr() && ::lseek(m_fd, -static_cast<off_t>(egptr() - gptr()), SEEK_CUR) < 0)
        settled = false;
    setg(nullptr, nullptr, nullptr);
    return settled;
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type ch)
{
    if (!pbase() || pptr() == epptr())
    {
        if (!Settle())
            return traits_type::eof();
        setp(m_buffer, m_buffer + sizeof(m_buffer));
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

DescriptorBuf::int_type DescriptorBuf::underflow()
{
    if (!Settle())
        return traits_type::eof();
    ssize_t n;
    do
        n = ::read(m_fd, m_buffer, sizeof(m_buffer));
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return traits_type::eof();
    setg(m_buffer, m_buffer, m_buffer + n);
    return traits_type::to_int_type(*gptr());
}

int DescriptorBuf::sync()
{
    return Settle() ? 0 : -1;
}

DescriptorBuf::pos_type DescriptorBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode)
{
    if (!Settle())
        return pos_type(off_type(-1));
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(m_fd, static_cast<off_t>(off), whence);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
}

DescriptorBuf::pos_type DescriptorBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

DescriptorStream::DescriptorStream(Descriptor fd) : std::iostream(nullptr), m_fd(std::move(fd)), m_buffer(m_fd.get())
{
    rdbuf(&m_buffer);
}

void SetExecutable(int fd, const std::string& path)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        throw Poco::FileException(path, std::strerror(errno));
    mode_t mode = info.st_mode | S_IXUSR;
    if (info.st_mode & S_IRGRP)
        mode |= S_IXGRP;
    if (info.st_mode & S_IROTH)
        mode |= S_IXOTH;
    if (::fchmod(fd, mode & 07777) != 0)
        throw Poco::FileException(path, std::strerror(errno));
}

OwnedFile::OwnedFile(const HeldFolder& folder, const std::string& prefix, mode_t mode)
    : m_folder(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0)), m_folderPath(folder.Path())
{
    if (!m_folder.valid())
        throw Poco::CreateFileException(m_folderPath + prefix + "...", std::strerror(errno));
    m_stream.reset(new DescriptorStream(CreateFresh(m_folder.get(), m_folderPath, prefix, mode, m_name)));
}

OwnedFile::~OwnedFile()
{
    if (!m_done && NameLeadsHere(m_name))
        ::unlinkat(m_folder.get(), m_name.c_str(), 0);
}

bool OwnedFile::NameLeadsHere(const std::string& name) const
{
    struct stat there, here;
    return ::fstatat(m_folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(m_stream->fd(), &here) == 0 && SameFile(there, here);
}

void OwnedFile::Flush()
{
    m_stream->flush();
    if (!m_stream->good())
        throw Poco::WriteFileException(Path());
}

void OwnedFile::Seal()
{
    m_stream->clear();
    Flush();
    const std::streamoff written = m_stream->tellp();
    if (written < 0 || ::ftruncate(m_stream->fd(), static_cast<off_t>(written)) != 0)
        throw Poco::WriteFileException(Path());
    m_stream->seekg(0, std::ios::beg);
    if (!m_stream->good())
        throw Poco::ReadFileException(Path());
}

void OwnedFile::Commit(const std::string& target)
{
    Flush();
    if (::fsync(m_stream->fd()) != 0)
        throw Poco::WriteFileException(Path(), std::strerror(errno));
    if (!NameLeadsHere(m_name))
        throw Poco::WriteFileException(Path(), "the file was replaced while it was written");
    if (::renameat(m_folder.get(), m_name.c_str(), m_folder.get(), target.c_str()) != 0)
        throw Poco::WriteFileException(m_folderPath + target, std::strerror(errno));
    m_done = true;
    if (!NameLeadsHere(target))
    {
        // What was renamed is not what was written: it must not pass for it.
        ::unlinkat(m_folder.get(), target.c_str(), 0);
        throw Poco::WriteFileException(Path(), "the file was replaced while it was written");
    }
    ::fsync(m_folder.get());
}

void OwnedFile::Keep()
{
    Flush();
    m_done = true;
}

ReplacementFile::ReplacementFile(const std::string& target, mode_t mode)
    : m_name(FileNameOf(target)),
      m_file(HeldFolder::Open(FolderOf(target)), "." + m_name + ".", mode)
{
}

} // namespace kvt_common
