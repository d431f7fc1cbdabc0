// Ombrix, the configuration sync program: one run serves one print server.
//
// The class lives in the namespace of the program's other helpers
// (Ombrix::AppLogger, Ombrix::WorkFolder), so its full name is Ombrix::Ombrix.
#pragma once

#include "common/Value.h"
#include "platform/ostrel/OstrelTypes.h"
#include "platform/quellisext/ICloudInterface.h"

#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <map>
#include <string>
#include <vector>

namespace kvt_common {
class OstrelSession;
}

namespace Ombrix {

// Release policy of the shared holder of the reporting interface.
struct ReleaseCloudInterface {
    static void release(QORQuellisExt::ICloudInterface* cloud);
};

// The whole configuration as the JSON text handed to the reporting library.
struct Config {
    // Compact JSON, members in key order, every leaf a string; always true.
    static bool Convert(const Poco::Util::AbstractConfiguration& config, std::string& text);
    // One level below root ("" for the top), recursively.
    static void walk(const Poco::Util::AbstractConfiguration& config, std::map<std::string, Value>& out,
                     const std::string& root);
};

class Ombrix : public Poco::Util::Application
{
public:
    typedef std::map<std::string, std::string> SelectionMap;

    Ombrix();
    ~Ombrix() override;

    // The framework's init; a command line it refuses only sets the
    // help-requested flag.
    void init(int argc, char** argv);

    void handleHelp(const std::string& name, const std::string& value);
    void handleImportSelection(const std::string& name, const std::string& value);
    void handleExportSelection(const std::string& name, const std::string& value);
    // "path:value" into the map (null: a map of its own, dropped); malformed
    // entries are ignored and the first entry for a path wins.
    static void handleSelectionItem(const std::string& name, const std::string& value, SelectionMap* map);
    // "name=value" as a text value of the configuration.
    void defineProperty(const std::string& text);
    // The option table's help texts on standard output.
    void displayHelp();

    bool HelpRequested() const { return m_helpRequested; }
    // Why the command line cannot be taken (empty: it can, or help was asked for).
    const std::string& UsageProblem() const { return m_usageProblem; }
    const SelectionMap& ImportSelection() const { return m_importSelection; }
    const SelectionMap& ExportSelection() const { return m_exportSelection; }

    // A readable dump of the server's identity, features and device names,
    // logged as one message at the logger's own level.
    void DumpVelmarInformation(OstrelServerHandle* handle);
    static std::string EncryptPCFilename(const std::string& name);
    // The given session while its handle is valid, else one new connection
    // attempt; empty on failure. Logs nothing.
    static Poco::SharedPtr<kvt_common::OstrelSession> ConnectToVelmar(
        Poco::SharedPtr<kvt_common::OstrelSession> session, const std::string& server, const std::string& user,
        const std::string& third);

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    bool m_helpRequested = false;
    bool m_helpOption = false;  // the help option itself was given
    std::string m_usageProblem; // the first reason the command line cannot be taken
    bool m_configFailed = false; // a configuration file could not be read
    SelectionMap m_importSelection;
    SelectionMap m_exportSelection;
};

} // namespace Ombrix
