// Files read through the descriptor that opened them: only a regular file is
// read, a FIFO or device in its place cannot block the open, and the reading
// goes by position, so the zip reader's seeking needs no system call.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace Ombrix {

class FileReader : public std::istream
{
public:
    // A file a user names (links followed, as for any path a user gives). In
    // the failed state when it is no regular file; Problem() then says why.
    explicit FileReader(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool is_open() const;
    const std::string& Problem() const { return m_problem; }
    // The descriptor read through; -1 when nothing is open.
    int Descriptor() const;

protected:
    FileReader();
    // Opens path (flags added to the reading ones) when the problem is empty.
    void Open(const std::string& path, int flags, std::string problem);

private:
    class Buffer;
    std::unique_ptr<Buffer> m_buffer;
    std::string m_problem;
};

// A file of the program's work folder: only a regular file really inside the
// folder is opened, never followed through a link.
class WorkFileReader : public FileReader
{
public:
    explicit WorkFileReader(const std::string& path);
};

} // namespace Ombrix
