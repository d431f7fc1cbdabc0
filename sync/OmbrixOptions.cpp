// The application object, its command line and the configuration text.
#include "sync/Ombrix.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>

#include <iostream>

namespace Ombrix {

namespace {

struct OptionRow {
    const char* name;
    const char* shortName;
    const char* argument; // null: none
    bool argumentRequired;
    bool repeatable;
    bool bound;
    const char* help;
};

const OptionRow kOptions[] = {
    {"help", "h", nullptr, false, false, false, "display help information on command line arguments"},
    {"LogLevel", "", "value", true, false, true,
     "Specifies logging level (default=trace [none, fatal, critical, error, warning, notice, information, debug, "
     "trace]"},
    {"LogFile", "", "Path", false, false, true, "Specifies logging file (default=none, empty=temp/QuellisApp.log)"},
    {"ImportPath", "", "Path", false, false, true,
     "Specifies a path to a sync file that will be imported from a Velmar (default=none)"},
    {"ImportManifestPath", "", "Path", false, false, true,
     "When used alone, retrieves the manifest and writes it to the given path, otherwise, if used with "
     "\"ImportPath,\" the give path is used to limit the sync file contents. (default = none)"},
    {"ImportSelection", "", "key:value", true, true, false,
     "Adds an import selection setting to the selection list (key:value e.g. /profiles:false)"},
    {"ExportPath", "", "Path", false, false, true,
     "Specifies a path to a sync file to be exported to a Velmar (default=none)"},
    {"ExportManifestPath", "", "Path", false, false, true,
     "May be used with \"ExportPath\" to get the status of each item applied. (default = none)"},
    {"ExportSelection", "", "key:value", true, true, false,
     "Adds an export selection setting to the selection list (key:value e.g. /profiles:false)"},
    {"ReplaceMediaCatalog", "", "Choose true or false", false, false, true,
     "Allows media catalog to be replaced instead of merged. (default=false)"},
    {"AllowResume", "", "Choose true or false", false, false, true,
     "Allows a sync operation to be resumed if needed. (default=true)"},
};

// Tokens of a text split at sep, trimmed, empty ones dropped.
std::vector<std::string> tokens(const std::string& text, const std::string& sep)
{
    Poco::StringTokenizer t(text, sep, Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::vector<std::string>(t.begin(), t.end());
}

} // namespace

void ReleaseCloudInterface::release(QORQuellisExt::ICloudInterface* cloud)
{
    if (cloud) {
        cloud->Release();
    }
}

Ombrix::Ombrix() = default;

Ombrix::~Ombrix()
{
    m_importSelection.clear();
    m_exportSelection.clear();
}

void Ombrix::init(int argc, char** argv)
{
    try {
        Poco::Util::Application::init(argc, argv);
    } catch (const Poco::Exception& e) {
        // Unknown, repeated or incomplete options end the run as a help request.
        m_helpRequested = true;
        m_usageProblem = e.displayText();
    } catch (...) {
        m_helpRequested = true;
        m_usageProblem = "the command line cannot be processed";
    }
}

void Ombrix::initialize(Poco::Util::Application& self)
{
    // A configuration file that cannot be read would otherwise end the
    // process outside every handler; main stops instead, with nothing done.
    try {
        loadConfiguration();
    } catch (const Poco::Exception& e) {
        m_configFailed = true;
        std::cerr << "Ombrix: unable to read the configuration file: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        m_configFailed = true;
        std::cerr << "Ombrix: unable to read the configuration file: " << e.what() << std::endl;
    }
    Poco::Util::Application::initialize(self);
}

void Ombrix::uninitialize()
{
    Poco::Util::Application::uninitialize();
}

void Ombrix::reinitialize(Poco::Util::Application& self)
{
    Poco::Util::Application::reinitialize(self);
}

void Ombrix::defineOptions(Poco::Util::OptionSet& options)
{
    Poco::Util::Application::defineOptions(options);
    for (const OptionRow& row : kOptions) {
        Poco::Util::Option option(row.name, row.shortName, row.help, false);
        if (row.argument) {
            option.argument(row.argument, row.argumentRequired);
        }
        option.repeatable(row.repeatable);
        if (row.bound) {
            option.binding(row.name);
        }
        const std::string name = row.name;
        if (name == "help") {
            option.callback(Poco::Util::OptionCallback<Ombrix>(this, &Ombrix::handleHelp));
        } else if (name == "ImportSelection") {
            option.callback(Poco::Util::OptionCallback<Ombrix>(this, &Ombrix::handleImportSelection));
        } else if (name == "ExportSelection") {
            option.callback(Poco::Util::OptionCallback<Ombrix>(this, &Ombrix::handleExportSelection));
        }
        options.addOption(option);
    }
}

void Ombrix::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::Application::handleOption(name, value);
}

void Ombrix::handleHelp(const std::string&, const std::string&)
{
    m_helpRequested = true;
    m_helpOption = true;
    stopOptionsProcessing();
}

void Ombrix::handleImportSelection(const std::string& name, const std::string& value)
{
    handleSelectionItem(name, value, &m_importSelection);
}

void Ombrix::handleExportSelection(const std::string& name, const std::string& value)
{
    handleSelectionItem(name, value, &m_exportSelection);
}

void Ombrix::handleSelectionItem(const std::string&, const std::string& value, SelectionMap* map)
{
    SelectionMap local;
    SelectionMap& target = map ? *map : local;
    const std::vector<std::string> parts = tokens(value, ":");
    if (parts.size() != 2) {
        return;
    }
    std::string key = "/";
    for (const auto& part : tokens(parts[0], "/")) {
        if (key.back() != '/') {
            key += "/";
        }
        key += part;
    }
    target.emplace(key, parts[1]);
}

void Ombrix::defineProperty(const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        config().setString(text, "");
    } else {
        config().setString(text.substr(0, eq), text.substr(eq + 1));
    }
}

void Ombrix::displayHelp()
{
    Poco::Util::HelpFormatter help(options());
    help.setUnixStyle(true);
    help.setCommand(commandName());
    help.setUsage("ADDRESS OPTIONS");
    help.setHeader("Retrieves the configuration of the print server at ADDRESS into a sync package, or applies "
                   "one to it. At least one of ImportPath, ExportPath and ImportManifestPath is needed.");
    help.format(std::cout);
    std::cout << std::endl;
}

void Config::walk(const Poco::Util::AbstractConfiguration& config, std::map<std::string, Value>& out,
                  const std::string& root)
{
    Poco::Util::AbstractConfiguration::Keys keys;
    config.keys(root, keys);
    for (const auto& key : keys) {
        const std::string full = root.empty() ? key : root + "." + key;
        Poco::Util::AbstractConfiguration::Keys below;
        config.keys(full, below);
        if (below.empty() && config.has(full)) {
            out[key] = Value(Dynamic::Any(config.getString(full)));
            continue;
        }
        std::map<std::string, Value> child;
        walk(config, child, full);
        out[key] = Value(child);
    }
}

bool Config::Convert(const Poco::Util::AbstractConfiguration& config, std::string& text)
{
    std::map<std::string, Value> all;
    walk(config, all, "");
    text = Value(all).to_json();
    return true;
}

} // namespace Ombrix
