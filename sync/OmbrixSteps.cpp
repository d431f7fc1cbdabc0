#include "sync/OmbrixSteps.h"
#include "sync/Ombrix.h"
#include "sync/SaveSyncState.h"
#include "sync/ServerText.h"
#include "sync/VelmarPluginDB.h"

#include "sync/engine/VelmarSync.h"
#include "sync/session/OstrelInformation.h"
#include "sync/session/OstrelSession.h"

#include <Poco/Format.h>
#include <Poco/JSON/Object.h>

#include <sstream>

namespace Ombrix {

const char* const RunSteps::kDirective = "debugging";

RunSteps::RunSteps(Ombrix& app, const RunSettings& settings, QORQuellisExt::ICloudInterface* cloud,
                   kvt_common::OstrelConnect& connection, Poco::SharedPtr<kvt_common::OstrelSession> session,
                   OstrelServerInfo* record)
    : m_log(app.logger()), m_settings(settings), m_cloud(cloud), m_connection(connection), m_session(session),
      m_record(record)
{
}

int RunSteps::Run()
{
    if (!Features()) {
        return Poco::Util::Application::EXIT_USAGE;
    }
    PrinterRow();
    LogInformation();
    // From here on a failed step is reported and the next one runs.
    if (m_settings.allowResume) {
        Resume();
    }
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
    // Hook: the resume of the apply (CVelmarSync::ResumeFullConfguration and
    // writing its result manifest to resultFile) joins with the apply side.
    (void)resultFile;
    m_log.error(Poco::format("resuming a sync operation is not available in this version of Ombrix; the saved "
                             "session is cancelled: %s",
                             m_settings.server));
    m_log.information("Failure: unable to resume and apply the full configuration");
}

// 15.
void RunSteps::CurrentManifest()
{
    m_log.information("Retrieving current manifest");
    // Hook: CVelmarSync::RetrieveManifest and WriteManifest join with the
    // retrieval.
    m_log.error("retrieving the current manifest is not available in this version of Ombrix");
    m_log.information("Failure: unable to retrieve the current manifest");
}

// 16.
void RunSteps::Retrieve()
{
    // Hook: the package stream, the given manifest's selection and
    // CVelmarSync::RetrieveFullConfguration join with the retrieval.
    m_log.error("retrieving a sync package is not available in this version of Ombrix; nothing was written to " +
                m_settings.importPath);
    m_log.information("Failure: unable to retrieve the full configuration");
}

// 17. An unfinished session that was not resumed is cancelled first.
void RunSteps::Apply()
{
    if (SavedSessionUsable() && VelmarSync::SaveSyncState::InProgress(m_printerSerial, m_settings.dbPath)) {
        m_log.information(
            Poco::format("canceling a previous sync operation stopped mid-progress: %s", m_settings.server));
        VelmarSync::VelmarSaveSyncState cancel(m_printerSerial, m_settings.server, m_settings.dbPath);
    }
    // Hook: the new session ("application", "ExportManifestPath"), the apply
    // mask and CVelmarSync::ApplyFullConfguration join with the apply side.
    m_log.error("applying a sync package is not available in this version of Ombrix; " + m_settings.exportPath +
                " was not applied");
    m_log.information("Failure: unable to apply the full configuration");
}

} // namespace Ombrix
