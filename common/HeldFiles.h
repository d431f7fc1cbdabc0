// Files and folders held by their descriptors. A file the agent creates is
// written, sized, synced and renamed through the descriptor it holds, and
// names below a folder are looked up from the folder held open, so a name
// swapped for a link or for another file meanwhile never receives a write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace kvt_common {

// One open descriptor, closed with its holder.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A folder held open. Its path is kept for messages only.
class HeldFolder
{
public:
    // The folder at the path; links on the way are followed, as for any
    // path a user configures. Throws Poco::OpenFileException.
    static HeldFolder Open(const std::string& path);

    // The folder `name` (one component) in this one, never through a link;
    // made first (`mode` less the umask) when missing and `create` is set.
    // Throws Poco::OpenFileException, or Poco::CreateFileException.
    HeldFolder Sub(const std::string& name, bool create, mode_t mode = 0777) const;
    // The folder below this one at the end of the names, each as Sub.
    HeldFolder Reach(const std::vector<std::string>& names, bool create) const;
    // The folder that holds the last of the names (a file's), as Reach.
    HeldFolder ReachParent(const std::vector<std::string>& names, bool create) const;
    // The file `name` in this folder, opened with the flags and never
    // through a link. Throws Poco::OpenFileException.
    Descriptor OpenFile(const std::string& name, int flags, mode_t mode = 0666) const;
    // Removes the file `name` (not a folder); false when it could not go.
    bool RemoveFile(const std::string& name) const;

    HeldFolder(HeldFolder&&) = default;
    HeldFolder& operator=(HeldFolder&&) = default;

    int fd() const { return m_fd.get(); }
    // In directory form (ending with "/").
    const std::string& Path() const { return m_path; }
    struct stat Stat() const;
    // True while the path (no link at its end) still names this folder.
    bool IsAt(const std::string& path) const;

private:
    HeldFolder(Descriptor fd, const std::string& path) : m_fd(std::move(fd)), m_path(path) {}

    Descriptor m_fd;
    std::string m_path;
};

// A seekable stream buffer over a descriptor it does not own.
class DescriptorBuf : public std::streambuf
{
public:
    explicit DescriptorBuf(int fd) : m_fd(fd) {}
    ~DescriptorBuf() override;

protected:
    int_type overflow(int_type ch) override;
    int_type underflow() override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    // Pending output written, unread input given back: the descriptor's
    // position is the stream's.
    bool Settle();

    int m_fd;
    char m_buffer[8192];
};

// A stream over a descriptor it owns.
class DescriptorStream : public std::iostream
{
public:
    explicit DescriptorStream(Descriptor fd);
    int fd() const { return m_fd.get(); }

private:
    Descriptor m_fd;
    DescriptorBuf m_buffer;
};

// All of data written to fd, across short writes; false on an error.
bool WriteAll(int fd, const char* data, std::size_t size);

// Adds execute permission for whoever may read the file, as chmod +x does
// without a umask. Throws Poco::FileException.
void SetExecutable(int fd, const std::string& path);

// A file this process created in a held folder under a fresh name that
// nobody can guess, never through a link, and holds until it is renamed,
// kept or removed.
class OwnedFile
{
public:
    // "<prefix>" and random letters; `mode` as open(2) takes it (the umask applies).
    // Throws Poco::CreateFileException.
    OwnedFile(const HeldFolder& folder, const std::string& prefix, mode_t mode);
    // An uncommitted file goes, while its name still leads to it.
    ~OwnedFile();
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    std::iostream& Stream() { return *m_stream; }
    // For writing around the stream (what it holds is flushed first).
    int Fd() const { return m_stream->fd(); }
    const std::string& Name() const { return m_name; }
    std::string Path() const { return m_folderPath + m_name; }

    // Cut to what was written and rewound for reading. Throws Poco::WriteFileException.
    void Seal();
    // Written out and synced, then renamed over `target` in the same folder.
    // Throws Poco::WriteFileException when the writing fails or when the
    // file's name no longer leads to this file (someone replaced it); a
    // replacement that reached the target is taken away again.
    void Commit(const std::string& target);
    // Written out; the file stays under its own name. Throws Poco::WriteFileException.
    void Keep();

private:
    bool NameLeadsHere(const std::string& name) const;
    void Flush();

    Descriptor m_folder;
    std::string m_folderPath;
    std::string m_name;
    std::unique_ptr<DescriptorStream> m_stream;
    bool m_done = false;
};

// A file written beside its target under a fresh name and renamed over the
// target only when complete, so a failed run leaves what the target held.
class ReplacementFile
{
public:
    // Links on the way to the target's folder are followed, as for any path
    // a user gives. Throws Poco::CreateFileException.
    ReplacementFile(const std::string& target, mode_t mode);

    std::ostream& Stream() { return m_file.Stream(); }
    // Throws Poco::WriteFileException (see OwnedFile::Commit).
    void Commit() { m_file.Commit(m_name); }

private:
    std::string m_name;
    OwnedFile m_file;
};

} // namespace kvt_common
