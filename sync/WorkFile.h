// A file of the program's own below its private work folder, for the bytes a
// framework call takes from a local path.
#pragma once

#include "common/HeldFiles.h"

#include <istream>
#include <string>

namespace Ombrix {

class WorkFile
{
public:
    // Created at once, exclusively (never an existing name, never through a
    // link), owner-only; throws a Poco::FileException when it cannot be.
    explicit WorkFile(const std::string& stem);
    // Removes the file.
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    const std::string& Path() const { return m_path; }
    // Copies the stream into the file through the descriptor it was created
    // with; false when the stream or the write fails.
    bool Write(std::istream& in);

private:
    std::string m_path;
    kvt_common::Descriptor m_fd;
};

} // namespace Ombrix
