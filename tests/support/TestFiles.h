// Temporary directories and whole-file reads and writes for tests.
#pragma once

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <string>

namespace kvt_test {

// Throws when the file is missing, so that "" never stands for "not made".
inline std::string ReadFile(const std::string& path)
{
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string content;
    Poco::StreamCopier::copyToString(in, content);
    return content;
}

// Throws when the file cannot be made.
inline void WriteFile(const std::string& path, const std::string& content)
{
    Poco::FileOutputStream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out << content;
}

// A directory removed with everything in it when the object goes.
class TempDir
{
public:
    TempDir(): path_(Poco::TemporaryFile::tempName()) { Poco::File(path_).createDirectories(); }
    ~TempDir()
    {
        try
        {
            Poco::File(path_).remove(true);
        }
        catch (...)
        {
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Without a trailing "/".
    const std::string& path() const { return path_; }
    // Directory form, ending with "/".
    std::string directory() const { return path_ + "/"; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes bytes to a file below the directory, making its parents.
    std::string write(const std::string& relative, const std::string& bytes) const
    {
        Poco::Path target(file(relative));
        Poco::File(target.parent()).createDirectories();
        Poco::FileOutputStream out(target.toString(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return target.toString();
    }
    bool exists(const std::string& relative) const { return Poco::File(file(relative)).exists(); }

private:
    std::string path_;
};

}  // namespace kvt_test
