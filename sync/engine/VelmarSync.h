// The sync engine of one connected print server: status reporting and the
// reckoning of item results, manifests and sync packages, the retrieval
// driver with its section readers, media lists and profile lookups.
#pragma once

#include "common/Value.h"
#include "platform/quellisext/ICloudInterface.h"
#include "sync/session/OstrelSession.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Poco {
namespace XML {
class Node;
}
namespace Zip {
class Compress;
class ZipArchive;
class ZipLocalFileHeader;
} // namespace Zip
} // namespace Poco

namespace VelmarSync {
class SaveSyncState;
}
namespace velmar_package {
class CheckedPackage;
class PackageWriter;
}
namespace velmar_medialist {
class ScannedAttributes;
}
namespace QORPrinterPluginLib {
class VUWrapper;
}

class CVelmarSync
{
public:
    // Capability bits of the feature mask.
    enum FeatureBits : int32_t {
        kPaperCatalogImport = 0x0001,
        kPaperCatalogExport = 0x0002,
        kTrayAssociations = 0x0004,
        kICCProfiles = 0x0008,
        kVirtualPrinters = 0x0010,
        kReserved20 = 0x0020,
        kColorProperties = 0x0040,
        kJobPresets = 0x0080,
        kBlackAndWhite = 0x0100,
        kColorProfilesFree = 0x0200,
        kUniqueMediaNames = 0x0400,
        kReplaceMediaCatalog = 0x0800,
        kReplaceMediaTemplates = 0x1000,
        kPatches = 0x2000,
        kStartMask = 0x2268
    };

    // Ranks of the status words; 3 is "no rank".
    enum eStatusTypes { eSuccess = 0, eWarning = 1, eFailed = 2, eUnknown = 3 };

    // Item path -> text ("DESC" texts, "%s:%s" reckoning results, "true"/"false" selections).
    typedef std::map<std::string, std::string> TextMap;
    typedef TextMap SelectionMap;
    typedef TextMap ReckoningMap;
    typedef TextMap DescriptionMap;
    typedef kvt_common::OstrelSession::ProfileDB ProfileDB;
    typedef kvt_common::OstrelSession::MediaCollection MediaCollection;
    // The lookups of one run of the apply section loop: section name -> object.
    typedef std::map<std::string, Poco::JSON::Object::Ptr> Lookups;

    // The signature of every section reader of the retrieval table.
    typedef bool (CVelmarSync::*SectionReader)(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                               Poco::SharedPtr<kvt_common::OstrelSession> session,
                                               std::string itemPath, const SelectionMap& selection,
                                               Poco::Zip::Compress& package, DescriptionMap* descriptions,
                                               ReckoningMap* reckoning, Poco::Dynamic::Var* data);

    // Throws Poco::NullPointerException for a null session.
    CVelmarSync(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& server, int32_t utf8Version,
                Poco::Util::AbstractConfiguration& config);
    CVelmarSync(const CVelmarSync&) = delete;
    CVelmarSync& operator=(const CVelmarSync&) = delete;

    // ---- Status reporting and reckoning ----
    static void StatusMsgUpdate(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                ReckoningMap* reckoning, const std::string& itemPath, const std::string& operation,
                                const std::string& status, const std::string& message);
    static eStatusTypes StatusMsgEnum(const std::string& status);
    static bool CompareStreams(std::istream& first, std::istream& second);
    template <typename T>
    static T Extract(const Poco::Dynamic::Var& value);
    static bool HasResources(const Poco::Dynamic::Var& value);

    // ---- Manifest and sync package ----
    static bool LookupSetting(const SelectionMap& selection, const std::string& itemPath, bool defaultValue);
    static bool WriteManifest(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                              std::ostream& output, const Poco::Dynamic::Var& manifest);
    static bool ReadManifest(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                             std::istream& input, Poco::Dynamic::Var* manifest);
    // The whole text of a package entry, within the limits of PackageEntryReader.h
    // (past them, velmar_package::EntryTooLarge); throws what the zip reader throws.
    // whole, when given, says whether the entry read to its end without a fault.
    static std::string ReadPackageEntry(std::istream& package, const Poco::Zip::ZipLocalFileHeader& header,
                                        bool* whole = nullptr);
    static bool RetrieveTags(const Poco::Dynamic::Var& node, const std::string& itemPath, const std::string& tag,
                             TextMap* values);
    static bool RetrieveNodeList(const Poco::Dynamic::Var& node, const std::string& itemPath,
                                 const std::string& text, TextMap* values);
    static bool CullManifest(Poco::Dynamic::Var& node, const std::string& itemPath, const SelectionMap& selection,
                             bool defaultValue);
    // The normalised form of an item path ("/" and the trimmed pieces).
    static std::string NormalisePath(const std::string& itemPath);
    // The path of a child below its parent.
    static std::string ChildPath(const std::string& parentPath, const std::string& name);
    // The package entry name of an item path; false (name empty) when the
    // entry would leave its folders ("..", an absolute path, a backslash).
    static bool PackageEntryName(const std::string& itemPath, std::string* name);
    // Adds one data file to a package (deflate, maximum level, current time);
    // false when the item path gives no safe entry name.
    static bool AddPackageEntry(Poco::Zip::Compress& package, const std::string& itemPath, std::istream& data);
    // A section reader's package file: through the retrieval's package writer
    // (deflated beside the readers) when the zip writer is the one the
    // retrieval gave its readers, else straight into that zip writer. False
    // when the item path gives no safe entry name.
    bool AddPackageFile(Poco::Zip::Compress& package, const std::string& itemPath, std::string data) const;
    // An empty buffer for a package file's data; in a retrieval, one that an
    // earlier file gave back, so large files reuse their room.
    std::string PackageFileBuffer(Poco::Zip::Compress& package) const;

    // ---- Retrieval driver ----
    // A server text as UTF-8: valid UTF-8 stays as it is, anything else is in
    // the server's own encoding and is converted. Manifest keys and package
    // entry names both pass through it, so entries match their item paths.
    std::string ServerTextToUTF8(const std::string& text) const;
    // The same for every text (string, member name, array item) of a value:
    // true, with the UTF-8 form in out, when one is converted; only the
    // objects and arrays holding such a text are copied.
    bool ServerTextsToUTF8(const Poco::Dynamic::Var& value, Poco::Dynamic::Var& out) const;
    // With a package, its files are deflated beside the readers and the
    // manifest is packed last; manifestText, when given, receives the text
    // packed once the run made a manifest.
    bool RetrieveManifest(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                          Poco::SharedPtr<kvt_common::OstrelSession> session, const SelectionMap& selection,
                          std::string version, int32_t features, std::ostream* package, Poco::Dynamic::Var* manifest,
                          std::string* error, std::string* manifestText = nullptr);
    bool RetrieveFullConfguration(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                  Poco::SharedPtr<kvt_common::OstrelSession> session, const SelectionMap& selection,
                                  std::string version, int32_t features, std::ostream& package,
                                  std::string* manifestText, std::string* error);

#define VELMAR_SECTION_READER(name)                                                                                \
    bool name(QORQuellisExt::ICloudInterface* iface, std::string directiveId,                                     \
              Poco::SharedPtr<kvt_common::OstrelSession> session, std::string itemPath,                           \
              const SelectionMap& selection, Poco::Zip::Compress& package, DescriptionMap* descriptions,          \
              ReckoningMap* reckoning, Poco::Dynamic::Var* data)

    // ---- Section readers ----
    VELMAR_SECTION_READER(RetrieveVelmarInfo);
    VELMAR_SECTION_READER(RetrievePatchLog);
    VELMAR_SECTION_READER(RetrievePresets);
    VELMAR_SECTION_READER(RetrievePresetsData);
    VELMAR_SECTION_READER(RetrieveLogicalPrinters);
    VELMAR_SECTION_READER(RetrieveLogicalPrintersData);
    VELMAR_SECTION_READER(RetrieveJobDefaults);
    VELMAR_SECTION_READER(RetrieveColorProperties);
    VELMAR_SECTION_READER(RetrieveTrayAssociations);
    VELMAR_SECTION_READER(RetrieveMediaAssociations);
    VELMAR_SECTION_READER(RetrieveAllProfilesDesc);
    VELMAR_SECTION_READER(RetrieveAllProfileData);
    VELMAR_SECTION_READER(RetrieveAllProfilesXREF);
    VELMAR_SECTION_READER(RetrieveMediaCatalogDesc);
    VELMAR_SECTION_READER(RetrieveMediaCatalogData);
    VELMAR_SECTION_READER(RetrieveMediaCatalogXREF);
#undef VELMAR_SECTION_READER

    // ---- Feature mask ----
    // The feature mask and the server's UTF-8 version; either out may be null.
    static bool GetVelmarFeatures(Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t* features,
                                  int32_t* utf8Version);
    // The paper catalog's system configuration (attributes of "sysconfig").
    static bool ReadMediaConfiguration(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                       std::map<std::string, std::string>* values);

    // ---- Media lists ----
    // The elements of one name of an XML document as a JSON array of
    // attribute objects (null entries when the document could not be read).
    class MediaList
    {
    public:
        MediaList(std::istream& in, const std::string& element);
        virtual ~MediaList() = default;
        Poco::JSON::Array::Ptr SeeMedialist() const { return entries; }
        static bool ReadMedialist(std::istream& in, const std::string& element, Poco::JSON::Array* out);
        static bool AddEntry(Poco::XML::Node* node, Poco::JSON::Array* out);
        static bool FilterMedialist(std::istream& in, std::ostream& out, const std::string& element,
                                    int32_t mediaID,
                                    const std::map<int32_t, std::map<std::string, std::string>>& overrides);
        static bool FilterMedialist(std::istream& in, std::ostream& out, const std::string& element,
                                    const std::vector<std::string>& keyNames, const MediaCollection& media);
        static std::string GetAttributeValue(Poco::XML::Node* node, const std::string& name);

        Poco::JSON::Array::Ptr entries;
    };

    // True for a pair whose name begins with the key.
    class CheckKey
    {
    public:
        explicit CheckKey(const std::string& key) : m_key(key) {}
        bool operator()(const std::pair<const std::string, Value>& entry) const;

    private:
        std::string m_key;
    };

    static bool LookupMediaCatalog(Poco::SharedPtr<kvt_common::OstrelSession> session, std::string* text);
    static bool LookupMediaCatalog(Poco::SharedPtr<kvt_common::OstrelSession> session, Poco::JSON::Array::Ptr* out);
    static bool LookupMediaCatalog(const std::vector<std::string>& keyNames,
                                   Poco::SharedPtr<kvt_common::OstrelSession> session, MediaCollection* media,
                                   std::map<int32_t, std::string>* ids, std::map<std::string, bool>* names);
    static bool ConvertMediaCatalog(const std::string& text, Poco::JSON::Array::Ptr* out);
    static bool ConvertMediaCatalog(const std::vector<std::string>& keyNames, Poco::JSON::Array::Ptr array,
                                    MediaCollection* media, std::map<int32_t, std::string>* ids,
                                    std::map<std::string, bool>* names);
    // The same straight from a media list's text, as if through the array of
    // its "Media" elements; visit, when given, sees each element first and
    // what it throws goes to the caller. False (nothing added) for text that
    // is no media list.
    typedef std::function<void(const velmar_medialist::ScannedAttributes&)> MediaListVisit;
    static bool ConvertMediaListText(const std::vector<std::string>& keyNames, const std::string& text,
                                     MediaCollection* media, std::map<int32_t, std::string>* ids = nullptr,
                                     std::map<std::string, bool>* names = nullptr,
                                     const MediaListVisit& visit = MediaListVisit());
    static bool DownloadPaperCatalog(Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t count,
                                     std::istream& in);
    static bool MakeMediaLUT(Poco::SharedPtr<kvt_common::OstrelSession> session, bool byID, TextMap* out);
    static bool MakeMediaXREF(const std::map<std::string, Value>& entries, TextMap& nameToID, TextMap* out);
    static bool UpdateTrayAssociations(const std::map<std::string, Value>& entries, const TextMap& idMap,
                                       std::map<std::string, Value>* out);

#define VELMAR_APPLY_HANDLER(name)                                                                                 \
    bool name(QORQuellisExt::ICloudInterface* iface, std::string directiveId,                                     \
              Poco::SharedPtr<kvt_common::OstrelSession> session, std::istream& package,                          \
              const std::string& itemPath, Poco::JSON::Object::Ptr settings, Lookups& lookups,                    \
              Poco::JSON::Object::Ptr profileLookup, Poco::JSON::Object::Ptr mediaIdMap,                          \
              Poco::Zip::ZipArchive& archive, ReckoningMap* reckoning)

    VELMAR_APPLY_HANDLER(ApplyMediaCatalogXREF);

    // ---- Apply handlers (rows of the apply table and resume hooks) ----
    VELMAR_APPLY_HANDLER(ResumeDefault);
    VELMAR_APPLY_HANDLER(ApplyJobProperties);
    VELMAR_APPLY_HANDLER(ApplyPresets);
    VELMAR_APPLY_HANDLER(ApplyLogicalPrinters);
    VELMAR_APPLY_HANDLER(ApplyProfiles);
    VELMAR_APPLY_HANDLER(DeleteMediaCatalog);
    VELMAR_APPLY_HANDLER(ApplyMediaCatalog);
    VELMAR_APPLY_HANDLER(ApplyProfilesSettings);
    VELMAR_APPLY_HANDLER(ApplyTrayAssociations);
    VELMAR_APPLY_HANDLER(ApplyMediaCatalogAssociations);
    VELMAR_APPLY_HANDLER(ApplyColorProperties);
    VELMAR_APPLY_HANDLER(ApplyPatchlog);
    VELMAR_APPLY_HANDLER(ResumePatchlog);
    VELMAR_APPLY_HANDLER(ApplyProfilesXREF);

    // ---- Colour settings around the section loop ----
    // Before the first row: backs the current colour settings up into *backup
    // and resets the system settings to factory; false when the backup failed.
    bool BackupColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                             Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t features,
                             Lookups& lookups, ReckoningMap* reckoning, Poco::JSON::Object::Ptr* backup);
    // After the last row (also after a failed or throwing row).
    void RestoreColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                              Poco::SharedPtr<kvt_common::OstrelSession> session, int32_t features,
                              Lookups& lookups, ReckoningMap* reckoning, Poco::JSON::Object::Ptr backup);
    // The colour-properties row brought the system settings group through.
    void ColorSettingsApplied();
    // After a restore: the package's settings the server does not hold are
    // reckoned failed, whatever their write gave.
    static void ReckonPutBackSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                      Poco::SharedPtr<kvt_common::OstrelSession> session, Lookups& lookups,
                                      ReckoningMap* reckoning);
    // Writes backed-up settings ({"settings", "profiles": id -> description})
    // back, each profile by the id that holds its description now ("NONE"
    // when no profile does); iface may be null.
    static bool WriteBackColorSettings(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                       Poco::SharedPtr<kvt_common::OstrelSession> session,
                                       Poco::JSON::Object::Ptr kept, ReckoningMap* reckoning);
    // The put-back of kind "colour": settings an unfinished apply reset.
    bool PutBackKeptColorSettings(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                                  const Poco::Dynamic::Var& data);

    // ---- Apply driver, section loop and resume (ApplyDriver.cpp, ApplySettings.cpp) ----
    // Applies one sync package; false unless the section loop applied everything.
    bool ApplyFullConfguration(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                               Poco::SharedPtr<kvt_common::OstrelConnect> connection, std::string version,
                               int features, std::istream& package, const SelectionMap& selection,
                               VelmarSync::SaveSyncState* state, Poco::Dynamic::Var* result);
    // Goes on with the apply the saved session describes.
    bool ResumeFullConfguration(QORQuellisExt::ICloudInterface* iface,
                                Poco::SharedPtr<kvt_common::OstrelConnect> connection, std::string version,
                                VelmarSync::SaveSyncState* state, Poco::Dynamic::Var* result);
    // Records what a resume needs (package copy, directive, mask, selection).
    bool UpdateSyncSession(const std::string& directiveId, int features, std::istream& package,
                           const SelectionMap& selection, VelmarSync::SaveSyncState& state);
    // The apply once the server is idle: the package's manifest, the section
    // loop and the summary manifest (built into *result when given). The
    // reckoning may hold results saved before a restart. With checked, the
    // directory CheckPackage read is taken while the package is unchanged.
    bool ApplyPackage(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                      Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& version, int features,
                      std::istream& package, const SelectionMap& selection, ReckoningMap& reckoning,
                      Poco::Dynamic::Var* result, const velmar_package::CheckedPackage* checked = nullptr);
    // What the apply finds before it waits for the server: a package it can
    // read, a zip archive whose "manifest" entry lies whole inside it.
    enum PackageState { kPackageUsable, kPackageUnreadable, kPackageNoZip, kPackageCutShort, kPackageNoManifest };
    // Reads the zip directory only (the manifest is read once the server is
    // idle); the stream is left cleared at its start. With kept, the directory
    // of a usable package is kept there for ApplyPackage to take up.
    static PackageState CheckPackage(std::istream& package, velmar_package::CheckedPackage* kept = nullptr);
    // The file the apply's package lines name (the package or its saved copy).
    void SetPackageName(const std::string& name) { m_packageName = name; }
    // Whether an apply's result is the summary manifest of its items (the
    // default) or, for a caller that writes no result file, an empty one.
    void SetSummaryWanted(bool wanted) { m_summaryWanted = wanted; }

private:
    // The stop of an apply whose package CheckPackage refused.
    bool RefusePackage(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, PackageState state,
                       std::istream& package, ReckoningMap& reckoning);
    std::string m_packageName;
    bool m_summaryWanted = true;

public:
    // Waits (at most ten minutes) until a restarting server accepts a
    // connection again, with a "waiting for Velmar..." heartbeat meanwhile.
    static bool PrepareToResumeSync(QORQuellisExt::ICloudInterface* iface, std::string server,
                                    std::string directiveId);
    // Runs the apply table over a culled and flattened manifest.
    bool ApplySettings(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                       Poco::SharedPtr<kvt_common::OstrelSession> session, int features, std::istream& package,
                       Poco::JSON::Object::Ptr manifest, Poco::Zip::ZipArchive& archive, ReckoningMap* reckoning);
    // The package manifest as the section loop takes it: culled by the
    // selection (when one is given) and flattened; null when it is no object.
    static Poco::JSON::Object::Ptr PrepareApplyManifest(Poco::Dynamic::Var manifest, const SelectionMap& selection);
    // The lookups the section loop starts with: one entry per table section
    // the manifest carries, then "cfgsettings".
    static Lookups MakeApplyLookups(Poco::JSON::Object::Ptr manifest, int32_t features);

    // ---- Patch section (ApplyPatchlog.cpp, PatchResume.cpp, UpdaterProgress.cpp) ----
    // The context of the updater's progress callback (UpdaterProgress.h).
    class StatusMsgUpdater;
    // Sorts the requested patches, downloads the missing ones, takes the
    // patching lock, records the resume data and has them installed; fills
    // the request list and the cross-reference (update id -> patch path).
    bool ApplyVelmarPatches(QORQuellisExt::ICloudInterface* iface, QORPrinterPluginLib::VUWrapper& wrapper,
                            const std::string& directiveId, const std::string& itemPath,
                            Poco::JSON::Object::Ptr patches, std::vector<std::string>& requests, TextMap& xref,
                            ReckoningMap* reckoning);
    // Reports each requested patch as applied or failed; true when all are installed.
    bool VerifyVelmarPatches(QORQuellisExt::ICloudInterface* iface, QORPrinterPluginLib::VUWrapper& wrapper,
                             const std::string& directiveId, const std::string& itemPath,
                             const std::vector<std::string>& requests, const TextMap& xref,
                             ReckoningMap* reckoning);
    // The patching lock (PatchingLock.cpp). The lock id the saved session
    // names: an earlier run of it may hold the lock under it ("" for none).
    std::string SavedPatchingLock() const;
    static std::string NewPatchingLockId();
    // Saves the id in the sync session; done before the lock is asked for.
    bool RecordPatchingLock(const std::string& lockId);
    // Releases the lock; when it may still be held, the saved session is kept
    // so that the next run releases it. True when released.
    bool GiveBackPatchingLock(QORPrinterPluginLib::VUWrapper& wrapper, const std::string& lockId);
    // Gives the patching lock back unless the server's updater is still
    // installing; then the saved session is kept so that the next run resumes
    // and releases it. True when no lock of ours is left (an empty id names
    // none).
    bool SettlePatchingLock(QORPrinterPluginLib::VUWrapper& wrapper, const std::string& lockId);
    // For a saved session that is cancelled instead of resumed: gives back
    // the patching lock it names ("keytolock"), once the server is done with
    // what it installs. True when no lock of the session is left held.
    bool ReleaseSavedPatchingLock(Poco::JSON::Object::Ptr saved);
    // Merges members into the saved sync session (true when there is none).
    bool WritePatchSession(Poco::JSON::Object::Ptr update);
    // Called on every updater wrapper the patch steps build (tests shorten
    // the monitor's clock with it).
    void (*PrepareUpdater)(QORPrinterPluginLib::VUWrapper& wrapper) = nullptr;
    // For a patch step called outside the apply driver (which sets the saved
    // sync session for its own call): the session to write, and, when
    // resuming, the resumed-session copy taken from it.
    void UsePatchSession(VelmarSync::SaveSyncState* state, bool resuming);

    // ---- Paper catalog apply (MediaCatalogMerge.cpp, MediaCatalogDelete.cpp, TrayAssociationsApply.cpp) ----
    // Puts back the server's media entries that the merge deleted to replace
    // them and did not replace (kind "media" of the saved session: the entries'
    // name, their media list as the server exported it, and the package's entry
    // that was to replace them). True when the server holds them again, or
    // holds that package entry.
    bool PutBackMedia(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                      const Poco::Dynamic::Var& data);
    // Whether this apply keeps what it removes in a saved session.
    bool KeepsRemoved() const { return m_saveSyncState != nullptr; }
    // The lookup the merge leaves for the tray handler: package media ids
    // whose media a failed server call left as they were.
    static const char* const kUnsettledMedia;

    // ---- Presets and logical printers apply (PresetsApply.cpp) ----
    // The server path of a logical printer's preflight rules file: "/not-scsi0"
    // and the id, which must be "/" and plain names (no "." or ".." parts, no
    // backslash or control bytes); false (path empty) for any other id.
    static bool PreflightFilePath(const std::string& rulesId, std::string* path);
    // A preset or logical-printer name the server takes as one plain name: no
    // "/", "\" or NUL, not "." or "..".
    static bool PlainItemName(const std::string& name);
    // Put-back handlers (PresetsPutBack.cpp) of the kinds "preset" and "printer".
    bool PutBackPreset(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                       const Poco::Dynamic::Var& data);
    bool PutBackPrinter(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& key,
                        const Poco::Dynamic::Var& data);

    // ---- ICC profiles apply (ProfilesApply.cpp, ProfileSettingsApply.cpp, ProfilesXREF.cpp, MediaAssociationsApply.cpp) ----
    // Wrap the session layer's profile operations in a colour session of their own.
    static bool DeleteProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& description,
                              std::string* profileId);
    static bool DownloadProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& colorType,
                                const std::string& name, const std::string& description, std::istream& data,
                                std::string* profileId);
    static bool CompareAttribute(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                 const kvt_common::OstrelSession::OstrelAttrs& first,
                                 const kvt_common::OstrelSession::OstrelAttrs& second);
    // One profile reference through a profile lookup table; keeps the "%" form of the reference.
    static bool XREFProfileID(Poco::JSON::Object::Ptr table, const std::string& reference, std::string* translated);
    static bool CompareAttributes(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                  const std::map<std::string, Value>& current,
                                  const std::map<std::string, Value>& wanted);
    static bool UpdateProfileAssociations(const std::map<std::string, Value>& associations, const TextMap& profileIds,
                                          const TextMap& keys, std::map<std::string, Value>* result);
    static bool UpdateProfileLinks(Poco::SharedPtr<kvt_common::OstrelSession> session, const TextMap& profileIds,
                                   const std::map<std::string, Value>& properties,
                                   const std::map<std::string, Value>& links, const std::string& colorType);
    // A media profile reference in the server's form: through the table, else
    // the reference itself when the server knows it as a description.
    static bool LookupProfileXFERMediaKey(OstrelSessionHandle* color, Poco::JSON::Object::Ptr table,
                                          const std::string& reference, std::string* result);

    // ---- Colour properties apply (ColorPropertiesApply.cpp, TwoColorMapping.cpp, ColorSettingsBackup.cpp) ----
    // One group of colour properties (group key + source sub-key) of the
    // source written under group key + target sub-key; true and nothing done
    // when the source holds none of the group. Lookup and overrides may be null.
    static bool ApplySelectedColorProperties(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                             Poco::SharedPtr<kvt_common::OstrelSession> session,
                                             const std::string& itemPath, Poco::JSON::Object::Ptr source,
                                             Poco::JSON::Object::Ptr profileLookup,
                                             Poco::JSON::Object::Ptr overrides, ReckoningMap* reckoning,
                                             const std::string& groupKey, const std::string& sourceSubKey,
                                             const std::string& targetSubKey);
    // Writes the properties the server lists under one key, skipping equal
    // values; tolerant: -9 and -6 count as skipped. Null session throws.
    static bool UpdateColorProperties(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                      Poco::SharedPtr<kvt_common::OstrelSession> session,
                                      const std::string& itemPath, const std::string& groupKey,
                                      const std::string& sourceSubKey, const std::string& targetPrefix,
                                      Poco::JSON::Object::Ptr profileLookup, Poco::JSON::Object::Ptr overrides,
                                      Poco::JSON::Object::Ptr source, bool tolerant, ReckoningMap* reckoning);
    // Package profile reference -> server's, keeping the "%" form of the
    // value; false for a profile the server lacks. *result may be &value.
    static bool LookupProfileXFERID(OstrelSessionHandle* handle, Poco::JSON::Object::Ptr profileLookup,
                                    const std::string& value, std::string* result);
    // Every "."-separated segment of a key through LookupProfileXFERID.
    static bool LookupProfileXFERKey(OstrelSessionHandle* handle, Poco::JSON::Object::Ptr profileLookup,
                                     const std::string& key, std::string* result);
    // Makes the value the colour default of the property when it is offered.
    static bool SelectDefaultValue(OstrelSessionHandle* cldf, const std::string& name, const std::string& value);
    static bool HasColorProperty(Poco::JSON::Object::Ptr properties, const std::string& prefix);
    // One spot separation map ("SEP<n>") of the source written to the server.
    bool UpdateTwoColorMapping(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                               Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& itemPath,
                               const std::string& separation, Poco::JSON::Object::Ptr profileLookup,
                               Poco::JSON::Object::Ptr source, ReckoningMap* reckoning);

private:
    // Whether the colour-properties handler brought the system settings
    // group through in this section loop (the restore step reads it).
    bool m_colorSettingsApplied = false;

public:
#undef VELMAR_APPLY_HANDLER

    // ---- What an unfinished apply removed ----
    // A handler that puts back one item the saved session kept (key and data
    // as kept); true when the server holds it again.
    typedef bool (CVelmarSync::*PutBackHandler)(Poco::SharedPtr<kvt_common::OstrelSession> session,
                                                 const std::string& key, const Poco::Dynamic::Var& data);
    // Puts back everything the saved session keeps for restoring and drops
    // what went back; what did not stays kept for the next run. False when
    // anything is still missing.
    bool PutBackRemoved(Poco::SharedPtr<kvt_common::OstrelSession> session, VelmarSync::SaveSyncState& state);
    // During an apply, through the run's saved session. Without one (a
    // printer without a row) nothing can be kept and Keep says true; false
    // only when keeping failed, and then nothing may be removed.
    bool KeepForRestore(const std::string& kind, const std::string& key, const Poco::Dynamic::Var& data);
    void DropRestore(const std::string& kind, const std::string& key);
    // The same for several items of a kind in one write (items: key -> data).
    bool KeepForRestore(const std::string& kind, const Poco::JSON::Object::Ptr& items);
    void DropRestore(const std::string& kind, const std::vector<std::string>& keys);

    // ---- Profile collection and lookup ----
    static bool RetrieveAllProfiles(Poco::SharedPtr<kvt_common::OstrelSession> session, ProfileDB* profiles);
    static bool UploadProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& profileID,
                              std::ostream& out, std::size_t blockSize = 8192);
    static bool UploadProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& profileID,
                              std::string& out, std::size_t blockSize = 8192);
    static bool MakeProfileID(OstrelSessionHandle* iccm, const std::string& description, std::string* profileID);
    static bool LookupServerTranslation(OstrelServerHandle* server, OstrelSessionHandle* l10n,
                                        OstrelSessionHandle* second, const std::string& key, std::string* text);
    static void OstrelFree(void* block);

    // ---- Fields ----
    const std::string& ServerName() const { return m_server; }
    int32_t UTF8Version() const { return m_utf8Version; }
    Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> Converter() const { return m_converter; }
    Poco::Util::AbstractConfiguration& Config() const { return m_config; }

private:
    std::string m_server;
    int32_t m_utf8Version = 0;
    Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> m_converter;
    Poco::Util::AbstractConfiguration& m_config;
    std::string m_text;
    Poco::JSON::Object m_object;
    VelmarSync::SaveSyncState* m_saveSyncState = nullptr;
    // During a retrieval with a package: the zip writer its readers get and
    // the writer that takes their files in its place.
    Poco::Zip::Compress* m_readersZip = nullptr;
    velmar_package::PackageWriter* m_packageWriter = nullptr;
};

template <>
Poco::JSON::Object::Ptr CVelmarSync::Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value);
