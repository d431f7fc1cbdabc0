// The retrieval driver: runs the section table, assembles the manifest and
// writes the sync package with "manifest" as its last entry.
#include "sync/engine/PackageWriter.h"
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

#include <memory>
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

// Server texts of the run's data, descriptions and reckoning as UTF-8. Only
// texts that are not valid UTF-8 are converted, and only the objects and
// arrays holding one are copied: data that is all UTF-8 is taken as it is.
class ToUTF8
{
public:
    explicit ToUTF8(const CVelmarSync& engine) : m_engine(engine) {}
    std::string operator()(const std::string& text) const { return m_engine.ServerTextToUTF8(text); }
    bool convert(const Poco::Dynamic::Var& v, Poco::Dynamic::Var& out) const
    {
        return m_engine.ServerTextsToUTF8(v, out);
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

bool runs(const SectionEntry& entry, bool package)
{
    return entry.supported && entry.enabled && (package || entry.inventory);
}

// Whether no later entry of the section runs: its data is then final.
bool lastOfSection(const std::vector<SectionEntry>& table, std::size_t index, bool package)
{
    for (std::size_t later = index + 1; later < table.size(); ++later)
        if (table[later].name == table[index].name && runs(table[later], package))
            return false;
    return true;
}

// A section's final data becomes "DATA" items of the manifest tree and is
// dropped at once, so that the run holds each section in one form only.
void addSectionData(const ToUTF8& utf8, const OstrelSession::OstrelAttrsPtr& tree, Poco::JSON::Object& runData,
                    std::vector<SectionEntry>& table, const std::string& name)
{
    if (runData.has(name)) {
        Poco::Dynamic::Var data = runData.get(name);
        runData.remove(name);
        for (auto& entry : table)
            if (entry.name == name)
                entry.data.clear();
        Poco::Dynamic::Var converted;
        if (utf8.convert(data, converted))
            data.swap(converted);
        converted.clear();
        Poco::JSON::Object::Ptr section = new Poco::JSON::Object;
        section->set(name, data);
        data.clear();
        OstrelSession::ConvertDynamicJSONToATTRManifest(tree, section, "/");
    }
}

// The readers get a zip writer of their own, as their signature has it; with
// a package, the package writer takes their files in its place.
class ReadersPackage
{
public:
    ReadersPackage(Poco::Zip::Compress*& zip, velmar_package::PackageWriter*& writer, std::ostream* package)
        : m_zip(zip), m_writer(writer), m_readersZip(m_unused, true, false)
    {
        if (package)
            m_packageWriter.reset(new velmar_package::PackageWriter(*package));
        m_zip = &m_readersZip;
        m_writer = m_packageWriter.get();
    }
    ~ReadersPackage()
    {
        m_zip = nullptr;
        m_writer = nullptr;
    }
    ReadersPackage(const ReadersPackage&) = delete;
    ReadersPackage& operator=(const ReadersPackage&) = delete;
    Poco::Zip::Compress& zip() { return m_readersZip; }
    velmar_package::PackageWriter& writer() { return *m_packageWriter; }

private:
    Poco::Zip::Compress*& m_zip;
    velmar_package::PackageWriter*& m_writer;
    std::stringstream m_unused;
    Poco::Zip::Compress m_readersZip;
    std::unique_ptr<velmar_package::PackageWriter> m_packageWriter;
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

bool CVelmarSync::ServerTextsToUTF8(const Poco::Dynamic::Var& v, Poco::Dynamic::Var& out) const
{
    Poco::JSON::Object::Ptr object = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(v);
    if (object) {
        Poco::JSON::Object::Ptr copy;
        for (auto it = object->begin(); it != object->end(); ++it) {
            Poco::Dynamic::Var converted;
            const bool changed = ServerTextsToUTF8(it->second, converted);
            const bool keyValid = validUTF8(it->first);
            if ((changed || !keyValid) && !copy) {
                copy = new Poco::JSON::Object;
                for (auto before = object->begin(); before != it; ++before)
                    copy->set(before->first, before->second);
            }
            if (copy)
                copy->set(keyValid ? it->first : ServerTextToUTF8(it->first), changed ? converted : it->second);
        }
        if (copy)
            out = copy;
        return !copy.isNull();
    }
    if (!v.isEmpty() && v.type() == typeid(Poco::JSON::Array::Ptr)) {
        Poco::JSON::Array::Ptr array = v.extract<Poco::JSON::Array::Ptr>();
        Poco::JSON::Array::Ptr copy;
        for (std::size_t i = 0; array && i < array->size(); ++i) {
            Poco::Dynamic::Var converted;
            const bool changed = ServerTextsToUTF8(array->get(i), converted);
            if (changed && !copy) {
                copy = new Poco::JSON::Array;
                for (std::size_t before = 0; before < i; ++before)
                    copy->add(array->get(before));
            }
            if (copy)
                copy->add(changed ? converted : array->get(i));
        }
        if (copy)
            out = copy;
        return !copy.isNull();
    }
    if (!v.isString() || validUTF8(v.extract<std::string>()))
        return false;
    out = ServerTextToUTF8(v.extract<std::string>());
    return true;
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
    ReadersPackage readersPackage(m_readersZip, m_packageWriter, package);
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

    // The manifest's text, once the run made one.
    std::string text;
    bool produced = false;
    if (run) {
        iface->UpdateDirectiveStatus(directiveId, "Retrieving sync configuration...", "");
        const ToUTF8 utf8(*this);
        OstrelSession::OstrelAttrsPtr tree = new OstrelSession::OstrelAttrs;
        Poco::JSON::Object::Ptr runData = new Poco::JSON::Object;
        for (std::size_t i = 0; i < table.size(); ++i) {
            SectionEntry& entry = table[i];
            if (!runs(entry, package))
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
            const bool ok = (this->*entry.reader)(iface, directiveId, session, sectionPath, selection,
                                                  readersPackage.zip(), &entry.descriptions, &entry.reckoning,
                                                  &entry.data);
            if (HasResources(entry.data) || LookupSetting(selection, sectionPath, rootDefault)) {
                runData->set(entry.name, entry.data);
                result = result && ok;
            } else {
                entry.excluded = true;
            }
            if (lastOfSection(table, i, package))
                addSectionData(utf8, tree, *runData, table, entry.name);
        }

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
        table.clear();
        OstrelSession::AddItemToAttributes(tree, "/", "VRSN", version);
        OstrelSession::AddItemToAttributes(tree, "/", "DESC", package ? "full manifest" : "inventory manifest");
        OstrelSession::AddItemToAttributes(tree, "/", "RKNG",
                                           result ? std::string("success: manifest retrieved")
                                                  : Poco::format("failed: %s", errorText));
        if (manifest)
            *manifest = OstrelSession::ConvertATTRManifestToManifest(*tree);
        // The text comes from the tree, which goes before the text is packed.
        if (package)
            text = OstrelSession::ConvertATTRManifestToText(*tree);
        produced = true;
    }
    if (error)
        *error = errorText;

    if (package) {
        if (!produced) {
            std::ostringstream written;
            if (!manifest || manifest->isEmpty())
                written << "null";
            else
                Poco::JSON::Stringifier::condense(*manifest, written);
            text = written.str();
        }
        readersPackage.writer().addBorrowed("manifest", text);
        readersPackage.writer().close();
        if (manifestText && produced)
            *manifestText = std::move(text);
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
    return RetrieveManifest(iface, directiveId, session, selection, version, features, &package, nullptr, error,
                            manifestText);
}
