// Applying colour properties: the colour-properties section, one group of
// properties at a time, and the translation of the package's profile
// references into the server's.
#include "sync/engine/VelmarSync.h"

#include "platform/glimmet/GlimmetColor.h"
#include "platform/glimmet/GlimmetDefaults.h"
#include "platform/tavik/TavikMemory.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/Zip/ZipArchive.h>

#include <set>

namespace {

using kvt_common::OstrelSession;

// The groups the section applies, in this order (group key, sub-key).
const char* const kGroups[][2] = {
    {"SYSTEM.ARCH.APP.ICCM.SIMULATION", "ASSOC"},
    {"SYSTEM.ARCH.APP.ICCM.OUTPUT", "ASSOC"},
    {"SYSTEM.SETTINGS", "CURRENT"},
};

const std::string kSeparationCount = "SPOT.MULTICOLORMAP.NSEPARATIONS";

// A text the colour framework hands out, released before the next read.
class FrameworkText
{
public:
    FrameworkText() = default;
    FrameworkText(const FrameworkText&) = delete;
    FrameworkText& operator=(const FrameworkText&) = delete;
    ~FrameworkText() { reset(); }
    char** out()
    {
        reset();
        return &m_text;
    }
    const char* get() const { return m_text; }
    void reset()
    {
        if (m_text)
            ostrel_free(m_text);
        m_text = nullptr;
    }

private:
    char* m_text = nullptr;
};

// The temporary colour handle and the colour-defaults sub-session of one
// UpdateColorProperties call, given back on every way out.
class ColourHandles
{
public:
    explicit ColourHandles(OstrelSession& session) : m_session(session) {}
    ColourHandles(const ColourHandles&) = delete;
    ColourHandles& operator=(const ColourHandles&) = delete;
    ~ColourHandles()
    {
        if (m_cldfOpen)
            OstrelSession::CloseCLDFSession(m_session.ServerHandle(), &m_cldf);
        if (m_color)
            m_session.ReleaseColorICCMHandle(m_color);
    }
    OstrelSessionHandle* acquireColour()
    {
        m_color = m_session.AcquireColorICCMHandle(&m_storage);
        return m_color;
    }
    OstrelSessionHandle* openDefaults()
    {
        m_cldfOpen = OstrelSession::OpenCLDFSession(m_session.ServerHandle(), m_session.DeviceName(), &m_cldf,
                                                    ostrel_cldf_current, nullptr);
        return m_cldfOpen ? &m_cldf : nullptr;
    }

private:
    OstrelSession& m_session;
    OstrelSessionHandle m_storage{};
    OstrelSessionHandle* m_color = nullptr;
    OstrelSessionHandle m_cldf{};
    bool m_cldfOpen = false;
};

// A leading UTF-8 byte-order mark does not make values different, on the
// server's side nor on the package's (measurement texts carry one).
std::string withoutBom(std::string text)
{
    static const std::string bom = "\xEF\xBB\xBF";
    if (text.compare(0, bom.size(), bom) == 0)
        text.erase(0, bom.size());
    return text;
}

bool sameValue(const char* server, const std::string& value)
{
    return withoutBom(server) == withoutBom(value);
}

// Adds the names the server lists under a key to the name set.
void addNames(OstrelSessionHandle* color, const std::string& key, std::set<std::string>& names)
{
    char** list = nullptr;
    int32_t count = 0;
    if (ostrel_COLR_getList(color, key.c_str(), &list, &count, nullptr) == 0 && list) {
        for (int32_t i = 0; i < count; ++i) {
            if (list[i])
                names.insert(list[i]);
        }
    }
    if (list && count)
        freeStringList(list, count);
}

bool textMember(const Poco::JSON::Object::Ptr& object, const std::string& name, std::string& out)
{
    return object && OstrelSession::GetValue<std::string>(*object, name, out);
}

// What the colour defaults say of a value: whether the property offers it,
// and the property's default now (empty when the server does not say).
struct DefaultOffer {
    bool offered = false;
    std::string current;
};

DefaultOffer offeredDefault(OstrelSessionHandle* cldf, const std::string& name, const std::string& wanted)
{
    DefaultOffer offer;
    if (!cldf || ostrel_CLDF_setCurrentKey(cldf, name.c_str(), nullptr) != 0)
        return offer;
    while (!offer.offered) {
        FrameworkText next;
        if (ostrel_CLDF_getNextValue(cldf, next.out(), nullptr) != 0 || !next.get())
            return offer;
        offer.offered = wanted == next.get();
    }
    FrameworkText current;
    if (ostrel_CLDF_getDefaultValue(cldf, name.c_str(), current.out(), nullptr) == 0 && current.get())
        offer.current = current.get();
    return offer;
}

// Defaults name profiles without their "%".
std::string defaultForm(const std::string& value)
{
    return !value.empty() && value[0] == '%' ? value.substr(1) : value;
}

} // namespace

bool CVelmarSync::ApplyColorProperties(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                       Poco::SharedPtr<kvt_common::OstrelSession> session,
                                       std::istream& /*package*/, const std::string& itemPath,
                                       Poco::JSON::Object::Ptr settings, Lookups& lookups,
                                       Poco::JSON::Object::Ptr profileLookup, Poco::JSON::Object::Ptr /*mediaIdMap*/,
                                       Poco::Zip::ZipArchive& /*archive*/, ReckoningMap* reckoning)
{
    if (!iface)
        return false;
    const char* const operation = "ApplyColorProperties";
    profileLookup = lookups["profilelookup"];
    if (!profileLookup) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "failed",
                        "profile lookup table unavailable");
        return false;
    }
    if (!settings) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "failed", "malformed manifest");
        return false;
    }

    bool result = true;
    for (const auto& group : kGroups) {
        const bool applied =
            ApplySelectedColorProperties(iface, directiveId, session, "/colorproperties", settings, profileLookup,
                                         new Poco::JSON::Object, reckoning, group[0], group[1], group[1]);
        // The settings the loop reset to factory now hold the package's values
        // (a package without them leaves the restore to put the old ones back).
        if (applied && std::string(group[0]) == "SYSTEM.SETTINGS" &&
            HasColorProperty(settings, std::string(group[0]) + "." + group[1]))
            ColorSettingsApplied();
        result = applied && result;
    }

    std::string countText;
    if (OstrelSession::GetValue<std::string>(*settings, kSeparationCount, countText) && !countText.empty()) {
        int count = 0;
        if (!Poco::NumberParser::tryParse(countText, count, ',') || count == 0) {
            StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "failed",
                            "spot color separations unavailable");
            result = false;
        } else {
            // From the last separation down to the first.
            for (int n = count; n >= 1; --n) {
                const bool mapped = UpdateTwoColorMapping(iface, directiveId, session, "/colorproperties",
                                                          Poco::format("SEP%d", n), profileLookup, settings,
                                                          reckoning);
                result = mapped && result;
            }
        }
    }

    if (result)
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, operation, "success", "color properties applied");
    return result;
}

bool CVelmarSync::ApplySelectedColorProperties(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                               Poco::SharedPtr<kvt_common::OstrelSession> session,
                                               const std::string& itemPath, Poco::JSON::Object::Ptr source,
                                               Poco::JSON::Object::Ptr profileLookup,
                                               Poco::JSON::Object::Ptr overrides, ReckoningMap* reckoning,
                                               const std::string& groupKey, const std::string& sourceSubKey,
                                               const std::string& targetSubKey)
{
    if (!iface)
        return false;
    const std::string sourcePrefix = groupKey + "." + sourceSubKey;
    const std::string targetPrefix = groupKey + "." + targetSubKey;
    if (!HasColorProperty(source, sourcePrefix))
        return true;
    if (!UpdateColorProperties(iface, directiveId, session, itemPath, groupKey, sourceSubKey, targetPrefix,
                               profileLookup, overrides, source, false, reckoning)) {
        StatusMsgUpdate(iface, directiveId, reckoning, itemPath, "ApplyColorProperties", "failed",
                        "can't update all color properties");
        return false;
    }
    return true;
}

bool CVelmarSync::UpdateColorProperties(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                        Poco::SharedPtr<kvt_common::OstrelSession> session,
                                        const std::string& itemPath, const std::string& groupKey,
                                        const std::string& sourceSubKey, const std::string& targetPrefix,
                                        Poco::JSON::Object::Ptr profileLookup, Poco::JSON::Object::Ptr overrides,
                                        Poco::JSON::Object::Ptr source, bool tolerant, ReckoningMap* reckoning)
{
    if (!session)
        throw Poco::NullPointerException("UpdateColorProperties: no session");
    ReckoningMap own;
    if (!reckoning)
        reckoning = &own;
    auto report = [&](const std::string& path, const char* status, const char* message) {
        StatusMsgUpdate(iface, directiveId, reckoning, path, "UpdateColorProperties", status, message);
    };

    if (!session->ServerHandle())
        return false;
    ColourHandles handles(*session);
    OstrelSessionHandle* color = handles.acquireColour();
    const std::string prefixes[] = {groupKey + "." + sourceSubKey, groupKey + ".TEMPLATE"};
    if (!source) {
        report(itemPath, "failed", "malformed manifest");
        return false;
    }
    if (!color) {
        report(itemPath, "failed", "unable to acquire color session handle");
        return false;
    }
    OstrelSessionHandle* cldf = handles.openDefaults();
    if (!cldf) {
        report(itemPath, "failed", "unable to open color default session");
        return false;
    }

    std::set<std::string> names;
    for (const std::string& prefix : prefixes) {
        std::string key;
        if (!LookupProfileXFERKey(color, profileLookup, prefix, &key)) {
            report(Poco::format("%s/%s", itemPath, prefix), "failed", "Setting uses an invalid profile");
            continue;
        }
        addNames(color, key, names);
    }
    if (names.empty()) {
        report(itemPath, "failed", "unable to retrieve color keys.");
        return false;
    }

    bool result = true;
    FrameworkText current;
    for (const std::string& name : names) {
        const std::string path = Poco::format("%s/%s.%s", itemPath, targetPrefix, name);
        std::string targetKey;
        if (!LookupProfileXFERKey(color, profileLookup, targetPrefix + "." + name, &targetKey)) {
            report(path, "failed", "Setting uses an invalid profile");
            result = false;
            continue;
        }
        std::string value;
        if (!OstrelSession::GetValue<std::string>(*source, groupKey + "." + sourceSubKey + "." + name, value))
            continue;
        std::string replaced;
        if (textMember(overrides, value, replaced)) {
            value = replaced;
        } else if (!LookupProfileXFERID(color, profileLookup, value, &value)) {
            report(path, "failed", "Setting uses an invalid profile");
            result = false;
            continue;
        }
        // A value offered as a default is applied only once it is the default too.
        const std::string wanted = defaultForm(value);
        const DefaultOffer offer = offeredDefault(cldf, name, wanted);
        const bool defaultRight = !offer.offered || offer.current == wanted;
        if (defaultRight && ostrel_COLR_getProperty(color, targetKey.c_str(), current.out(), nullptr) == 0 &&
            current.get() && sameValue(current.get(), value)) {
            report(path, "success", "color property already applied");
            continue;
        }
        const bool defaultSet =
            defaultRight || ostrel_CLDF_setCurrentKey_setDefaultValue(cldf, name.c_str(), wanted.c_str(), nullptr) == 0;
        const int status = ostrel_COLR_setProperty(color, targetKey.c_str(), value.c_str(), nullptr);
        if (status == 0 && defaultSet) {
            report(path, "success", "color property applied");
        } else if (status == 0) {
            report(path, "failed", "unable to set color default value");
            result = false;
        } else if (tolerant && (status == ostrel_color_skipped || status == ostrel_color_unsupported)) {
            report(path, "success", "color property skipped");
        } else {
            report(path, "failed", "unable to set color property");
            result = false;
        }
    }
    current.reset();

    if (result)
        report(itemPath, "success", "color properties applied");
    return result;
}

bool CVelmarSync::LookupProfileXFERID(OstrelSessionHandle* handle, Poco::JSON::Object::Ptr profileLookup,
                                      const std::string& value, std::string* result)
{
    if (!handle)
        return false;
    const bool marked = !value.empty() && value[0] == '%';
    const std::string bare = marked ? value.substr(1) : value;
    if (!profileLookup || !profileLookup->has(bare)) {
        if (result)
            *result = value;
        return true;
    }
    std::string mapped;
    // A table entry that is empty (or no text) names a profile the server lacks.
    if (!OstrelSession::GetValue<std::string>(*profileLookup, bare, mapped) || mapped.empty())
        return false;
    const bool mappedMarked = mapped[0] == '%';
    std::string translated;
    if (marked)
        translated = mappedMarked ? mapped : "%" + mapped;
    else
        translated = mappedMarked ? mapped.substr(1) : mapped;
    if (result)
        *result = translated;
    return true;
}

bool CVelmarSync::LookupProfileXFERKey(OstrelSessionHandle* handle, Poco::JSON::Object::Ptr profileLookup,
                                       const std::string& key, std::string* result)
{
    bool ok = true;
    std::string joined;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!LookupProfileXFERID(handle, profileLookup, segment, &segment))
            ok = false;
        if (joined.empty())
            joined = segment;
        else
            joined += "." + segment;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (ok && result)
        *result = joined;
    return ok;
}

bool CVelmarSync::SelectDefaultValue(OstrelSessionHandle* cldf, const std::string& name, const std::string& value)
{
    const std::string wanted = defaultForm(value);
    if (!cldf || !offeredDefault(cldf, name, wanted).offered)
        return false;
    return ostrel_CLDF_setCurrentKey_setDefaultValue(cldf, name.c_str(), wanted.c_str(), nullptr) == 0;
}

bool CVelmarSync::HasColorProperty(Poco::JSON::Object::Ptr properties, const std::string& prefix)
{
    if (!properties)
        return false;
    for (const auto& member : *properties) {
        if (member.first.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}
