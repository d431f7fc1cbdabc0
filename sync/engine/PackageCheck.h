// What the look at a package before the idle wait keeps for the apply after
// it: the zip directory it read, while the package is still what it was.
#pragma once

#include <Poco/Zip/ZipArchive.h>

#include <array>
#include <istream>
#include <memory>

namespace velmar_package {

class CheckedPackage
{
public:
    CheckedPackage();
    ~CheckedPackage();
    CheckedPackage(const CheckedPackage&) = delete;
    CheckedPackage& operator=(const CheckedPackage&) = delete;

    // Notes how the package stands before it is read.
    void Stamp(std::istream& package);
    // Keeps the directory read of the package stamped.
    void Keep(std::unique_ptr<Poco::Zip::ZipArchive> archive);
    // The directory kept, while the package is unchanged since its stamp;
    // null when none was kept or the package changed (it is read again).
    Poco::Zip::ZipArchive* Archive(std::istream& package) const;

private:
    // A file read through its descriptor (the program's own reading) is
    // known by its identity, size and times; any other stream is its
    // caller's, which nothing else changes while the apply waits.
    using Times = std::array<long long, 8>;
    static Times stampOf(std::istream& package);

    std::unique_ptr<Poco::Zip::ZipArchive> m_archive;
    Times m_stamp{};
};

} // namespace velmar_package
