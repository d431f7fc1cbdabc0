// The look at a sync package that the apply takes before it waits for an idle
// server: a package it cannot use is refused at once, not after the wait.
#include "sync/engine/PackageCheck.h"
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/VelmarSync.h"
#include "sync/WorkFileReader.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <cstdint>
#include <memory>

#include <sys/stat.h>

namespace velmar_package {

CheckedPackage::CheckedPackage() = default;
CheckedPackage::~CheckedPackage() = default;

void CheckedPackage::Stamp(std::istream& package)
{
    m_archive.reset();
    m_stamp = stampOf(package);
}

void CheckedPackage::Keep(std::unique_ptr<Poco::Zip::ZipArchive> archive)
{
    m_archive = std::move(archive);
}

Poco::Zip::ZipArchive* CheckedPackage::Archive(std::istream& package) const
{
    if (!m_archive || m_stamp[0] < 0)
        return nullptr;
    return stampOf(package) == m_stamp ? m_archive.get() : nullptr;
}

CheckedPackage::Times CheckedPackage::stampOf(std::istream& package)
{
    const auto* file = dynamic_cast<const Ombrix::FileReader*>(&package);
    if (!file)
        return {0, static_cast<long long>(reinterpret_cast<std::uintptr_t>(package.rdbuf()))};
    struct stat st {};
    if (file->Descriptor() < 0 || ::fstat(file->Descriptor(), &st) != 0)
        return {-1};
    // Every write, truncation or change of the file moves its change time.
    return {1,
            static_cast<long long>(st.st_dev),
            static_cast<long long>(st.st_ino),
            static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec),
            static_cast<long long>(st.st_ctim.tv_sec),
            static_cast<long long>(st.st_ctim.tv_nsec)};
}

} // namespace velmar_package

CVelmarSync::PackageState CVelmarSync::CheckPackage(std::istream& package, velmar_package::CheckedPackage* kept)
{
    auto rewind = [&package] {
        package.clear();
        package.seekg(0, std::ios::beg);
    };
    if (!package.good())
        return kPackageUnreadable;
    package.seekg(0, std::ios::end);
    const std::streamoff size = package.fail() ? -1 : static_cast<std::streamoff>(package.tellg());
    rewind();
    if (size < 0 || package.fail())
        return kPackageUnreadable;
    if (kept)
        kept->Stamp(package);
    PackageState state = kPackageNoZip;
    try {
        // The zip reader's records are bounded first.
        velmar_package::CheckDirectory(package);
        std::unique_ptr<Poco::Zip::ZipArchive> read(new Poco::Zip::ZipArchive(package));
        const Poco::Zip::ZipArchive& archive = *read;
        // The zip reader stops at the first entry it cannot read whole and then
        // finds no directory: the manifest, the last entry, is missing from a
        // package cut short.
        auto manifest = archive.findHeader("manifest");
        const bool directory = archive.fileInfoBegin() != archive.fileInfoEnd();
        if (archive.headerBegin() == archive.headerEnd())
            state = kPackageNoZip;
        else if (manifest == archive.headerEnd())
            state = directory ? kPackageNoManifest : kPackageCutShort;
        else if (static_cast<std::streamoff>(manifest->second.getDataEndPos()) > size)
            state = kPackageCutShort;
        else
            state = kPackageUsable;
        if (kept && state == kPackageUsable)
            kept->Keep(std::move(read));
    } catch (const velmar_package::EntryTooLarge&) {
        // Left to the reading, which names the limit.
        state = kPackageUsable;
    } catch (const Poco::Exception&) {
        state = kPackageNoZip;
    }
    rewind();
    return state;
}
