// Opening the key, signature and message files of the signature and digest
// operations, with the caller's failure texts. A file that cannot be read is
// a failure naming it, never an empty input.
#ifndef KVT_AGENT_PACKAGES_FILESTREAMS_H
#define KVT_AGENT_PACKAGES_FILESTREAMS_H

#include <Poco/Exception.h>

#include <fstream>
#include <istream>
#include <string>

#include <sys/stat.h>

namespace CmdPackages {

// Opens the file for binary reading; throws openText, naming the path, when
// it cannot be opened or is a directory (which opens but reads nothing).
inline void OpenForReading(std::ifstream& file, const std::string& path, const char* openText)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Poco::OpenFileException(openText, path + " is a directory");
    file.open(path, std::ios::in | std::ios::binary);
    if (!file.good())
        throw Poco::OpenFileException(openText, path);
}

// As OpenForReading; throws emptyText for an empty path.
inline void OpenFileForReading(std::ifstream& file, const std::string& path, const char* emptyText,
                               const char* openText)
{
    if (path.empty())
        throw Poco::Exception(emptyText);
    OpenForReading(file, path, openText);
}

// A stream that met a read error is not at its end: the data read so far is
// not the whole input.
inline void ThrowIfUnreadable(const std::istream& in, const std::string& path)
{
    if (in.bad())
        throw Poco::ReadFileException("unable to read", path);
}

} // namespace CmdPackages

#endif
