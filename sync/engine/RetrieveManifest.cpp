// The retrieval driver: runs the section table, assembles the manifest and
// writes the sync package with "manifest" as its last entry.
#include "sync/engine/VelmarSync.h"
#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include "platform/tavik/TavikInit.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/Zip/Compress.h>

#include <sstream>
#include <utility>
#include <vector>

namespace {

using kvt_common::OstrelSession;

struct SectionEntry {
    std::string name;
    CVelmarSync::SectionReader reader;
    bool imfl;
    bool inventory;
    bool supported;
    bool enabled = true;
    bool excluded = false;
    Poco::Dynamic::Var data{};
    CVelmarSync::DescriptionMap descriptions{};
    CVelmarSync::ReckoningMap reckoning{};
};

std::vector<SectionEntry> sectionTable(int32_t f)
{
    auto has = [f](int32_t bits) { return (f & bits) == bits; };
    typedef CVelmarSync S;
    return {
        {"velmarinfo", &S::RetrieveVelmarInfo, true, false, true},
        {"patchlog", &S::RetrievePatchLog, true, true, true},
        {"presets", &S::RetrievePresets, false, true, has(0x80)},
        {"presets", &S::RetrievePresetsData, false, false, has(0x80)},
        {"logicalprinters", &S::RetrieveLogicalPrinters, false, true, has(0x10)},
        {"logicalprinters", &S::RetrieveLogicalPrintersData, false, false, has(0x10)},
        {"jobproperties", &S::RetrieveJobDefaults, true, true, false},
        {"colorproperties", &S::RetrieveColorProperties, false, true, has(0x40)},
        {"trayassociations", &S::RetrieveTrayAssociations, false, true, has(0x04)},
        {"mediaassociations", &S::RetrieveMediaAssociations, false, true, has(0x02 | 0x08)},
        {"profilesdesc", &S::RetrieveAllProfilesDesc, false, true, has(0x08)},
        {"profilesdesc", &S::RetrieveAllProfileData, false, false, has(0x08)},
        {"profilesxref", &S::RetrieveAllProfilesXREF, false, false, has(0x08)},
        {"mediacatalogdesc", &S::RetrieveMediaCatalogDesc, true, true, !has(0x02)},
        {"mediacatalogdesc", &S::RetrieveMediaCatalogDesc, false, true, has(0x02)},
        {"mediacatalogdesc", &S::RetrieveMediaCatalogData, false, false, has(0x02)},
        {"mediacatalogxref", &S::RetrieveMediaCatalogXREF, false, false, has(0x02)},
    };
}

// A zip writer on the package, or on a buffer that is dropped.
class PackageWriter
{
public:
    explicit PackageWriter(std::ostream* package) : m_out(package ? package : &m_scratch), m_zip(*m_out, true, false) {}
    Poco::Zip::Compress& zip() { return m_zip; }
    // Returns the manifest's text as written, so that a caller needing it
    // again does not stringify a large manifest twice.
    std::string finish(const Poco::Dynamic::Var& manifest)
    {
        std::ostringstream text;
        if (manifest.isEmpty())
            text << "null";
        else
            Poco::JSON::Stringifier::condense(manifest, text);
        std::string written = text.str();
        std::istringstream entry(written);
        m_zip.addFile(entry, Poco::DateTime(), Poco::Path("manifest", Poco::Path::PATH_UNIX),
                      Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_MAXIMUM);
        m_zip.close();
        m_out->flush();
        return written;
    }

private:
    std::stringstream m_scratch;
    std::ostream* m_out;
    Poco::Zip::Compress m_zip;
};

bool validUTF8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int n = utf8.sequenceLength(p, int(end - p));
        if (n <= 0 || !utf8.isLegal(p, n))
            return false;
        p += n;
    }
    return true;
}

// Server texts of the run's data, descriptions and reckoning as UTF-8.
class ToUTF8
{
public:
    explicit ToUTF8(const CVelmarSync& engine) : m_engine(engine) {}
    std::string operator()(const std::string& text) const { return m_engine.ServerTextToUTF8(text); }
    Poco::Dynamic::Var value(const Poco::Dynamic::Var& v) const
    {
        Poco::JSON::Object::Ptr object = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(v);
        if (object) {
            Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
            for (const auto& member : *object)
                out->set((*this)(member.first), value(member.second));
            return out;
        }
        if (!v.isEmpty() && v.type() == typeid(Poco::JSON::Array::Ptr)) {
            Poco::JSON::Array::Ptr array = v.extract<Poco::JSON::Array::Ptr>();
            if (!array)
                return v;
            Poco::JSON::Array::Ptr out = new Poco::JSON::Array;
            for (const auto& element : *array)
                out->add(value(element));
            return out;
        }
        if (v.isString())
            return (*this)(v.extract<std::string>());
        return v;
    }
    CVelmarSync::TextMap map(const CVelmarSync::TextMap& in) const
    {
        CVelmarSync::TextMap out;
        for (const auto& e : in)
            out.insert({(*this)(e.first), (*this)(e.second)});
        return out;
    }

private:
    const CVelmarSync& m_engine;
};

// The color-defaults sub-session, retried while the color manager is busy.
bool openColorDefaults(const Poco::SharedPtr<OstrelSession>& session, OstrelSessionHandle* handle)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (OstrelSession::OpenCLDFSession(session->ServerHandle(), session->DeviceName(), handle,
                                           static_cast<ostrel_ColorDefaultSettings>(0), nullptr))
            return true;
        Ombrix::Progress().Pause(10000, "waiting for the color manager");
    }
    return false;
}

} // namespace

std::string CVelmarSync::ServerTextToUTF8(const std::string& text) const
{
    if (validUTF8(text) || !m_converter)
        return text;
    Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> converter = m_converter; // converting keeps buffers
    return converter->Convert(text);
}

bool CVelmarSync::RetrieveManifest(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                   Poco::SharedPtr<kvt_common::OstrelSession> session, const SelectionMap& selection,
                                   std::string version, int32_t features, std::ostream* package,
                                   Poco::Dynamic::Var* manifest, std::string* error, std::string* manifestText)
{
    if (!session)
        throw Poco::NullPointerException();
    std::vector<SectionEntry> table = sectionTable(features);
    std::string errorText = "not all items retrieved";
    const bool rootDefault = LookupSetting(selection, "/", true);
    PackageWriter writer(package);
    bool result = true;
    bool run = true;
    OstrelSessionHandle cldf{};
    bool cldfOpen = false;

    if (!iface || !session->ServerHandle()) {
        result = false;
        run = false;
    } else if (package && (features & kICCProfiles)) {
        cldfOpen = openColorDefaults(session, &cldf);
        if (!cldfOpen) {
            errorText = "Color manager could not be opened";
            result = false;
            run = false;
        }
    }

    Poco::Dynamic::Var produced;
    if (run) {
        iface->UpdateDirectiveStatus(directiveId, "Retrieving sync configuration...", "");
        Poco::JSON::Object::Ptr runData = new Poco::JSON::Object;
        for (auto& entry : table) {
            if (!entry.supported || !entry.enabled || !(package || entry.inventory))
                continue;
            const std::string sectionPath = "/" + entry.name;
            const std::string retrieving = Poco::format("retrieving %s...", entry.name);
            iface->UpdateDirectiveStatus(directiveId, retrieving, "");
            Ombrix::Progress().Note(retrieving);
            if (INIT_handleIsValid(session->ServerHandle(), nullptr) != 0)
                StatusMsgUpdate(iface, directiveId, &entry.reckoning, sectionPath, "RetrieveManifest", "failed",
                                "Session expired");
            if (runData->has(entry.name))
                entry.data = runData->get(entry.name);
            const bool ok = (this->*entry.reader)(iface, directiveId, session, sectionPath, selection, writer.zip(),
                                                  &entry.descriptions, &entry.reckoning, &entry.data);
            if (HasResources(entry.data) || LookupSetting(selection, sectionPath, rootDefault)) {
                runData->set(entry.name, entry.data);
                result = result && ok;
            } else {
                entry.excluded = true;
            }
        }

        const ToUTF8 utf8(*this);
        OstrelSession::OstrelAttrsPtr tree = new OstrelSession::OstrelAttrs;
        OstrelSession::ConvertDynamicJSONToATTRManifest(tree, utf8.value(runData), "/");
        for (const auto& entry : table) {
            if (entry.excluded)
                continue;
            for (const auto& d : utf8.map(entry.descriptions))
                OstrelSession::AddItemToAttributes(tree, d.first, "DESC", d.second);
            for (const auto& r : utf8.map(entry.reckoning))
                OstrelSession::AddItemToAttributes(tree, r.first, "RKNG", r.second);
            if (entry.imfl && entry.supported)
                OstrelSession::AddItemToAttributes(tree, "/" + entry.name, "IMFL", "true");
        }
        OstrelSession::AddItemToAttributes(tree, "/", "VRSN", version);
        OstrelSession::AddItemToAttributes(tree, "/", "DESC", package ? "full manifest" : "inventory manifest");
        OstrelSession::AddItemToAttributes(tree, "/", "RKNG",
                                           result ? std::string("success: manifest retrieved")
                                                  : Poco::format("failed: %s", errorText));
        produced = OstrelSession::ConvertATTRManifestToManifest(*tree);
        if (manifest)
            *manifest = produced;
    }
    if (error)
        *error = errorText;

    if (package) {
        std::string written = writer.finish(manifest ? *manifest : produced);
        if (manifestText)
            *manifestText = std::move(written);
    }
    if (cldfOpen)
        OstrelSession::CloseCLDFSession(session->ServerHandle(), &cldf);
    return result;
}

bool CVelmarSync::RetrieveFullConfguration(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                           Poco::SharedPtr<kvt_common::OstrelSession> session,
                                           const SelectionMap& selection, std::string version, int32_t features,
                                           std::ostream& package, std::string* manifestText, std::string* error)
{
    Poco::Dynamic::Var manifest;
    std::string written;
    const bool result = RetrieveManifest(iface, directiveId, session, selection, version, features, &package,
                                         &manifest, error, &written);
    if (manifestText && !manifest.isEmpty())
        *manifestText = std::move(written);
    return result;
}
