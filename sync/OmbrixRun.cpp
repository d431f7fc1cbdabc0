// The run of Ombrix: settings, logger, reporting library, connection, server
// record, the work steps, and the shut-down on every way out.
#include "sync/Ombrix.h"
#include "sync/OmbrixSteps.h"
#include "sync/SyncLog.h"

#include "common/ApplicationLogger.h"
#include "platform/brimlet/Brimlet.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"
#include "sync/session/OstrelSession.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Format.h>
#include <Poco/LogStream.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>

#include <iostream>
#include <memory>

namespace Ombrix {

namespace {

// Everything a run holds until its shut-down, released in the order the
// shut-down gives.
struct RunHold {
    std::unique_ptr<kvt_common::ApplicationLogger> logSetup;
    bool reporting = false;   // the reporting library was initialised
    bool connector = false;   // the SQLite connector is registered
    Poco::SharedPtr<QORQuellisExt::ICloudInterface, Poco::ReferenceCounter, ReleaseCloudInterface> cloud;
    std::unique_ptr<Poco::LogStream> logStream;
    Poco::SharedPtr<kvt_common::OstrelConnect> connection; // shared with the apply's idle wait
    Poco::SharedPtr<kvt_common::OstrelSession> session;
    OstrelServerHandle* handle = nullptr;
    OstrelServerInfo* record = nullptr;

    // Each part goes even when one before it fails.
    void shutDown()
    {
        step([&] { connection = nullptr; });
        step([&] { cloud = nullptr; });
        step([&] { logStream.reset(); });
        step([&] {
            if (record) {
                SERVER_freeInfo(handle, record, nullptr);
                record = nullptr;
            }
        });
        step([&] {
            if (reporting) {
                reporting = false;
                Terminate_ILocalInterface();
            }
        });
        step([&] {
            if (connector) {
                connector = false;
                Poco::Data::SQLite::Connector::unregisterConnector();
            }
        });
        step([&] { session = nullptr; });
        step([] { ostrel_unload(); });
        step([&] { logSetup.reset(); });
    }
    template <class F>
    static void step(F f)
    {
        try {
            f();
        } catch (...) {
        }
    }
};

} // namespace

int Ombrix::main(const std::vector<std::string>& args)
{
    Poco::Util::AbstractConfiguration& cfg = config();
    if (m_configFailed) {
        return EXIT_USAGE; // already reported
    }

    // 1. Settings. A resume flag that is no boolean stops the run before
    // anything is done.
    RunSettings settings;
    settings.allowResume = true;
    if (cfg.has("AllowResume")) {
        const std::string text = cfg.getString("AllowResume");
        if (!Poco::NumberParser::tryParseBool(text, settings.allowResume)) {
            std::cerr << "Ombrix: the option AllowResume needs a value of true or false (for example "
                         "--AllowResume=false), not \""
                      << text << "\"; nothing was done." << std::endl;
            return EXIT_USAGE;
        }
    }
    settings.importPath = cfg.getString("ImportPath", "");
    settings.exportPath = cfg.getString("ExportPath", "");
    settings.exportManifestPath = cfg.getString("ExportManifestPath", "");
    settings.importManifestPath = cfg.getString("ImportManifestPath", "");
    settings.version = cfg.getString("Version", "KXR");
    settings.replaceMediaCatalog = cfg.getString("ReplaceMediaCatalog", "false");
    const std::string appPath = cfg.getString("application.path", "");
    settings.dbPath = Poco::Path(cfg.getString("DBPath", Poco::Path(appPath).getBaseName() + ".db")).toString();
    std::string logFile = cfg.getString("LogFile", "");
    const std::string logLevel = cfg.getString("LogLevel", "debug");
    settings.newRowID = Poco::UUIDGenerator::defaultGenerator().createOne().toString();
    settings.importSelection = m_importSelection;
    settings.exportSelection = m_exportSelection;

    RunHold hold;
    // 2. Logger.
    try {
        if (logFile.empty()) {
            logFile = kvt_common::ApplicationLogger::DefaultLog(appPath);
        }
        if (cfg.has("LogFile")) {
            hold.logSetup.reset(new kvt_common::ApplicationLogger(logger(), logLevel, logFile, true));
        } else {
            hold.logSetup.reset(new kvt_common::ApplicationLogger(logger(), logLevel));
        }
    } catch (const Poco::Exception& e) {
        std::cerr << "Ombrix: unable to set up logging (LogLevel \"" << logLevel << "\", LogFile \"" << logFile
                  << "\"): " << e.displayText() << std::endl;
        return EXIT_USAGE;
    }

    int code = EXIT_USAGE;
    try {
        // 3. The database connector.
        Poco::Data::SQLite::Connector::registerConnector();
        hold.connector = true;

        // 4. Arguments.
        settings.server = args.empty() ? std::string() : args.front();
        if (settings.server.empty() ||
            (settings.importPath.empty() && settings.exportPath.empty() && settings.importManifestPath.empty())) {
            if (!m_helpRequested) {
                m_usageProblem = settings.server.empty()
                                     ? "no print server address was given"
                                     : "nothing to do: give ImportPath, ExportPath or ImportManifestPath";
            }
            m_helpRequested = true;
        }

        // 5. The reporting library gets the whole configuration.
        cfg.setBool("AppendEOL", true);
        std::string text;
        Config::Convert(cfg, text);
        std::string reason;
        Initialize_ILocalInterface(text.c_str(), reason);
        hold.reporting = true;

        // 6. Help, or nothing to do.
        if (m_helpRequested) {
            if (m_helpOption) {
                displayHelp();
            } else {
                std::cerr << "Ombrix: " << m_usageProblem << "; nothing was done (Ombrix --help lists the options)."
                          << std::endl;
            }
            hold.shutDown();
            return EXIT_USAGE;
        }

        // 7. Reporting interface.
        hold.logStream.reset(new Poco::LogStream(logger(), Poco::Message::PRIO_TRACE));
        hold.cloud = Create_ILocalInterface(0, hold.logStream.get(), "");
        if (!hold.cloud) {
            logger().debug("Unable to create reporting interface!");
            hold.shutDown();
            return EXIT_USAGE;
        }

        // 8. Connection.
        logger().debug(Poco::format("Connecting to Velmar %s", settings.server));
        hold.connection = new kvt_common::OstrelConnect(settings.server, "admin", "Ombrix");
        hold.session = (*hold.connection)(30);
        if (!hold.session) {
            logger().error(Poco::format("Unable to connect to Velmar: %s", settings.server));
            hold.shutDown();
            return EXIT_USAGE;
        }
        hold.handle = hold.session->ServerHandle();

        // 9. Server record.
        logger().debug("Retrieving Velmar server information");
        if (SERVER_getInfo(hold.handle, &hold.record, nullptr) != 0 || !hold.record) {
            hold.record = nullptr;
            logger().error(Poco::format("Unable to retrieve Velmar server information: %s", settings.server));
            hold.shutDown();
            return EXIT_USAGE;
        }

        // 10 to 18.
        RunSteps steps(*this, settings, hold.cloud.get(), hold.connection, hold.session, hold.record);
        code = steps.Run();
    } catch (const Poco::Exception& e) {
        logger().error(Poco::format("Ombrix stopped on an unexpected error: %s", e.displayText()));
        code = EXIT_SOFTWARE;
    } catch (const std::exception& e) {
        logger().error(Poco::format("Ombrix stopped on an unexpected error: %s", std::string(e.what())));
        code = EXIT_SOFTWARE;
    } catch (...) {
        logger().error("Ombrix stopped on an unexpected error");
        code = EXIT_SOFTWARE;
    }
    hold.shutDown();
    return code;
}

} // namespace Ombrix
