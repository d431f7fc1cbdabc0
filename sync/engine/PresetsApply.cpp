// Applying presets and logical printers: each package item replaces the
// server's item of its name, one at a time, without ever losing it.
#include "sync/engine/PackageEntryReader.h"
#include "sync/engine/PresetsPutBack.h"
#include "sync/engine/ReaderSupport.h"
#include "sync/SyncLog.h"

#include "platform/quorl/QuorlResman.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
#include <sstream>
#include <vector>

using kvt_common::OstrelSession;

namespace {

const char* const kPreflightRoot = "/not-scsi0";

// One package item on its way to the server.
struct Item {
    std::string name;
    std::string path;
    OstrelSession::OstrelAttrs tree;
    OstrelSession::OstrelAttrsPtr current; // the server's item of that name, when it has one
    bool hasFile = false;                  // the package carries a file for it
    std::string file;                      // that file's bytes
};

// What differs between the two sections.
class SectionKind
{
public:
    SectionKind(CVelmarSync& engine, const velmar_reader::Reporter& report, const char* kind, const char* noun,
                const char* applied, const char* notApplied)
        : report(report), applied(applied), notApplied(notApplied), m_engine(engine), m_kind(kind), m_noun(noun)
    {
    }
    virtual ~SectionKind() = default;
    // The section's sub-session, and the server's items read through it.
    virtual bool Open(OstrelServerHandle* server) = 0;
    virtual bool ReadCurrent(OstrelSession::OstrelAttrsMap* current) = 0;
    virtual void Close(OstrelServerHandle* server) = 0;
    // False (reported) when the item must not reach the server at all.
    virtual bool Admit(Item&) { return true; }
    // The server holds the item's file with the package's bytes.
    virtual bool FileEquals(const Item& item) = 0;
    // Replaces the server's item; reports its result.
    virtual bool Apply(const Item& item) = 0;

    const velmar_reader::Reporter& report;
    const char* const applied;
    const char* const notApplied;

protected:
    // The server's item is kept in the saved session before it is removed;
    // false (reported) when it could not be, and then it must stay.
    bool keep(const Item& item, const Poco::Dynamic::Var& kept)
    {
        if (!item.current || m_engine.KeepForRestore(m_kind, item.name, kept))
            return true;
        report(item.path, "failed", std::string("can't keep the server's ") + m_noun + " to put back, not replaced");
        return false;
    }
    // The server holds the item's replacement (or never lost the item).
    void done(const Item& item) { m_engine.DropRestore(m_kind, item.name); }
    // After a refused replacement: the server's old item back at once, or
    // left kept for the next run, which puts it back first.
    template <class PutBack>
    void putBack(const Item& item, PutBack&& back)
    {
        if (!item.current)
            return;
        if (back()) {
            done(item);
            return;
        }
        Ombrix::AppLogger().error(Poco::format(
            "%s \"%s\" was removed and could not be put back; the next run puts it back", std::string(m_noun),
            item.name));
    }

private:
    CVelmarSync& m_engine;
    const char* const m_kind;
    const char* const m_noun;
};

// The bytes of the item's package file; false when the package has none or it cannot be read.
// Past the package entry limits: velmar_package::EntryTooLarge.
bool readEntry(std::istream& package, Poco::Zip::ZipArchive& archive, const std::string& itemPath,
               std::string* bytes)
{
    std::string name;
    if (!CVelmarSync::PackageEntryName(itemPath, &name))
        return false;
    const auto header = archive.findHeader(name);
    if (header == archive.headerEnd())
        return false;
    bool whole = false;
    *bytes = velmar_package::ReadEntry(package, header->second, &whole);
    return whole;
}

// Steps shared by both sections: checks, conversion, the "already applied"
// test, then the section's own replacement; the items in byte order of their names.
bool applyItems(SectionKind& kind, Poco::JSON::Object::Ptr settings, const std::string& itemPath, bool open,
                bool read, const OstrelSession::OstrelAttrsMap& current, std::istream& package,
                Poco::Zip::ZipArchive& archive)
{
    bool result = open && read;
    std::vector<std::string> names;
    settings->getNames(names);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Item item;
        item.name = name;
        item.path = CVelmarSync::ChildPath(itemPath, name);
        try {
            if (!open) {
                kind.report(item.path, "failed", "session error");
                result = false;
                continue;
            }
            if (!read) {
                kind.report(item.path, "failed", "can't read current settings");
                result = false;
                continue;
            }
            // A name that a server could take as a path never reaches it.
            if (!CVelmarSync::PlainItemName(name)) {
                kind.report(item.path, "failed", "name with a path separator or \"..\" refused");
                result = false;
                continue;
            }
            // An empty tree is no item: it never replaces the server's one.
            if (!OstrelSession::ConvertDynamicJSONATTRSStringtoAttributes(settings->get(name), &item.tree) ||
                item.tree.empty()) {
                kind.report(item.path, "failed", "unable to convert attributes");
                result = false;
                continue;
            }
            if (!kind.Admit(item)) {
                result = false;
                continue;
            }
            const auto found = current.find(name);
            if (found != current.end())
                item.current = found->second;
            item.hasFile = readEntry(package, archive, item.path, &item.file);
            // Equal attributes and an equal file (or none in the package): nothing to change.
            if (item.current && OstrelSession::CompareAttributes(*item.current, item.tree) &&
                (!item.hasFile || kind.FileEquals(item))) {
                kind.report(item.path, "success", "already applied");
                continue;
            }
            if (!kind.Apply(item))
                result = false;
        } catch (const velmar_package::EntryTooLarge& e) {
            // Refused before anything of the item reaches the server.
            kind.report(item.path, "failed", e.message());
            result = false;
        } catch (const std::exception&) {
            // A damaged package entry: the item fails, the section goes on.
            kind.report(item.path, "failed", "unable to read the item from the package");
            result = false;
        }
    }
    return result;
}

class Presets : public SectionKind
{
public:
    Presets(CVelmarSync& engine, const velmar_reader::Reporter& report)
        : SectionKind(engine, report, "preset", "preset", "presets applied", "some presets not applied")
    {
    }

    bool Open(OstrelServerHandle* server) override { return OstrelSession::OpenRESMANSession(server, m_resman); }
    bool ReadCurrent(OstrelSession::OstrelAttrsMap* current) override
    {
        return OstrelSession::RetrieveResources(m_resman, "preset", current);
    }
    void Close(OstrelServerHandle* server) override { OstrelSession::CloseRESMANSession(server, m_resman); }

    bool FileEquals(const Item& item) override
    {
        std::ostringstream held;
        return OstrelSession::RetrieveResourceFile(m_resman, "preset", item.name, "template file", held) &&
               held.str() == item.file;
    }

    bool Apply(const Item& item) override
    {
        // The server's preset with its files, kept until its replacement is in place.
        item_putback::Files oldFiles;
        Poco::Dynamic::Var kept;
        if (item.current) {
            if (!item_putback::ReadPresetFiles(m_resman, item.name, *item.current, &oldFiles)) {
                report(item.path, "failed", "can't read the server's preset files, not replaced");
                return false;
            }
            kept = item_putback::Kept(*item.current, oldFiles);
        }
        if (!keep(item, kept))
            return false;
        if (!OstrelSession::ApplyResource(m_resman, "preset", item.name, item.tree)) {
            putBack(item, [&] { return item_putback::PresetBack(m_resman, item.name, kept); });
            report(item.path, "failed", "can't apply preset");
            return false;
        }
        if (item.hasFile) {
            std::istringstream in(item.file);
            if (!OstrelSession::ApplyResourceFile(m_resman, "preset", item.name, "template file", in)) {
                // Not the new preset without its template: the server's preset as it was before.
                RESMAN_deleteResource(m_resman, "preset", item.name.c_str(), nullptr);
                putBack(item, [&] { return item_putback::PresetBack(m_resman, item.name, kept); });
                report(item.path, "failed", "can't apply preset");
                return false;
            }
        }
        done(item);
        report(item.path, "success", "preset applied");
        return true;
    }

private:
    OstrelSessionHandle m_handle{};
    OstrelSessionHandle* const m_resman = &m_handle;
};

class LogicalPrinters : public SectionKind
{
public:
    LogicalPrinters(CVelmarSync& engine, const velmar_reader::Reporter& report, OstrelSession& session)
        : SectionKind(engine, report, "printer", "logical printer", "logical printers applied",
                      "some logical printers not applied"),
          m_session(session)
    {
    }

    bool Open(OstrelServerHandle* server) override { return OstrelSession::OpenLPSession(server, m_lp); }
    bool ReadCurrent(OstrelSession::OstrelAttrsMap* current) override
    {
        return OstrelSession::RetrieveLogicalPrinters(m_lp, current);
    }
    void Close(OstrelServerHandle* server) override { OstrelSession::CloseLPSession(server, m_lp); }

    bool Admit(Item& item) override
    {
        const auto rules = item.tree.find("preflight rules id");
        m_filePath.clear();
        if (rules == item.tree.end() || rules->second.value.empty())
            return true;
        if (CVelmarSync::PreflightFilePath(rules->second.value, &m_filePath))
            return true;
        report(item.path, "failed", "preflight rules id is not a file below " + std::string(kPreflightRoot));
        return false;
    }

    bool FileEquals(const Item& item) override
    {
        std::ostringstream held;
        return !m_filePath.empty() && m_session.ReadFile(m_filePath, held) && held.str() == item.file;
    }

    bool Apply(const Item& item) override
    {
        const Poco::Dynamic::Var kept = item.current ? item_putback::Kept(*item.current) : Poco::Dynamic::Var();
        if (!keep(item, kept))
            return false;
        bool isDefault = false;
        if (!OstrelSession::ApplyLogicalPrinter(m_lp, item.name, item.tree, isDefault)) {
            if (isDefault) {
                done(item);
                report(item.path, "success", "skipped this logical printer");
                return true;
            }
            putBack(item, [&] { return item_putback::PrinterBack(m_lp, item.name, kept); });
            report(item.path, "failed", "can't apply logical printer");
            return false;
        }
        done(item);
        if (!m_filePath.empty()) {
            if (!item.hasFile) {
                report(item.path, "failed", "unable to retrieve preset file");
                return false;
            }
            // Writing replaces the file: keep the old bytes to put back should the write fail.
            std::ostringstream old;
            const bool hadFile = m_session.ReadFile(m_filePath, old);
            std::istringstream in(item.file);
            if (!m_session.WriteFile(m_filePath, in)) {
                if (hadFile) {
                    std::istringstream back(old.str());
                    m_session.WriteFile(m_filePath, back);
                }
                report(item.path, "failed", "unable to restore preset file");
                return false;
            }
        }
        report(item.path, "success", "logical printer applied");
        return true;
    }

private:
    OstrelSessionHandle m_handle{};
    OstrelSessionHandle* const m_lp = &m_handle;
    OstrelSession& m_session;
    std::string m_filePath; // of the item in hand
};

// One handler call: sub-session, current state, the items, the section report.
bool applySection(SectionKind& kind, OstrelServerHandle* server, const std::string& itemPath,
                  Poco::JSON::Object::Ptr settings, std::istream& package, Poco::Zip::ZipArchive& archive)
{
    bool result = false;
    bool open = false;
    if (server && !settings) {
        kind.report(itemPath, "failed", "malformed manifest");
    } else if (server) {
        open = kind.Open(server);
        OstrelSession::OstrelAttrsMap current;
        const bool read = open && kind.ReadCurrent(&current);
        result = applyItems(kind, settings, itemPath, open, read, current, package, archive);
    }
    if (result)
        kind.report(itemPath, "success", kind.applied);
    else
        kind.report(itemPath, "failed", kind.notApplied);
    if (open)
        kind.Close(server);
    return result;
}

} // namespace

bool CVelmarSync::PreflightFilePath(const std::string& rulesId, std::string* path)
{
    if (path)
        path->clear();
    // "/a/b.xml": one leading "/", then plain names only, so the file stays below the root.
    if (rulesId.size() < 2 || rulesId[0] != '/' || rulesId[1] == '/')
        return false;
    for (const unsigned char c : rulesId)
        if (c < 0x20 || c == 0x7f || c == '\\')
            return false;
    if (!PackageEntryName(rulesId, nullptr))
        return false;
    if (path)
        *path = kPreflightRoot + rulesId;
    return true;
}

bool CVelmarSync::PlainItemName(const std::string& name)
{
    return name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool CVelmarSync::ApplyPresets(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                               Poco::SharedPtr<kvt_common::OstrelSession> session, std::istream& package,
                               const std::string& itemPath, Poco::JSON::Object::Ptr settings, Lookups& /*lookups*/,
                               Poco::JSON::Object::Ptr /*profileLookup*/, Poco::JSON::Object::Ptr /*mediaIdMap*/,
                               Poco::Zip::ZipArchive& archive, ReckoningMap* reckoning)
{
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "ApplyPresets");
    Presets kind(*this, report);
    return applySection(kind, session ? session->ServerHandle() : nullptr, itemPath, settings, package, archive);
}

bool CVelmarSync::ApplyLogicalPrinters(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                       Poco::SharedPtr<kvt_common::OstrelSession> session, std::istream& package,
                                       const std::string& itemPath, Poco::JSON::Object::Ptr settings,
                                       Lookups& /*lookups*/, Poco::JSON::Object::Ptr /*profileLookup*/,
                                       Poco::JSON::Object::Ptr /*mediaIdMap*/, Poco::Zip::ZipArchive& archive,
                                       ReckoningMap* reckoning)
{
    const velmar_reader::Reporter report(iface, directiveId, reckoning, "ApplyLogicalPrinters");
    if (!session) {
        report(itemPath, "failed", "some logical printers not applied");
        return false;
    }
    LogicalPrinters kind(*this, report, *session);
    return applySection(kind, session->ServerHandle(), itemPath, settings, package, archive);
}
