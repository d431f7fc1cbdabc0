// Opening the key, signature and message files of the signature and digest
// operations, with the caller's failure texts.
#ifndef KVT_AGENT_PACKAGES_FILESTREAMS_H
#define KVT_AGENT_PACKAGES_FILESTREAMS_H

#include <Poco/Exception.h>

#include <fstream>
#include <string>

namespace CmdPackages {

// Opens the file for binary reading; throws emptyText for an empty path and
// openText when the file cannot be opened.
inline void OpenFileForReading(std::ifstream& file, const std::string& path, const char* emptyText,
                               const char* openText)
{
    if (path.empty())
        throw Poco::Exception(emptyText);
    file.open(path, std::ios::in | std::ios::binary);
    if (!file.good())
        throw Poco::OpenFileException(openText);
}

} // namespace CmdPackages

#endif
