// The apply driver: records the run in the saved sync session, waits for an
// idle server, reads and prunes the package manifest, runs the section loop
// and builds the summary manifest; and the resume of an apply cut short.
#include "sync/engine/VelmarSync.h"
#include "common/HeldFiles.h"
#include "sync/engine/PackageCheck.h"
#include "sync/engine/PackageEntryReader.h"
#include "sync/SaveSyncState.h"
#include "sync/SyncLog.h"
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"
#include "sync/session/OstrelServerIdle.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <fstream>
#include <memory>

namespace {

using kvt_common::OstrelSession;

const char* const kOperation = "ApplyFullConfguration";

void statusLine(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId, const std::string& text)
{
    iface->UpdateDirectiveStatus(directiveId, text, "");
}

// The stream's first bytes into the log, for a package the zip reader refused.
void dumpPackageStart(std::istream& package, const std::string& name = "")
{
    const std::string text = name.empty() ? "unable to unzip sync package" : "unable to unzip sync package " + name;
    char bytes[512];
    std::streamsize got = 0;
    try {
        package.clear();
        package.seekg(0, std::ios::beg);
        if (!package.fail()) {
            package.read(bytes, sizeof bytes);
            got = package.gcount();
        }
    } catch (...) {
        got = 0;
    }
    if (got > 0)
        Ombrix::AppLogger().dump(text, bytes, static_cast<std::size_t>(got), Poco::Message::PRIO_ERROR);
    else
        Ombrix::AppLogger().error(text);
}

// Waits for the server to be idle; false when it did not become idle.
bool waitForIdle(Poco::SharedPtr<kvt_common::OstrelConnect> connection)
{
    bool idle = false;
    const bool ok = kvt_common::OstrelServerIdle::WaitVelmarIdle(connection, Poco::Timespan(15, 0),
                                                                 Poco::Timespan(120, 0), &idle);
    return ok && idle;
}

// Clears the engine's saved-state pointer on every way out.
struct StateScope {
    VelmarSync::SaveSyncState*& pointer;
    StateScope(VelmarSync::SaveSyncState*& p, VelmarSync::SaveSyncState* state) : pointer(p) { pointer = state; }
    ~StateScope() { pointer = nullptr; }
};

} // namespace

bool CVelmarSync::ApplyFullConfguration(QORQuellisExt::ICloudInterface* iface, std::string directiveId,
                                        Poco::SharedPtr<kvt_common::OstrelConnect> connection, std::string version,
                                        int features, std::istream& package, const SelectionMap& selection,
                                        VelmarSync::SaveSyncState* state, Poco::Dynamic::Var* result)
{
    StateScope scope(m_saveSyncState, state);
    ReckoningMap reckoning;
    auto fail = [&](const std::string& message) {
        StatusMsgUpdate(iface, directiveId, &reckoning, "/", kOperation, "failed", message);
        return false;
    };
    try {
        std::string sectionName;
        if (state) {
            Poco::JSON::Object::Ptr saved = state->Session();
            if (saved) {
                Poco::JSON::Object::Ptr savedReckoning = saved->getObject("reckoning");
                if (savedReckoning)
                    VelmarSync::SaveSyncState::ObjectToSyncMap(savedReckoning, &reckoning);
                sectionName = saved->optValue<std::string>("sectionname", "");
            }
        }
        if (!iface)
            return fail("No Interface Pointer");
        Poco::SharedPtr<kvt_common::OstrelSession> session = connection ? (*connection)(30) : nullptr;
        if (!session)
            return fail("No Session Pointer");
        if (!session->ServerHandle())
            return fail("No Server Handle");
        // A package that cannot be used is refused before the wait, not after
        // it; the directory read here serves the apply unless the file changes.
        velmar_package::CheckedPackage checked;
        const PackageState packageState = CheckPackage(package, &checked);
        if (packageState != kPackageUsable)
            return RefusePackage(iface, directiveId, packageState, package, reckoning);
        if (state && !UpdateSyncSession(directiveId, features, package, selection, *state))
            return fail("can't update saved sync session");
        // A resume inside a section goes on at once: the server was busy with us.
        if (sectionName.empty()) {
            if (!waitForIdle(connection))
                return fail("Velmar is not idle");
            // A server that restarted during the wait is reached through a new session.
            session = (*connection)(30);
            if (!session)
                return fail("No Session Pointer");
        }
        return ApplyPackage(iface, directiveId, session, version, features, package, selection, reckoning, result,
                            &checked);
    } catch (const Poco::IllegalStateException&) {
        fail("unable to unzip sync package");
        dumpPackageStart(package, m_packageName);
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("%s: %s", std::string(kOperation), e.displayText()));
    } catch (const std::exception& e) {
        Ombrix::AppLogger().error(Poco::format("%s: %s", std::string(kOperation), std::string(e.what())));
    } catch (...) {
        Ombrix::AppLogger().error(kOperation);
    }
    return false;
}

bool CVelmarSync::RefusePackage(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                                PackageState state, std::istream& package, ReckoningMap& reckoning)
{
    const std::string name = m_packageName.empty() ? "the sync package" : "the sync package " + m_packageName;
    auto fail = [&](const std::string& message) {
        StatusMsgUpdate(iface, directiveId, &reckoning, "/", kOperation, "failed", message);
    };
    switch (state) {
    case kPackageUnreadable:
        Ombrix::AppLogger().error(name + " cannot be read");
        fail("unable to read sync package");
        break;
    case kPackageNoManifest:
        Ombrix::AppLogger().error(name + " holds no manifest");
        fail("Unable to extract manifest!");
        fail("malformed manifest");
        break;
    default:
        Ombrix::AppLogger().error(name + (state == kPackageCutShort ? " is cut short" : " is no zip archive"));
        fail("unable to unzip sync package");
        dumpPackageStart(package, m_packageName);
        break;
    }
    return false;
}

bool CVelmarSync::ApplyPackage(QORQuellisExt::ICloudInterface* iface, const std::string& directiveId,
                               Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& version,
                               int features, std::istream& package, const SelectionMap& selection,
                               ReckoningMap& reckoning, Poco::Dynamic::Var* result,
                               const velmar_package::CheckedPackage* checked)
{
    auto fail = [&](const std::string& message) {
        StatusMsgUpdate(iface, directiveId, &reckoning, "/", kOperation, "failed", message);
        return false;
    };
    package.clear();
    package.seekg(0, std::ios::end);
    std::streamoff size = package.fail() ? 0 : static_cast<std::streamoff>(package.tellg());
    if (size < 0)
        size = 0;
    statusLine(iface, directiveId, Poco::format("Configuration size: %?i", static_cast<Poco::Int64>(size)));
    package.clear();
    package.seekg(0, std::ios::beg);
    if (package.fail()) {
        Ombrix::AppLogger().error("ApplyFullConfguration: Can't seek to start of file");
        return false;
    }
    statusLine(iface, directiveId, "Extracting manifest...");

    std::unique_ptr<Poco::Zip::ZipArchive> read;
    Poco::Zip::ZipArchive* archive = checked ? checked->Archive(package) : nullptr;
    Poco::Dynamic::Var parsed;
    std::string text;
    try {
        if (!archive) {
            velmar_package::CheckDirectory(package);
            read.reset(new Poco::Zip::ZipArchive(package));
            archive = read.get();
        }
        // Text that is no zip at all reads as an archive without entries.
        if (archive->headerBegin() == archive->headerEnd())
            throw Poco::IllegalStateException("no zip entries");
        auto entry = archive->findHeader("manifest");
        if (entry != archive->headerEnd())
            text = ReadPackageEntry(package, entry->second);
        else
            fail("Unable to extract manifest!");
    } catch (const velmar_package::EntryTooLarge& e) {
        return fail(e.message());
    } catch (const Poco::Exception& e) {
        // The zip reader's refusals (damaged headers, short streams) all end here.
        Ombrix::AppLogger().error(Poco::format("ApplyFullConfguration: %s", e.displayText()));
        fail("unable to unzip sync package");
        dumpPackageStart(package, m_packageName);
        return false;
    }
    if (!text.empty()) {
        try {
            parsed = velmar_package::ParseManifest(text, "manifest");
        } catch (const velmar_package::EntryTooLarge& e) {
            return fail(e.message());
        } catch (const Poco::Exception& e) {
            // Not JSON at all: the same outcome as a manifest of the wrong shape.
            Ombrix::AppLogger().error(Poco::format("ApplyFullConfguration: manifest: %s", e.displayText()));
            parsed.clear();
        }
        std::string().swap(text);
    }
    Poco::JSON::Object::Ptr manifest = PrepareApplyManifest(parsed, selection);
    if (!manifest)
        return fail("malformed manifest");

    const bool applied = ApplySettings(iface, directiveId, session, features, package, manifest, *archive,
                                       &reckoning);
    if (result && !m_summaryWanted) {
        *result = Poco::JSON::Object::Ptr(new Poco::JSON::Object);
    } else if (result) {
        OstrelSession::OstrelAttrsPtr summary(new OstrelSession::OstrelAttrs);
        OstrelSession::ConvertDynamicJSONToATTRManifest(summary, manifest, "/");
        for (const auto& item : reckoning)
            OstrelSession::AddItemToAttributes(summary, item.first, "RKNG", item.second);
        OstrelSession::AddItemToAttributes(summary, "/", "DESC", "summary manifest");
        OstrelSession::AddItemToAttributes(summary, "/", "VRSN", version);
        if (applied)
            OstrelSession::AddItemToAttributes(summary, "/", "RKNG", "success: package applied");
        *result = OstrelSession::ConvertATTRManifestToManifest(*summary);
    }
    return applied;
}

bool CVelmarSync::UpdateSyncSession(const std::string& directiveId, int features, std::istream& package,
                                    const SelectionMap& selection, VelmarSync::SaveSyncState& state)
{
    try {
        Poco::JSON::Object::Ptr update(new Poco::JSON::Object);
        Poco::JSON::Object::Ptr saved = state.Session();
        const std::string syncfile = saved ? saved->optValue<std::string>("syncfile", "") : std::string();
        // A new owner-only file, written through the descriptor that created
        // it and gone again unless the session comes to name it.
        std::unique_ptr<kvt_common::OwnedFile> copy;
        if (syncfile.empty()) {
            copy.reset(new kvt_common::OwnedFile(kvt_common::HeldFolder::Open(Ombrix::WorkFolder()), "package-",
                                                 0600));
            if (!VelmarSync::SaveSyncState::CreateFileCopy(copy->Fd(), package))
                throw Poco::Exception("can't create temporary copy of sync package");
            update->set("syncfile", copy->Path());
        }
        Poco::JSON::Object::Ptr worklist(new Poco::JSON::Object);
        VelmarSync::SaveSyncState::SyncMapToObject(selection, worklist);
        update->set("directiveid", directiveId);
        update->set("features", features);
        update->set("worklist", worklist);
        if (!state.UpdateSyncSession(update))
            throw Poco::Exception("can't update the saved sync session");
        if (copy)
            copy->Keep();
        return true;
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("failed UpdateSyncSession: %s", e.displayText()));
    } catch (...) {
        Ombrix::AppLogger().error("failed UpdateSyncSession");
    }
    return false;
}

bool CVelmarSync::ResumeFullConfguration(QORQuellisExt::ICloudInterface* iface,
                                         Poco::SharedPtr<kvt_common::OstrelConnect> connection, std::string version,
                                         VelmarSync::SaveSyncState* state, Poco::Dynamic::Var* result)
{
    bool applied = false;
    std::string syncfile;
    try {
        if (!state)
            throw Poco::Exception("sync state not save for resume operation");
        Poco::JSON::Object::Ptr saved = state->Session();
        if (!saved)
            throw Poco::Exception("sync state not save for resume operation");
        const std::string directiveId = saved->optValue<std::string>("directiveid", "");
        const int features = saved->optValue<int>("features", 0);
        syncfile = saved->optValue<std::string>("syncfile", "");
        m_object = *saved;
        // Only the program's own copies are read (the saved session is outside input).
        Ombrix::WorkFileReader in(syncfile);
        SetPackageName(syncfile);
        if (!in.is_open())
            Ombrix::AppLogger().error(
                Poco::format("unable to open the saved package copy %s: %s", syncfile, in.Problem()));
        SelectionMap selection;
        Poco::JSON::Object::Ptr worklist = saved->getObject("worklist");
        if (worklist)
            VelmarSync::SaveSyncState::ObjectToSyncMap(worklist, &selection);
        applied = ApplyFullConfguration(iface, directiveId, connection, version, features, in, selection, state,
                                        result);
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().error(Poco::format("Failed ResumeFullConfguration: %s", e.displayText()));
        applied = false;
    } catch (...) {
        Ombrix::AppLogger().error("Failed ResumeFullConfguration");
        applied = false;
    }
    try {
        std::string why;
        if (!syncfile.empty() && !Ombrix::RemoveWorkFolderEntry(syncfile, &why))
            Ombrix::AppLogger().warning(Poco::format("the package copy %s (%s): left alone", syncfile, why));
    } catch (const Poco::Exception& e) {
        Ombrix::AppLogger().warning(Poco::format("unable to delete the package copy %s: %s", syncfile,
                                                 e.displayText()));
    }
    return applied;
}
