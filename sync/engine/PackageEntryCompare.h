// Whether a profile entry of the package holds exactly the bytes of the
// server's copy. A plain stored or deflated entry is read straight from the
// package and stops at the first difference; any other entry goes through
// the zip stream, so the decision is the zip stream's in every case.
#pragma once

#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <istream>
#include <string>

namespace velmar_profiles {

enum class EntryMatch {
    Same,      // the entry unpacks in full to bytes, and its checksum holds
    Different, // the entry's bytes, length or checksum differ
    Unsure     // not an entry read the short way, or one that did not read cleanly
};

// The short way only: the entry's data from its header (local) as the
// archive's directory (central) gives it too.
EntryMatch MatchPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& local,
                             const Poco::Zip::ZipFileInfo& central, const std::string& bytes);

// The short way where it decides, otherwise the entry's zip stream against
// bytes; central may be null (an entry the directory does not list).
bool SameAsPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& local,
                        const Poco::Zip::ZipFileInfo* central, const std::string& bytes);

} // namespace velmar_profiles
