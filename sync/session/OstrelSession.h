// The session layer over the print-server frameworks: the connection that
// hands out a usable session, and the session with its sub-session, feature,
// color, server-file, attribute and JSON helpers.
//
// Operations return a success flag and take out-parameters that may be null;
// they neither log nor throw, except the connection operations.
#pragma once

#include "common/Value.h"
#include "platform/glimmet/GlimmetColor.h"
#include "platform/glimmet/GlimmetDefaults.h"
#include "platform/glimmet/GlimmetICCM.h"
#include "platform/ostrel/OstrelTypes.h"
#include "platform/tavik/TavikAttr.h"
#include "sync/session/UTF8Converter.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvt_common {

class OstrelSession
{
public:
    // Feature names are compared without regard to case.
    struct insensitivecomp {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    typedef std::map<std::string, std::string, insensitivecomp> FeatureMap;
    typedef std::list<std::pair<std::string, std::string>> PropertyList;

    // Release policy of the framework memory holder.
    struct ReleaseOstrelMemory {
        static void release(char* block);
    };
    typedef Poco::SharedPtr<char, Poco::ReferenceCounter, ReleaseOstrelMemory> OstrelMemoryPtr;

    // One color-server user.
    struct USERINFO {
        explicit USERINFO(const std::string& user = "") : name(user) {}
        std::string name;
        std::string DESC;
        std::string LEVEL;
        std::string LOCALE;
        std::string APP;
        std::string DATETIME;
    };
    typedef std::map<std::string, USERINFO> UserMap;

    // Attribute tree: name -> (value, locked, nested tree or null), names in byte order.
    // Copies of an entry share its nested tree.
    struct OstrelAttr;
    typedef std::map<std::string, OstrelAttr> OstrelAttrs;
    typedef Poco::SharedPtr<OstrelAttrs> OstrelAttrsPtr;
    struct OstrelAttr {
        OstrelAttr() = default;
        OstrelAttr(const std::string& v, bool l = false, const OstrelAttrsPtr& n = OstrelAttrsPtr())
            : value(v), locked(l), nested(n)
        {
        }
        std::string value;
        bool locked = false;
        OstrelAttrsPtr nested;
    };
    // Resources or logical printers by name.
    typedef std::map<std::string, OstrelAttrsPtr> OstrelAttrsMap;

    // One medium of a media list.
    enum MediaFlag : uint32_t {
        MEDIA_DUPLICATE = 0x1, // an entry of the same name stands earlier in the list
        MEDIA_TEMPLATE = 0x2,  // no "Dimension"
        MEDIA_PUBLISHED = 0x4,
        MEDIA_IN_USE = 0x8,
        MEDIA_MATCHED = 0x10, // an identical medium of the same name is on the server
        MEDIA_IMPORTED = 0x20,
        MEDIA_LOCKED = 0x40
    };
    struct MEDIACOLLECTIONITEM {
        std::string name;
        int32_t mediaID = 0;
        std::string productID;
        uint32_t flags = 0;
        std::map<std::string, std::string> attributes;
    };
    typedef std::vector<MEDIACOLLECTIONITEM> MediaCollection;
    typedef std::map<int32_t, std::string> MediaIdMap;

    // ICC profiles: color type -> profile key -> property name -> value.
    typedef std::map<std::string, std::string> ProfileProperties;
    typedef std::map<std::string, ProfileProperties> ProfileKeyMap;
    typedef std::map<std::string, ProfileKeyMap> ProfileDB;

    OstrelSession(OstrelServerHandle* server, bool owner);
    virtual ~OstrelSession();
    OstrelSession(const OstrelSession&) = delete;
    OstrelSession& operator=(const OstrelSession&) = delete;

    // ---- Fields (read by the engine) ----
    OstrelServerHandle* ServerHandle() const { return m_server; }
    bool IsOwner() const { return m_owner; }
    const std::string& DeviceName() const { return m_deviceName; }
    int32_t LocalisationSelector() const { return m_localisation; }
    const std::string& QueueName() const { return m_queueName; }
    const std::string& QueueKind() const { return m_queueKind; }
    const std::string& Encoding() const { return m_encoding; }
    const std::string& Locale() const { return m_locale; }
    OstrelSessionHandle* ColorHandle() { return m_colorOpen ? &m_colorHandle : nullptr; }
    bool ColorSessionOpen() const { return m_colorOpen; }
    const std::vector<std::string>& DeviceNames() const { return m_deviceNames; }

    // ---- Connection and session ----
    static bool QueryDeviceNames(OstrelServerHandle* server, std::vector<std::string>* names);
    static bool LookupQueues(OstrelServerHandle* server, std::set<std::string>* names);
    static std::set<std::string>::const_iterator FindQueue(const std::set<std::string>& names,
                                                           const std::string& ending);
    static bool OpenCOLRSession(OstrelServerHandle* server, const std::string& device, const std::string& resource,
                                const std::string& access, OstrelSessionHandle* handle,
                                ostrel_e_color_status* status = nullptr);
    static bool CloseCOLRSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    void Abort();
    static std::string ValidateString(const std::string& text);

    // ---- Sub-sessions (opened and closed within one operation) ----
    static bool OpenLPSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseLPSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenRESMANSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseRESMANSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenLoclSession(OstrelServerHandle* server, int32_t selector, const std::string& locale,
                                OstrelSessionHandle* handle);
    static bool CloseLoclSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenL10NSession(OstrelServerHandle* server, const std::string& name, OstrelSessionHandle* handle);
    static bool CloseL10NSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenCLDFSession(OstrelServerHandle* server, const std::string& name, OstrelSessionHandle* handle,
                                ostrel_ColorDefaultSettings settings, ostrel_ColorDefaultStatus* status = nullptr);
    static bool CloseCLDFSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenFTSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseFTSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenDLSession(OstrelServerHandle* server, const std::string& destination, const std::string& name,
                              const std::string& third, OstrelSessionHandle* handle);
    static bool CloseDLSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenAcctSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseAcctSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool OpenAttrSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseAttrSession(OstrelServerHandle* server, OstrelSessionHandle* handle);

    // ---- Features ----
    static bool RetrieveFeatures(OstrelServerHandle* server, FeatureMap* features);
    static bool RetrieveFeatureOptions(OstrelServerHandle* server, FeatureMap* features);
    static bool IsFeatureOn(const std::string& value);
    static bool IsFeatureOff(const std::string& value);
    static bool IsFeatureEnabled(const std::string& value);

    // ---- Server time ----
    double CurrentTime() const;
    static double CurrentTime(OstrelServerHandle* server);

    // ---- Color properties (through a temporary color session, or a given one) ----
    bool RetrieveColorProperties(const std::string& device, const std::string& resource, const std::string& access,
                                 const std::string& key, PropertyList* pairs);
    bool RetrieveColorProperty(const std::string& device, const std::string& resource, const std::string& access,
                               const std::string& key, std::string* value);
    bool RetrieveColorPropertyList(const std::string& device, const std::string& resource,
                                   const std::string& access, const std::string& key, std::set<std::string>* names);
    bool RetrieveColorProperties(OstrelSessionHandle* color, const std::string& key, PropertyList* pairs);
    bool RetrieveColorProperty(OstrelSessionHandle* color, const std::string& key, std::string* value);
    bool RetrieveColorPropertyList(OstrelSessionHandle* color, const std::string& key, std::set<std::string>* names);

    // ---- ICCM handle and color users ----
    OstrelSessionHandle* AcquireColorICCMHandle(OstrelSessionHandle* storage);
    void ReleaseColorICCMHandle(OstrelSessionHandle* handle);
    bool GetCOLRUsers(OstrelSessionHandle* color, UserMap* users);

    // ---- ICC profiles (ids begin with "%"; added when missing) ----
    bool RetrieveLocalizedProfileDescription(OstrelSessionHandle* iccm, const std::string& profileId,
                                             const std::string& language, std::string* description);
    bool RetrieveLocalizedProfileDescription(const std::string& device, const std::string& resource,
                                             const std::string& access, const std::string& profileId,
                                             const std::string& language, std::string* description);
    static bool MakeProfileDB(const PropertyList& pairs, ProfileDB* db);
    static ostrel_e_color_icc_type LookupICCColorType(const std::string& name);
    // Server -> stream, read in blocks of blockSize bytes (a multiple of 8192;
    // a larger one needs fewer calls for the same bytes).
    static bool UploadProfile(OstrelSessionHandle* iccm, const std::string& profileId, std::ostream& out,
                              std::size_t blockSize = 8192);
    // The same bytes appended to a string (which the caller may size beforehand).
    static bool UploadProfile(OstrelSessionHandle* iccm, const std::string& profileId, std::string& out,
                              std::size_t blockSize = 8192);
    // Stream -> new profile on the server; the new id is handed back without "%".
    static bool DownloadProfile(OstrelSessionHandle* iccm, const std::string& colorType, const std::string& name,
                                const std::string& description, std::istream& in, std::string* profileId);
    static bool DeleteProfile(OstrelSessionHandle* iccm, const std::string& profileId);
    static bool LookupProfileByDescription(OstrelSessionHandle* iccm, const std::string& description,
                                           std::string* profileId);
    static bool DeleteProfileByDescription(OstrelSessionHandle* iccm, const std::string& description,
                                           std::string* profileId);
    static bool OpenICCProfile(OstrelSessionHandle* iccm, const std::string& profileId,
                               ostrel_ICCProfileHandle* profile);
    static bool CloseICCProfile(ostrel_ICCProfileHandle profile);

    // ---- Paper catalog (texts in the server's encoding) ----
    static bool GetMediaCatalog(OstrelServerHandle* server, const std::string& locale, Poco::JSON::Array* rows);
    // The same rows handed over one at a time, so that a caller need not hold them all.
    static bool GetMediaCatalog(OstrelServerHandle* server, const std::string& locale,
                                const std::function<void(const Poco::JSON::Object::Ptr&)>& row);
    static bool GetMediaAttribute(OstrelServerHandle* server, const std::string& locale, int32_t mediaID,
                                  const std::string& key, std::string* value);
    static bool MakeMediaMap(OstrelServerHandle* server, MediaIdMap* media);
    // Whether the catalog lists any named medium, from the same one call.
    static bool AnyMedia(OstrelServerHandle* server, bool* any);
    // Sets MEDIA_IN_USE on every entry in use on the server, or whose row
    // status cannot be read.
    static bool CheckUsageByMediaByName(OstrelServerHandle* server, MediaCollection& media);
    // How one medium is used, from its row status (PCAT_getPCRowStatus).
    enum class MediaUse { Free, InTray, InUse, Unknown };
    static MediaUse MediaUsage(OstrelServerHandle* server, int32_t mediaID);
    // One medium of a whole-catalog read: its values in the columns asked for
    // ("" for a value it has not).
    struct MediaRow {
        std::vector<std::string> values;
    };
    typedef std::map<int32_t, MediaRow> MediaRows;
    // Every medium of the catalog in one call, by media id; false when the
    // catalog cannot be read. A row that lacks a column is left out.
    static bool RetrieveMediaRows(OstrelServerHandle* server, const std::string& locale,
                                  const std::vector<std::string>& columns, MediaRows* rows);
    static bool CheckUsageByMediaByName(OstrelServerHandle* server, const MediaCollection& media,
                                        std::map<std::string, bool>* inUse);
    static bool CompareMediaByName(const MediaCollection& update, const MediaCollection& current,
                                   MediaCollection* result);
    // What the name comparison gives each update entry: the current entry it
    // claims (null for none) and whether that one is identical (MEDIA_MATCHED).
    struct MediaClaim {
        const MEDIACOLLECTIONITEM* claimed = nullptr;
        bool identical = false;
    };
    static std::vector<MediaClaim> ClaimMediaByName(const MediaCollection& update, const MediaCollection& current);
    // Equal attributes as the name comparison sees them (names aside).
    static bool SameMediaAttributes(const MEDIACOLLECTIONITEM& a, const MEDIACOLLECTIONITEM& b);
    static bool DeleteMediaByName(OstrelServerHandle* server, const MediaCollection& media,
                                  std::map<std::string, bool>* deleted);

    // ---- Resources and logical printers (sub-sessions opened by the caller) ----
    static OstrelAttrsPtr ConvertAttributes(const OstrelAttributes* list);
    // The list is the program's own: release it only with DeleteAttributes.
    static OstrelAttributes* ConvertAttributes(const OstrelAttrs& attrs);
    static void DeleteAttributes(OstrelAttributes* list);
    static bool RetrieveResources(OstrelSessionHandle* resman, const std::string& type, OstrelAttrsMap* resources);
    static bool RetrieveResources(OstrelSessionHandle* resman, PropertyList* paths);
    static bool RetrieveResourceFile(OstrelSessionHandle* resman, const std::string& type, const std::string& name,
                                     const std::string& fileKey, std::ostream& out);
    static bool ApplyResource(OstrelSessionHandle* resman, const std::string& type, const std::string& name,
                              const OstrelAttrs& attrs);
    static bool ApplyResourceFile(OstrelSessionHandle* resman, const std::string& type, const std::string& name,
                                  const std::string& fileKey, std::istream& in);
    static bool ApplyResources(OstrelSessionHandle* resman, const std::string& type, const OstrelAttrsMap& resources);
    static bool RetrieveLogicalPrinters(OstrelSessionHandle* lp, OstrelAttrsMap* printers);
    // False with isDefault set when the server's printer of that name is the default one (left alone).
    static bool ApplyLogicalPrinter(OstrelSessionHandle* lp, const std::string& name, const OstrelAttrs& attrs,
                                    bool& isDefault);
    static bool ApplyLogicalPrinters(OstrelSessionHandle* lp, const OstrelAttrsMap& printers);
    static bool DeleteLogicalPrinter(OstrelSessionHandle* lp, const std::string& name);
    static bool IsDefalultLogicalPrinter(OstrelSessionHandle* lp, const std::string& name);

    // ---- Attribute tree and attribute JSON ----
    static bool CompareAttributes(const OstrelAttrs& first, const OstrelAttrs& second);
    static Poco::Dynamic::Var ConvertAttributesToDynamicJSONATTRS(const OstrelAttrs& attrs);
    static Poco::Dynamic::Var ConvertAttributesToDynamicJSONATTRSString(const OstrelAttrs& attrs);
    static bool ConvertDynamicJSONATTRStoAttributes(Poco::Dynamic::Var json, OstrelAttrs* out);
    static bool ConvertDynamicJSONATTRSStringtoAttributes(Poco::Dynamic::Var json, OstrelAttrs* out);
    static ::Value ConvertAttributesToJSONATTRS(const OstrelAttrs& attrs);
    static bool ConvertJSONATTRStoAttributes(const ::Value& json, OstrelAttrs* out);
    static Poco::Dynamic::Var ConvertAttributesToCompactDynamicJSON(const OstrelAttrs& attrs);
    static Poco::Dynamic::Var ConvertJSONToDynamicJSON(const std::map<std::string, ::Value>& json);
    static void AddAliasAttributes(const std::string& label, OstrelAttrs* attrs);
    // Leading byte-order mark removed, control bytes other than BS, TAB, LF, FF, CR made blanks.
    static std::string CleanValue(const std::string& value);

    // ---- Manifest tree ----
    static bool AddItemToAttributes(const OstrelAttrsPtr& root, const std::string& path, const std::string& tag,
                                    const std::string& value);
    static bool ConvertDynamicJSONToATTRManifest(const OstrelAttrsPtr& root, const Poco::Dynamic::Var& data,
                                                 std::string prefix);
    static Poco::Dynamic::Var ConvertATTRManifestToManifest(const OstrelAttrs& root);
    // The compact JSON text of that manifest (as POCO's stringifier condenses
    // it), written straight from the tree without building the JSON objects.
    static std::string ConvertATTRManifestToText(const OstrelAttrs& root);
    static bool FlattenManifest(Poco::Dynamic::Var& node);

    // ---- Server files ----
    bool ReadFile(const std::string& path, std::ostream& out);
    bool WriteFile(const std::string& path, std::istream& in);
    static bool ReadFile(OstrelSessionHandle* ft, const std::string& path, std::ostream& out);
    static bool WriteFile(OstrelSessionHandle* ft, const std::string& path, std::istream& in);
    bool DownloadFile(const std::string& path, const std::string& second, const std::string& destination,
                      std::string* jobId);
    bool RebootVelmar();
    bool RestartVelmar();

    // ---- Attribute keys and lookups ----
    static std::string LookupKeyAttributeValue(OstrelServerHandle* server, int32_t scope, const std::string& key,
                                               const std::string& attribute);
    static std::string LookupTranslation(OstrelServerHandle* server, OstrelSessionHandle* locl,
                                         const std::string& key, std::string context);
    static std::string LookupAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name);
    static bool SetAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name,
                                     const std::string& value);
    static bool SetBinaryAttributeDefValue(OstrelServerHandle* server, int32_t scope, const std::string& name,
                                           const std::string& yesno);
    static std::string LookupAttributeValue(OstrelSessionHandle* attr, int32_t scope, const std::string& name);
    static bool LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                 const std::string& key, Poco::JSON::Object* out);
    static bool LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                 const std::string& key, std::map<std::string, ::Value>* out);
    static std::string LookupAttributes(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                                        const std::string& key);
    static bool ReadOstrelKeys(OstrelServerHandle* server, OstrelSessionHandle* attr, int32_t scope,
                               const std::string& key, Poco::JSON::Array* out);
    static bool ReadOstrelKey(const OstrelKey* key, Poco::JSON::Object* out);
    static bool ReadOstrelValue(const OstrelValue* value, Poco::JSON::Object* out);
    static bool ReadOstrelAttr(const OstrelAttributes* list, Poco::JSON::Array* out);
    static std::string DescribeAttributeFlags(OstrelAttributeFlag bits);
    static std::string DescribeAttributeType(OstrelAttributeType type);

    // ---- Server information helpers ----
    static std::string EncryptPCFilename(const std::string& name);
    static std::string StripQuotes(const std::string& text);
    static bool GetProxySettings(OstrelServerHandle* server, int32_t scope, Poco::JSON::Object* out);

    // ---- Character sets: one shared converter per encoding, never null ----
    static Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> LookupUTF8Converter(const std::string& encoding);

    // ---- JSON members ----
    template <typename T>
    static T Extract(const Poco::Dynamic::Var& value);
    template <typename T>
    static bool ParseJSON(const Poco::Dynamic::Var& value, T& out);
    template <typename T>
    static bool GetValue(const Poco::JSON::Object& object, const std::string& key, T& out);
    static bool ToJSON(const Poco::Dynamic::Var& value, std::string& out);

    static Poco::Mutex s_Mutex;

private:
    static const std::vector<std::string>& QueueEndings();
    void setUp(OstrelServerHandle* server);

    OstrelServerHandle* m_server = nullptr;
    bool m_owner = false;
    std::string m_deviceName;
    int32_t m_localisation = 0;
    std::string m_queueName;
    std::string m_queueKind;
    std::string m_encoding;
    std::string m_locale;
    OstrelSessionHandle m_colorHandle{};
    bool m_colorOpen = false;
    std::vector<std::string> m_deviceNames;
};

template <>
std::string OstrelSession::Extract<std::string>(const Poco::Dynamic::Var& value);
template <>
Poco::JSON::Object::Ptr OstrelSession::Extract<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value);
template <>
bool OstrelSession::ParseJSON<Poco::JSON::Object::Ptr>(const Poco::Dynamic::Var& value,
                                                       Poco::JSON::Object::Ptr& out);
template <>
bool OstrelSession::ParseJSON<Poco::JSON::Array::Ptr>(const Poco::Dynamic::Var& value, Poco::JSON::Array::Ptr& out);
template <>
bool OstrelSession::GetValue<std::string>(const Poco::JSON::Object& object, const std::string& key,
                                          std::string& out);

// Job sub-sessions.
class OstrelJob
{
public:
    static bool OpenJobSession(OstrelServerHandle* server, OstrelSessionHandle* handle);
    static bool CloseJobSession(OstrelServerHandle* server, OstrelSessionHandle* handle);

    // ---- Jobs and accounting (OstrelJob.cpp) ----
    // A position in the accounting log; only limit 0 is read.
    struct OstrelJoblogPosition {
        int32_t limit = 0;
        int64_t index = 0;   // log index of the first entry to read
        int64_t counter = 0; // entries the read returned
        std::string id;      // "PrintJobID" of the last entry read
    };
    typedef std::map<std::string, OstrelSession::OstrelAttrsPtr> JobMap;
    typedef std::list<std::pair<std::string, OstrelSession::OstrelAttrsPtr>> AccountingList;
    typedef Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> ConverterPtr;

    // Job texts to UTF-8 for the attributes of the translation table admitted at the level.
    static void TranslateJobAttributes(int32_t level, ConverterPtr converter, OstrelSession::OstrelAttrs* tree);
    static void AddPrintjobID(const std::string& jobId, OstrelSession::OstrelAttrs* tree);
    static ::Value ConvertJoblogPosToJSON(const OstrelJoblogPosition& position);
    static bool ConvertJoblogPosFromJSON(const ::Value& json, OstrelJoblogPosition* position);
    static bool GetJobLogInformation(OstrelSessionHandle* jobm, int32_t count, JobMap* jobs);
    static bool GetJobLogInformationWithAttributes(OstrelSessionHandle* jobm, int32_t level, ConverterPtr converter,
                                                   int32_t count, const OstrelSession::OstrelAttrs& selected,
                                                   JobMap* jobs);
    static bool GetLastJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                                const std::string& id, AccountingList* entries);
    static bool GetJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                            const OstrelJoblogPosition& position, int32_t count,
                                            AccountingList* entries, OstrelJoblogPosition* next);
    // The latest count entries.
    static bool GetJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                            int32_t count, AccountingList* entries, OstrelJoblogPosition* next,
                                            OstrelJoblogPosition* start);
    // Up to count entries before the position.
    static bool GetPrevJobAccountingInformation(OstrelSessionHandle* acct, int32_t level, ConverterPtr converter,
                                                const OstrelJoblogPosition& position, int32_t count,
                                                AccountingList* entries, OstrelJoblogPosition* start);
    static bool DownloadJob(OstrelServerHandle* server, std::istream& in, const std::string& name,
                            const std::string& third, const std::string& destination, std::string* jobId);
    static bool CopyJobStream(std::istream& in, OstrelSessionHandle* dl);
    static bool ProcessHeldJob(OstrelServerHandle* server, const std::string& jobId);
    static bool JobStatus(OstrelServerHandle* server, const std::string& jobId, std::string* status);
    // ---- end of jobs and accounting ----
};

// What is needed to reach one server, and its current session.
class OstrelConnect
{
public:
    OstrelConnect(const std::string& server, const std::string& user, const std::string& third);

    // A usable session (reconnecting when the held one went bad); null when no
    // connection could be made within the time-out (0: the default time-out).
    Poco::SharedPtr<OstrelSession> operator()(unsigned seconds = 0);

    static Poco::SharedPtr<OstrelSession> ConnectToVelmar(const std::string& server, const std::string& user,
                                                          const std::string& third, Poco::Timespan timeout);
    static Poco::SharedPtr<OstrelSession> ConnectToVelmar(const std::string& server, const std::string& user,
                                                          const std::string& third);

    const std::string& Server() const { return m_server; }
    const std::string& User() const { return m_user; }
    uint32_t DefaultTimeout() const { return m_timeout; }
    void SetDefaultTimeout(uint32_t seconds) { m_timeout = seconds; }
    // Pause between two connection attempts within one time budget.
    static Poco::Timespan RetryPause();

    // ---- Idle wait ----
    // The held session as it is, without reconnecting (may be null).
    Poco::SharedPtr<OstrelSession> CurrentSession() const { return m_session; }
    // The held session while it is usable, else one connection attempt
    // without waiting or logging; null while the server cannot be reached.
    Poco::SharedPtr<OstrelSession> Reconnect();
    // ---- end of idle wait ----

private:
    std::string m_server;
    std::string m_user;
    std::string m_third;
    Poco::SharedPtr<OstrelSession> m_session;
    uint32_t m_timeout = 0;
};

} // namespace kvt_common
