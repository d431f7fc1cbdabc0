#include "sync/OmbrixSteps.h"
#include "sync/Ombrix.h"
#include "sync/ProgressLog.h"
#include "sync/SaveSyncState.h"
#include "sync/ServerText.h"
#include "sync/VelmarPluginDB.h"
#include "sync/WorkFileReader.h"
#include "sync/WorkFolder.h"

#include "sync/engine/VelmarSync.h"
#include "sync/session/OstrelInformation.h"
#include "sync/session/OstrelSession.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace Ombrix {

const char* const RunSteps::kDirective = "debugging";

RunSteps::RunSteps(Ombrix& app, const RunSettings& settings, QORQuellisExt::ICloudInterface* cloud,
                   Poco::SharedPtr<kvt_common::OstrelConnect> connection,
                   Poco::SharedPtr<kvt_common::OstrelSession> session,
                   OstrelServerInfo* record)
    : m_app(app), m_log(app.logger()), m_settings(settings), m_cloud(cloud), m_connection(connection), m_session(session),
      m_record(record)
{
}

int RunSteps::Run()
{
    if (!Features()) {
        return Poco::Util::Application::EXIT_USAGE;
    }
    PrinterRow();
    RemoveLeftovers();
    LogInformation();
    // From here on a failed step is reported and the next one runs.
    PutBack();
    if (m_settings.allowResume) {
        Resume();
    }
    m_engine = new CVelmarSync(m_session, m_settings.server, m_utf8Version, m_app.config());
    if (!m_settings.importManifestPath.empty() && m_settings.importPath.empty()) {
        CurrentManifest();
    }
    if (!m_settings.importPath.empty()) {
        Retrieve();
    }
    if (!m_settings.exportPath.empty()) {
        Apply();
    }
    m_log.information("Finished: exiting program");
    return Poco::Util::Application::EXIT_OK;
}

// 10.
bool RunSteps::Features()
{
    m_log.debug("Retrieving feature list");
    if (!CVelmarSync::GetVelmarFeatures(m_session, &m_features, &m_utf8Version)) {
        m_log.information(Poco::format("Unable to retrieve features from Velmar: %s", m_settings.server));
        return false;
    }
    return true;
}

// 11. Only a server that reports a serial number gets a row.
void RunSteps::PrinterRow()
{
    if (!m_record->serialNumber) {
        m_log.debug(Poco::format("Velmar reports no serial number, the printer database is not used: %s",
                                 m_settings.server));
        return;
    }
    auto converter = ServerTextConverter(m_session);
    const std::string printerID =
        Poco::format("%s:%s", ServerText(*converter, m_record->serialNumber), m_settings.server);
    VelmarPluginDB db(m_settings.dbPath, 1);
    if (!db.IsOpen()) {
        m_log.error(Poco::format("Failure: unable to open the printer database %s; going on without resume",
                                 m_settings.dbPath));
        return;
    }
    VelmarPrinterInformation row;
    if (db.LookupByPrinterID(printerID, row)) {
        m_printerSerial = row.serial;
        m_hasRow = true;
        return;
    }
    VelmarPrinterInformation fresh(m_settings.newRowID, m_settings.server, printerID, 0, Poco::Timestamp(0));
    m_printerSerial = m_settings.newRowID;
    m_hasRow = db.Write(fresh, {});
    if (!m_hasRow) {
        m_log.error(Poco::format("Failure: unable to store %s in the printer database %s; going on without resume",
                                 printerID, m_settings.dbPath));
    }
}

// What earlier runs left in the work folder and no saved sync session names
// (a run killed before it recorded a file) is removed. Only when the
// printer database could be read: it says what a resume still needs.
void RunSteps::RemoveLeftovers()
{
    if (!SavedSessionUsable()) {
        return;
    }
    VelmarPluginDB db(m_settings.dbPath, 1);
    std::vector<VelmarPrinterInformation> rows;
    if (!db.IsOpen() || !db.Read(&rows)) {
        return;
    }
    std::string sessions;
    for (const auto& row : rows) {
        sessions += row.syncstate + "\n";
    }
    ::Ombrix::RemoveLeftovers([&](const std::string& name) { return sessions.find(name) != std::string::npos; });
}

// 12. At debug or finer, the server information (UTF-8) as indented JSON.
void RunSteps::LogInformation()
{
    const int level = m_log.getLevel();
    if (level < Poco::Message::PRIO_DEBUG) {
        return;
    }
    Poco::JSON::Object information;
    kvt_common::OstrelInformation::GetVelmarInformation(m_session->ServerHandle(), &information);
    std::ostringstream out;
    information.stringify(out, 2);
    m_log.log(Poco::Message(m_log.name(), out.str(), Poco::Message::Priority(level)));
}

bool RunSteps::SavedSessionUsable() const
{
    return m_hasRow;
}

// What an apply that did not finish removed from the server goes back before
// anything else, whether or not its session is resumed.
void RunSteps::PutBack()
{
    if (!SavedSessionUsable()) {
        return;
    }
    VelmarSync::SaveSyncState state(m_printerSerial, m_settings.server, m_settings.dbPath);
    state.KeepSession();
    if (state.RestoreKinds().empty()) {
        return;
    }
    CVelmarSync engine(m_session, m_settings.server, m_utf8Version, m_app.config());
    engine.PutBackRemoved(m_session, state);
}

// 13. A session in progress is resumed and cleared whatever the outcome.
void RunSteps::Resume()
{
    if (!SavedSessionUsable()) {
        // Without a row nothing can have been saved; the database is left alone.
        m_log.information(Poco::format("a previous sync operation is not in progress: %s", m_settings.server));
        return;
    }
    VelmarSync::VelmarSaveSyncState state(m_printerSerial, m_settings.server, m_settings.dbPath);
    const std::string resultFile = state.Session()->optValue<std::string>("ExportManifestPath", "");
    if (!state.InProgress()) {
        m_log.information(Poco::format("a previous sync operation is not in progress: %s", m_settings.server));
        return;
    }
    // Any run resumes first: say so, so that an inventory run's result lines are not a surprise.
    const std::string package = state.Session()->optValue<std::string>("ExportPath", "");
    const std::string started = state.Session()->optValue<std::string>("started", "");
    m_log.information(Poco::format("Resuming the interrupted apply of %s begun %s (--AllowResume=false leaves it)",
                                   package.empty() ? std::string("a package not named") : package,
                                   started.empty() ? std::string("at a time not recorded") : started));
    CVelmarSync engine(m_session, m_settings.server, m_utf8Version, m_app.config());
    Poco::Dynamic::Var result;
    bool ok = false;
    Progress().Begin("resume");
    try {
        ok = engine.ResumeFullConfguration(m_cloud, m_connection, m_settings.version, &state, &result);
    } catch (const std::exception& e) {
        m_log.error(std::string("resuming the apply failed: ") + e.what());
        ok = false;
    }
    ResultLines(ok, result, resultFile, true);
    // The state's end clears the saved session and deletes what it names.
}

// 15.
void RunSteps::CurrentManifest()
{
    m_log.information("Retrieving current manifest");
    Progress().Begin("inventory");
    Poco::Dynamic::Var manifest;
    std::string error;
    const bool ok = m_engine->RetrieveManifest(m_cloud, kDirective, m_session, CVelmarSync::SelectionMap(),
                                               m_settings.version, m_features, nullptr, &manifest, &error);
    if (!ok) {
        if (manifest.isEmpty()) {
            m_log.information(error.empty() ? std::string("Failure: unable to retrieve the current manifest")
                                            : "Failure: " + error);
            return;
        }
        m_log.information(error.empty() ? std::string("Warning: unable to retrieve all items") : "Warning: " + error);
    }
    const bool written = WriteManifestFile(m_settings.importManifestPath, manifest);
    m_log.information(written ? "Success: current manifest retrieved"
                              : "Failure: unable to write manifest and schema information");
}

// The selection of a given manifest; false after the step's failure line.
bool RunSteps::GivenSelection(CVelmarSync::SelectionMap& selection)
{
    m_log.information("Retrieving requested configuration");
    Poco::Dynamic::Var given;
    try {
        std::ifstream in(m_settings.importManifestPath, std::ios::in | std::ios::binary);
        if (!in.is_open() || !CVelmarSync::ReadManifest(m_cloud, kDirective, in, &given)) {
            m_log.information("Failure: unable to read the given manifest");
            return false;
        }
    } catch (const std::exception& e) {
        // Not a zip archive, or unreadable.
        m_log.error(std::string("reading the given manifest failed: ") + e.what());
        m_log.information("Failure: unable to read the given manifest");
        return false;
    }
    if (!CVelmarSync::Extract<Poco::JSON::Object::Ptr>(given)) {
        m_log.information("Failure: given manifest appears to be malformed.");
        return false;
    }
    try {
        if (!CVelmarSync::RetrieveTags(given, "/", "SLCT", &selection)) {
            m_log.information("Failure: unable to retrieve 'WORK' items.");
            return false;
        }
    } catch (const std::exception&) {
        // A node below the root that is not an object.
        m_log.information("Failure: given manifest appears to be malformed.");
        return false;
    }
    return true;
}

// 16. The package file is opened only after a given manifest was read, so a
// bad manifest never truncates it.
void RunSteps::Retrieve()
{
    CVelmarSync::SelectionMap selection;
    if (!m_settings.importManifestPath.empty() && !GivenSelection(selection)) {
        return;
    }
    for (const auto& entry : m_settings.importSelection) {
        selection.insert({CVelmarSync::NormalisePath(entry.first), entry.second});
    }
    std::ofstream package(m_settings.importPath, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!package.is_open()) {
        m_log.error("unable to open " + m_settings.importPath + " for writing");
        m_log.information("Failure: unable to retrieve the full configuration");
        return;
    }
    std::string manifestText;
    std::string error;
    bool ok = false;
    Progress().Begin("retrieval");
    try {
        ok = m_engine->RetrieveFullConfguration(m_cloud, kDirective, m_session, selection, m_settings.version,
                                                m_features, package, &manifestText, &error);
        package.close();
    } catch (const std::exception& e) {
        m_log.error(std::string("writing the sync package failed: ") + e.what());
        manifestText.clear();
        error.clear();
        ok = false;
    }
    if (package.fail()) {
        // Nothing readable was written.
        m_log.error("unable to write " + m_settings.importPath);
        ok = false;
        manifestText.clear();
    }
    if (ok) {
        m_log.information("Success: full configuration retrieved");
    } else if (!manifestText.empty()) {
        m_log.information(error.empty() ? std::string("Warning: unable to retrieve the full configuration")
                                        : "Warning: " + error);
    } else {
        m_log.information(error.empty() ? std::string("Failure: unable to retrieve the full configuration")
                                        : "Failure: " + error);
    }
}

// 17. An unfinished session that was not resumed is cancelled first.
void RunSteps::Apply()
{
    if (SavedSessionUsable() && VelmarSync::SaveSyncState::InProgress(m_printerSerial, m_settings.dbPath)) {
        m_log.information(
            Poco::format("canceling a previous sync operation stopped mid-progress: %s", m_settings.server));
        VelmarSync::VelmarSaveSyncState cancel(m_printerSerial, m_settings.server, m_settings.dbPath);
        // A patching lock the cancelled session holds must not outlive it: a
        // lock that cannot be given back keeps the session for the next run,
        // and this apply does not start.
        if (!m_engine->ReleaseSavedPatchingLock(cancel.Session())) {
            cancel.KeepSession();
            m_log.error("the previous sync operation holds the server's patching lock and is kept; the package is not applied");
            ResultLines(false, Poco::Dynamic::Var(), m_settings.exportManifestPath, false);
            return;
        }
    }
    // Read through its descriptor, which the package copy is made from.
    ::Ombrix::FileReader package(m_settings.exportPath);
    // Without a row nothing can be saved: the apply runs unrecorded (not resumable).
    std::unique_ptr<VelmarSync::VelmarSaveSyncState> state;
    if (SavedSessionUsable()) {
        state.reset(new VelmarSync::VelmarSaveSyncState(m_printerSerial, m_settings.server, m_settings.dbPath));
        Poco::JSON::Object::Ptr start(new Poco::JSON::Object);
        start->set("application", "Ombrix");
        start->set("ExportManifestPath", m_settings.exportManifestPath);
        // What a later resume names.
        start->set("ExportPath", m_settings.exportPath);
        start->set("started", Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::ISO8601_FORMAT));
        state->UpdateSyncSession(start);
    }
    int32_t mask = m_features;
    if (m_settings.replaceMediaCatalog == "true") {
        mask |= CVelmarSync::kReplaceMediaCatalog;
    } else if (m_settings.replaceMediaCatalog == "all") {
        mask |= CVelmarSync::kReplaceMediaCatalog | CVelmarSync::kReplaceMediaTemplates;
    }
    const CVelmarSync::SelectionMap selection = m_settings.exportSelection;
    Poco::Dynamic::Var result;
    bool ok = false;
    m_engine->SetPackageName(m_settings.exportPath);
    // Without a result file the summary is never read: only whether there is one.
    m_engine->SetSummaryWanted(!m_settings.exportManifestPath.empty());
    Progress().Begin("apply");
    try {
        ok = m_engine->ApplyFullConfguration(m_cloud, kDirective, m_connection, m_settings.version, mask, package,
                                             selection, state.get(), &result);
    } catch (const std::exception& e) {
        m_log.error(std::string("applying the package failed: ") + e.what());
        ok = false;
    }
    ResultLines(ok, result, m_settings.exportManifestPath, false);
}

// The result lines of a resume or an apply; a result manifest goes to the
// result file first when one is named.
void RunSteps::ResultLines(bool ok, const Poco::Dynamic::Var& result, const std::string& resultFile, bool resume)
{
    // The result file is written even without a result manifest (an empty
    // value is written as null), so that the line below tells the real cause.
    if (!resultFile.empty() && !WriteManifestFile(resultFile, result)) {
        m_log.information("Failure: unable to write manifest and reckoning information");
        return;
    }
    if (ok) {
        m_log.information("Success: full configuration applied");
    } else if (!result.isEmpty()) {
        m_log.information(resume ? "Warning: unable to resume and apply all items in the configuration"
                                 : "Warning: unable to apply all items in the configuration");
    } else {
        m_log.information(resume ? "Failure: unable to resume and apply the full configuration"
                                 : "Failure: unable to apply the full configuration");
    }
}

// The manifest as a zip file at path (truncated first); false when it could not be written.
bool RunSteps::WriteManifestFile(const std::string& path, const Poco::Dynamic::Var& manifest)
{
    try {
        std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
        bool written = out.is_open() && CVelmarSync::WriteManifest(m_cloud, kDirective, out, manifest);
        out.close();
        return written && !out.fail();
    } catch (const std::exception& e) {
        m_log.error(std::string("writing the manifest failed: ") + e.what());
        return false;
    }
}

} // namespace Ombrix
