// Whole-file reads and writes for tests.
#pragma once

#include <Poco/StreamCopier.h>

#include <fstream>
#include <string>

namespace kvt_test {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    std::string content;
    Poco::StreamCopier::copyToString(in, content);
    return content;
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out << content;
}

}  // namespace kvt_test
