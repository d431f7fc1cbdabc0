// A file of the program's work folder read through the descriptor that
// opened it: only a regular file really inside the folder is opened, never
// followed through a link, and a FIFO or device in its place cannot block
// the open.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace Ombrix {

class WorkFileReader : public std::istream
{
public:
    // In the failed state when path is no regular file of the work folder;
    // Problem() then says why.
    explicit WorkFileReader(const std::string& path);
    ~WorkFileReader() override;
    WorkFileReader(const WorkFileReader&) = delete;
    WorkFileReader& operator=(const WorkFileReader&) = delete;

    bool is_open() const;
    const std::string& Problem() const { return m_problem; }

private:
    class Buffer;
    std::unique_ptr<Buffer> m_buffer;
    std::string m_problem;
};

} // namespace Ombrix
