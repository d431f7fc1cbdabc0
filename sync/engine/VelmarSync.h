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
} // namespace Zip
} // namespace Poco

namespace VelmarSync {
class SaveSyncState;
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

    // ---- Retrieval driver ----
    bool RetrieveManifest(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                          Poco::SharedPtr<kvt_common::OstrelSession> session, const SelectionMap& selection,
                          std::string version, int32_t features, std::ostream* package, Poco::Dynamic::Var* manifest,
                          std::string* error);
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

    // ---- Apply driver, section loop and resume (ApplyDriver.cpp, ApplySettings.cpp) ----
    // (driver members go here)

    // ---- Patch section (ApplyPatchlog.cpp, PatchResume.cpp) ----
    // (patch members go here)

    // ---- Paper catalog apply (MediaCatalogMerge.cpp, MediaCatalogDelete.cpp, TrayAssociationsApply.cpp) ----
    // (paper catalog members go here)

    // ---- Presets and logical printers apply (PresetsApply.cpp) ----
    // (preset members go here)

    // ---- ICC profiles apply (ProfilesApply.cpp, ProfileSettingsApply.cpp, ProfilesXREF.cpp, MediaAssociationsApply.cpp) ----
    // (profile members go here)

    // ---- Colour properties apply (ColorPropertiesApply.cpp, TwoColorMapping.cpp, ColorSettingsBackup.cpp) ----
    // (colour members go here)
#undef VELMAR_APPLY_HANDLER

    // ---- Profile collection and lookup ----
    static bool RetrieveAllProfiles(Poco::SharedPtr<kvt_common::OstrelSession> session, ProfileDB* profiles);
    static bool UploadProfile(Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& profileID,
                              std::ostream& out);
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
};

template <>
Poco::JSON::Object::Ptr CVelmarSync::Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value);
