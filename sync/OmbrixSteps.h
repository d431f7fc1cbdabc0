// The work steps of one Ombrix run, after the connection and the server
// record: feature mask, printer row, information log, resume, and the
// manifest, retrieval and apply steps.
#pragma once

#include "platform/quellisext/ICloudInterface.h"
#include "platform/tavik/TavikServer.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/Logger.h>
#include <Poco/SharedPtr.h>

#include <cstdint>
#include <map>
#include <string>

namespace kvt_common {
class OstrelConnect;
class OstrelSession;
} // namespace kvt_common

namespace Ombrix {

class Ombrix;

// What main reads once at its start.
struct RunSettings {
    bool allowResume = true;
    std::string importPath;
    std::string exportPath;
    std::string exportManifestPath;
    std::string importManifestPath;
    std::string version;
    std::string replaceMediaCatalog;
    std::string dbPath;
    std::string newRowID;
    std::string server;
    std::map<std::string, std::string> importSelection;
    std::map<std::string, std::string> exportSelection;
};

class RunSteps
{
public:
    RunSteps(Ombrix& app, const RunSettings& settings, QORQuellisExt::ICloudInterface* cloud,
             Poco::SharedPtr<kvt_common::OstrelConnect> connection,
             Poco::SharedPtr<kvt_common::OstrelSession> session,
             OstrelServerInfo* record);

    // 0 after "Finished: exiting program", 64 when the feature mask cannot be
    // worked out.
    int Run();

    // The directive identifier of every run.
    static const char* const kDirective;

private:
    bool Features();
    void PrinterRow();
    void RemoveLeftovers();
    void LogInformation();
    void PutBack();
    void Resume();
    void CurrentManifest();
    void Retrieve();
    bool GivenSelection(CVelmarSync::SelectionMap& selection);
    void Apply();
    void ResultLines(bool ok, const Poco::Dynamic::Var& result, const std::string& resultFile, bool resume);
    bool WriteManifestFile(const std::string& path, const Poco::Dynamic::Var& manifest);
    // The saved session of this run's printer can be read and written.
    bool SavedSessionUsable() const;

    Ombrix& m_app;
    Poco::Logger& m_log;
    const RunSettings& m_settings;
    QORQuellisExt::ICloudInterface* m_cloud;
    Poco::SharedPtr<kvt_common::OstrelConnect> m_connection;
    Poco::SharedPtr<kvt_common::OstrelSession> m_session;
    OstrelServerInfo* m_record;

    int32_t m_features = 0;
    int32_t m_utf8Version = 0;
    std::string m_printerSerial = "Ombrix";
    bool m_hasRow = false;       // the printer's row was found or stored
    Poco::SharedPtr<CVelmarSync> m_engine;
};

} // namespace Ombrix
