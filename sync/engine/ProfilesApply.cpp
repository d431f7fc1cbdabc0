// Applying ICC profiles: each profile of the package is found equal on the
// server, only reported (hidden, locked, not uploadable), installed, or
// replaces the server's profile of the same description. The profile lookup
// tables left for the later handlers come from here.
#include "sync/engine/PackageEntryCompare.h"
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/ProfileReplace.h"
#include "sync/engine/ProfileSupport.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/Zip/ZipArchive.h>

#include <algorithm>
#include <cstdint>

using kvt_common::OstrelSession;
using velmar_profiles::SortedNames;
using velmar_profiles::WithoutPercent;

namespace {

const std::string kOperation = "ApplyProfiles";
const std::string kURLPrefix = "ICC:///";

// The archive's directory entry of a package entry; null when it lists none.
const Poco::Zip::ZipFileInfo* directoryEntry(const Poco::Zip::ZipArchive& archive,
                                             Poco::Zip::ZipArchive::FileHeaders::const_iterator entry)
{
    const auto info = std::find_if(archive.fileInfoBegin(), archive.fileInfoEnd(),
                                   [&](const auto& named) { return named.first == entry->first; });
    return info == archive.fileInfoEnd() ? nullptr : &info->second;
}

// The unpacked size of a package entry, as the archive's directory and the
// entry's own header both give it; false when they do not agree on one.
bool packageEntrySize(const Poco::Zip::ZipLocalFileHeader& entry, const Poco::Zip::ZipFileInfo* info,
                      std::uint64_t* size)
{
    if (!info)
        return false;
    if (!entry.searchCRCAndSizesAfterData() && entry.getUncompressedSize() != info->getUncompressedSize())
        return false;
    *size = info->getUncompressedSize();
    return true;
}

// Reads of a server copy: one block (whole 8 KB blocks) holds a copy of the
// package's size and more, so that a second read shows where it ends.
std::size_t readBlockSize(bool sized, std::uint64_t packageSize)
{
    const std::uint64_t kBlock = 8192, kMost = 16 * 1024 * 1024;
    return static_cast<std::size_t>(sized ? std::min(kMost, (packageSize + kBlock) / kBlock * kBlock) : kBlock);
}

std::string property(const Poco::JSON::Object& properties, const std::string& name)
{
    std::string value;
    OstrelSession::GetValue<std::string>(properties, name, value);
    return value;
}

} // namespace

bool CVelmarSync::DeleteProfile(Poco::SharedPtr<OstrelSession> session, const std::string& description,
                                std::string* profileId)
{
    return velmar_profiles::InColourSession(session, [&](OstrelSessionHandle* color) {
        return OstrelSession::DeleteProfileByDescription(color, description, profileId);
    });
}

bool CVelmarSync::DownloadProfile(Poco::SharedPtr<OstrelSession> session, const std::string& colorType,
                                  const std::string& name, const std::string& description, std::istream& data,
                                  std::string* profileId)
{
    return velmar_profiles::InColourSession(session, [&](OstrelSessionHandle* color) {
        return OstrelSession::DownloadProfile(color, colorType, name, description, data, profileId);
    });
}

bool CVelmarSync::CompareAttribute(Poco::SharedPtr<OstrelSession> /*session*/,
                                   const OstrelSession::OstrelAttrs& first, const OstrelSession::OstrelAttrs& second)
{
    return OstrelSession::CompareAttributes(first, second);
}

bool CVelmarSync::ApplyProfiles(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                Poco::SharedPtr<OstrelSession> session, std::istream& package,
                                const std::string& itemPath, Poco::JSON::Object::Ptr settings, Lookups& lookups,
                                Poco::JSON::Object::Ptr /*profileLookup*/, Poco::JSON::Object::Ptr /*mediaIdMap*/,
                                Poco::Zip::ZipArchive& archive, ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException();
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    auto report = [&](const std::string& path, const std::string& status, const std::string& message) {
        StatusMsgUpdate(iface, directiveId, reckoning, path, kOperation, status, message);
    };
    OstrelSessionHandle storage{};
    OstrelSessionHandle* color = session->AcquireColorICCMHandle(&storage);
    Poco::JSON::Object::Ptr profileTable = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr otherTable = new Poco::JSON::Object;
    bool result = iface && settings;
    if (result) {
        velmar_profiles::ProfileReferences references(session, color);
        for (const std::string& type : SortedNames(*settings)) {
            const std::string typePath = itemPath + "/" + type;
            references.ReadAssociations("SYSTEM.ARCH.APP.ICCM." + type);
            Poco::JSON::Object::Ptr profiles = Extract<Poco::JSON::Object::Ptr>(settings->get(type));
            if (!profiles) {
                report(typePath, "failed", "Malformed manifest");
                result = false;
                continue;
            }
            bool typeDone = true;
            for (const std::string& key : SortedNames(*profiles)) {
                const std::string path = typePath + "/" + key;
                // A profile that is not on the server after this handler is
                // entered as unavailable, so that no later handler passes its
                // package reference on as if it named a server profile.
                auto fail = [&](const std::string& message) {
                    report(path, "failed", message);
                    typeDone = false;
                    if (!profileTable->has(key))
                        profileTable->set(key, std::string());
                };
                // The retrieval stores a profile's data under its item path.
                std::string entryName;
                auto entry = archive.findHeader(key);
                if (entry == archive.headerEnd() && PackageEntryName(path, &entryName))
                    entry = archive.findHeader(entryName);
                Poco::JSON::Object::Ptr properties;
                const Poco::Dynamic::Var value = profiles->get(key);
                if (value.isEmpty() || !OstrelSession::ParseJSON<Poco::JSON::Object::Ptr>(value, properties) ||
                    !properties) {
                    fail("Malformed manifest");
                    continue;
                }
                if (!properties->has("DESC")) {
                    fail("profile missing description");
                    continue;
                }
                const std::string description = property(*properties, "DESC");
                const std::string shortDescription = description.compare(0, kURLPrefix.size(), kURLPrefix) == 0
                                                         ? description.substr(kURLPrefix.size())
                                                         : description;
                std::string id;
                const bool onServer = OstrelSession::LookupProfileByDescription(color, description, &id);
                const std::string locked = property(*properties, "LOCKED");
                if (property(*properties, "VISIBLE") == "NO") {
                    if (onServer)
                        report(path, "warning", "hidden profile is already on Velmar");
                    else
                        fail("hidden profile is not on Velmar");
                    continue;
                }
                if (!locked.empty() && locked != "NO") {
                    if (onServer) {
                        report(path, "warning", "profile is locked, but is already on Velmar");
                        otherTable->set(key, WithoutPercent(id));
                    } else {
                        fail("profile is locked and is not on the Velmar");
                    }
                    continue;
                }
                if (property(*properties, "UPLOADABLE") == "NO") {
                    if (onServer)
                        report(path, "warning", "profile is not uploadable, but is already on Velmar");
                    else
                        fail("profile is not uploadable and is not on the Velmar");
                    continue;
                }
                if (entry == archive.headerEnd()) {
                    fail("profile missing data in package");
                    continue;
                }
                // Refused before the server is asked anything about it.
                const std::string refused = velmar_package::HeaderProblem(entry->second);
                if (!refused.empty()) {
                    fail(refused);
                    continue;
                }
                if (iface)
                    iface->UpdateDirectiveStatus(directiveId, "applying profile: " + key, "");

                if (!onServer) {
                    velmar_package::EntryStream data(package, entry->second);
                    std::string installed;
                    if (!DownloadProfile(session, type, shortDescription, shortDescription, data, &installed) ||
                        installed.empty()) {
                        fail(data.tooLarge() ? data.problem() : "unable to apply profile");
                        continue;
                    }
                    profileTable->set(key, WithoutPercent(installed));
                    report(path, "success", "profile applied to Velmar");
                    continue;
                }

                // The server's copy decides; one that cannot be read is no reason to replace it.
                const Poco::Zip::ZipFileInfo* info = directoryEntry(archive, entry);
                std::uint64_t packageSize = 0;
                const bool sized = packageEntrySize(entry->second, info, &packageSize);
                std::string serverCopy;
                if (sized)
                    serverCopy.reserve(readBlockSize(true, packageSize));
                if (!UploadProfile(session, id, serverCopy, readBlockSize(sized, packageSize))) {
                    fail("unable to read profile from Velmar");
                    continue;
                }
                // Copies of different sizes differ; the package entry need not be unpacked.
                const bool same = (!sized || serverCopy.size() == packageSize) &&
                                  velmar_profiles::SameAsPackageEntry(package, entry->second, info, serverCopy);
                if (same) {
                    profileTable->set(key, WithoutPercent(id));
                    report(path, "success", "profile already applied to Velmar");
                    continue;
                }
                velmar_package::EntryStream data(package, entry->second);
                const velmar_profiles::Replacement replaced = velmar_profiles::ReplaceProfile(
                    session, references, type, id, serverCopy, description, shortDescription, data);
                const std::string notApplied = data.tooLarge() ? data.problem() : "unable to apply profile";
                switch (replaced.result) {
                case velmar_profiles::ReplaceResult::Replaced:
                    profileTable->set(key, replaced.profileId);
                    report(path, "success", "profile applied to Velmar");
                    break;
                case velmar_profiles::ReplaceResult::NotDeleted:
                    fail("unable to delete profile");
                    break;
                case velmar_profiles::ReplaceResult::NotInstalled:
                    fail(notApplied);
                    break;
                case velmar_profiles::ReplaceResult::Lost:
                    fail(notApplied);
                    report(path, "failed", "replaced profile could not be put back");
                    break;
                }
            }
            report(typePath, typeDone ? "success" : "failed",
                   typeDone ? "profiles applied to Velmar" : "not all profiles applied to Velmar");
            result = result && typeDone;
        }
        lookups["profilelookup"] = profileTable;
        lookups["otherprofilelookup"] = otherTable;
    }
    if (color)
        session->ReleaseColorICCMHandle(color);
    report(itemPath, result ? "success" : "failed", result ? "profiles applied" : "some profiles not applied");
    return result;
}
