// The look at a sync package that the apply takes before it waits for an idle
// server: a package it cannot use is refused at once, not after the wait.
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <memory>

CVelmarSync::PackageState CVelmarSync::CheckPackage(std::istream& package)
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
    PackageState state = kPackageNoZip;
    try {
        // The zip reader's records are bounded first.
        velmar_package::CheckDirectory(package);
        Poco::Zip::ZipArchive archive(package);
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
    } catch (const velmar_package::EntryTooLarge&) {
        // Left to the reading, which names the limit.
        state = kPackageUsable;
    } catch (const Poco::Exception&) {
        state = kPackageNoZip;
    }
    rewind();
    return state;
}
