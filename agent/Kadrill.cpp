#include "agent/Kadrill.h"
#include "agent/KadrillHelp.h"

#include "agent/webservices/SignatureTool.h"
#include "agent/webservices/WebServices.h"
#include "common/ApplicationLogger.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>

#include <iostream>
#include <map>
#include <memory>

using Poco::Util::Option;
using Poco::Util::OptionSet;

namespace {

const char* const kActionGroup = "Actions";

struct OptionDef
{
    const char* name;
    const char* shortName;
    const char* argument;   // null: the option takes no argument
    bool argRequired;
    bool bound;             // the value is stored under the option's name
    bool repeatable;
    bool action;
    const char* validator;  // null: any value
    const char* description;
};

const char* const kFormatPattern = "(Raw)|(Hex)|(Base32)|(Base64)";
const char* const kDigestList =
    "Specifies the signing digest method (md4 | md5 | mdc2 | ripemd160 | sha | sha1 | sha224 | *sha256 | sha384 | sha512 | whirlpool";

// In the order of the help listing.
const OptionDef kOptions[] = {
    {"help", "h", nullptr, false, false, false, false, nullptr,
     "display help information on command line arguments"},
    {"VerboseLogFile", "", "Path", false, true, false, false, nullptr,
     "Specifies an optional verbose logging file"},
    {"LogLevel", "", "value", true, true, false, false, nullptr,
     "Specifies logging level (default=trace [none, fatal, critical, error, warning, notice, information, debug, trace]"},
    {"LogFile", "", "Path", false, true, false, false, nullptr,
     "Specifies logging file (default=none, empty=temp/QuellisApp.log)"},
    {"CreateCert", "", nullptr, false, true, false, true, nullptr,
     "Create a certificate. Requires /SelfPath, /SelfPriKey (/Password, /SelfCert optional)."},
    {"CreateKeys", "", nullptr, false, true, false, true, nullptr,
     "Create a pair of RSA keys. Requires /RSAPriKey, /RSAPubKey (/Password optional)."},
    {"GenSig", "", nullptr, false, true, false, true, nullptr,
     "Generate a signature for an input file. Requires /SigPriKey, /SigPath and file (/Password optional)."},
    {"VerSig", "", nullptr, false, true, false, true, nullptr,
     "Verify a signature for an input file. Requires /SigPubKey, /SigPath  and file."},
    {"GenHash", "", nullptr, false, true, false, true, nullptr,
     "Generate a cryptographic hash for the input file. Requires /HashPath and file."},
    {"Dispatch", "", nullptr, false, true, false, true, nullptr,
     "Dispatch a directive. Requires /SigPubKey and /DirectivePath (/SelfPriKey /SelfCert optional)"},
    {"WebServers", "", nullptr, false, true, false, true, nullptr,
     "Create local Web Servers. Uses 'WebServer' properties"},
    {"Passphrase", "", "security password", true, true, false, false, nullptr,
     "Common password used for RSA keys"},
    {"CA", "", "path", true, true, false, false, nullptr,
     "If used, provides a path to the CA file or directory"},
    {"CipherType", "", "OpenSSL Cipher Type (openssl enc /?)", true, true, false, false, nullptr,
     "The default cipher type to use for encryption / decryption (default aes256)"},
    {"DeployDir", "", "path", true, true, false, false, nullptr,
     "The location of the deployment folder (default is application directory)"},
    {"Heartbeat", "", "interval in seconds", true, true, false, false, nullptr,
     "The periodic heartbeat interval required to keep command processor alive (default 30 seconds)"},
    {"CmdStdout", "", "processing selection", true, true, false, false, nullptr,
     "Response processing method for the stdout channel (Off | Text | *Directive)"},
    {"CmdStderr", "", "processing selection", true, true, false, false, nullptr,
     "Response processing method for the stderr channel (Off | Text | *Directive)"},
    {"CommandThreads", "", "value", true, true, false, false, nullptr,
     "The maximum number of threads to be used for command processing (default=20)"},
    {"RSAPriKey", "", "path", true, true, false, false, nullptr,
     "If used, the path of the RSA private key file"},
    {"RSAPubKey", "", "path", true, true, false, false, nullptr,
     "If used, the path of the RSA public key file"},
    {"RSAKeyLength", "", "option", true, true, false, false, "(512)|(1024)|(2048)|(4096)",
     "Length to use when creating an RSA key set (512 | 1024 | *2048 | 4096)"},
    {"RSAExponent", "", "option", true, true, false, false, "(Small)|(Large)",
     "Length to use when creating an RSA key set (Small | *Large)"},
    {"SelfPath", "", "file path", true, true, false, false, nullptr,
     "The path to write the self-signed certificate file (can be \"stdout\")"},
    {"SelfCert", "", "certificate property", true, true, false, false, nullptr,
     "Set the properties to be used when creating a self-signed ceretificate (Eg. /SelfCert=expiration:01/01/2017"},
    {"SelfKey", "", "path", true, true, false, false, nullptr,
     "The path to the RSA private key file"},
    {"SigPriKey", "", "path", true, true, false, false, nullptr,
     "The RSA key used to sign messages"},
    {"SigPubKey", "", "path", true, true, false, false, nullptr,
     "The RSA key used to verify signatures"},
    {"SigDigest", "", "OpenSSL digest method", true, true, false, false, nullptr,
     kDigestList},
    {"SigPath", "", "file path", true, true, false, false, nullptr,
     "The path to the signature file (can be \"stdin\")"},
    {"SigFormat", "", "option", true, true, false, false, kFormatPattern,
     "Format of the signature file (Raw | *Hex | Base32 | Base64)"},
    {"SigTemplate", "", "file path", true, true, false, false, nullptr,
     "A text template or file path to be used when emitting the result (default={signature})"},
    {"HashDigest", "", "OpenSSL digest method", true, true, false, false, nullptr,
     "Specifies the signing digest method (md4 | md5 | mdc2 | ripemd160 | sha | sha1 | sha224 | *sha256 | sha384 | sha512 | whirlpool)"},
    {"HashPath", "", "file path", true, true, false, false, nullptr,
     "The path to the hash file (can be \"stdin\")"},
    {"HashFormat", "", "option", true, true, false, false, kFormatPattern,
     "Format of the signature file (Raw | *Hex | Base32 | Base64)"},
    {"Macro", "", "substitution macro", true, false, true, false, nullptr,
     "Add a substitution macro. Eg. /Macro={sig1}:{signature}"},
    {"WebServer", "", "web server property", true, false, true, false, nullptr,
     "Set webserver properties where valid properties are: port, protocol, service, maxqueues, maxthreads and backlog. Eg. /WebServer=port:1234"},
    {"Registration", "r", "JSON registration data", true, true, false, false, nullptr,
     "a JSON registration packet used to identify a device. (Eg. /r={\"EMail\":\"\",\"Host\":\"dev1.example.com\",\"ID\":\"a2a2a57d\",\"Model\":\"xyz\",\"Name\":\"dev1\",\"SerialNo\":\"1234567\"}"},
    {"Server", "", "URI", true, true, false, false, nullptr,
     "Specifies the external Tramont web server"},
    {"SSLVerification", "", "mode", true, true, false, false, "(None)|(Relaxed)|(Strict)",
     "Verification mode for SSL context (None | Relaxed | Strict)"},
    {"PrivateCert", "", "path", true, true, false, false, nullptr,
     "If used, the path to a client certificate"},
    {"PrivateKey", "", "path", true, true, false, false, nullptr,
     "If used, the path to a client RSA key"},
    {"ActivateObject", "", "encrypted data", true, true, false, false, nullptr,
     "Encrypted Agent activation information"},
};

const char* const kHelpHeader = "An Qor Tramont Agent Package Utility";

// A run of blanks inside an explanation makes the formatter carry the rest
// onto the next line.
const char* const kHelpFooter =
    "WebServer Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        port:           A decimal value indicating the desired port                                                            (Eg. port:11213)\n"
    "        protocol:       The hhtp protocol to use                                                            (Eg. protocol:https)\n"
    "        securesocket:   Set to \"True\" for secure connections,                                                            otherwise \"False\"\n"
    "        maxqueues:      A decimal value of the maximum queued requests                                                            (Eg. maxqueues:10)\n"
    "        maxthreads:     A decimal value of the maximum threads                                                            (Eg. maxthreads:10)\n"
    "        backlog:        A decimal value of the maximum connection backlog                                                            (Eg. backlog:10)\n"
    "        binding:        The IP address or host name of the underling interface                                                            to which the port should be bound, if any\n"
    "        service:        An agent-defined service (currently only gateway)\n"
    "        ssl-cert:       The embedded certificate of this web server\n"
    "        ssl-key:        The embedded private key of this web server\n"
    "        ssl-passphrase: The passphrase of the embedded private key\n"
    "        ssl-mode:       The SSL verification mode (None, Relaxed, or Strict)\n"
    "    Configuration File Entry:\n"
    "        <WebServer>\n"
    "            <Prop>property:value</Prop>\n"
    "        </WebServer>\n"
    "Multiple webservers may be configured. The definition of the current webserver ends once a setting is reused. It is recommended to begin each webserver using the \"port\" property.\n"
    "\n"
    "Socket Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        port:           A decimal value indicating the desired port                                                            (Eg. port:11214)\n"
    "        securesocket:   Set to \"True\" for secure connections,                                                            otherwise \"False\"\n"
    "        binding:        The IP address or host name of the underling interface                                                            to which the port should be bound, if any\n"
    "        service:        An agent-defined service (currently only agentportal)\n"
    "        ssl-cert:       The embedded certificate of this socket\n"
    "        ssl-key:        The embedded private key of this socket\n"
    "        ssl-passphrase: The passphrase of the embedded private key\n"
    "        ssl-mode:       The SSL verification mode (None, Relaxed, or Strict)\n"
    "    Configuration File Entry:\n"
    "        <Socket>\n"
    "            <Prop>property:value</Prop>\n"
    "        </Socket>\n"
    "Multiple sockets may be configured. The definition of the current socket ends once a setting is reused. It is recommended to begin each webserver using the \"port\" property.\n"
    "\n"
    "SelfCert Setting Format: property:value\n"
    "    The current properties available are:\n"
    "        subject:        The subject of the certificate                                                            (Eg. subject:CN=127.0.0.1)\n"
    "        issuer:         The issuer of the certificate                                                            (Eg. issuer:CN=127.0.0.1)\n"
    "        exts:           The X509 extensions of the certificate                                                            (Eg. exts:basicConstraints=critical,CA:FALSE)\n"
    "        startdate:      The start date to use when creating a self-signed                                                            certificate (Eg. startdate:01/01/2016)\n"
    "        expiration:     The expiration to use when creating a self-signed                                                            certificate (Eg. expiration:01/01/2017)\n"
    "        serial:         The decimal serial number to use when creating a                                                            self-signed certificate (Eg. serial:1234)\n"
    "    Configuration File Entry:\n"
    "        <SelfCert>\n"
    "            <Prop>property:value</Prop>\n"
    "        </SelfCert>\n"
    "While multiple sets of self-signed certificate properties may be configured, only the first set is currently used. This is mainly due to avoid confusion as it seems an unnecessary benefit at this time.\n"
    "\n"
    "Notes:\"\n"
    "    /GenSig:   input and output may be \"stdin\" and \"stdout\" (as a filter)\n"
    "    /GenHash:  input and output may be \"stdin\" and \"stdout\" (as a filter)\n"
    "    /VerSig:   the input file name may be \"stdin\"\n"
    "    /Dispatch: the input file name may be \"stdin\"\n"
    "\n"
    "RSA keys and certificates must always use valid file paths. If desired a\n"
    "single passphrase can be used for encrypted private key.  The SSL support\n"
    "does not have a means of managing multiple passphrases.";

// Settings whose default is not the empty text.
const std::map<std::string, std::string> kSettingDefaults = {
    {"SSLVerification", "Strict"}, {"RSAKeyLength", "2048"}, {"RSAExponent", "Large"},
    {"SigDigest", "sha256"}, {"SigFormat", "Hex"}, {"SigTemplate", "{signature}"},
    {"HashDigest", "sha256"}, {"HashFormat", "Hex"}, {"CipherType", "aes256"},
    {"Heartbeat", "60"}, {"CmdStdin", "Text"}, {"CmdStdout", "Directive"},
    {"CmdStderr", "Directive"}, {"CommandThreads", "20"}};

std::string Setting(const Poco::Util::AbstractConfiguration& cfg, const std::string& key)
{
    const auto it = kSettingDefaults.find(key);
    return cfg.getString(key, it == kSettingDefaults.end() ? std::string() : it->second);
}

// Settings read once at the start of a run.
struct Settings
{
    explicit Settings(const Poco::Util::AbstractConfiguration& cfg):
        privateCert(Setting(cfg, "PrivateCert")),
        privateKey(Setting(cfg, "PrivateKey")),
        sslVerification(Setting(cfg, "SSLVerification")),
        rsaPriKey(Setting(cfg, "RSAPriKey")),
        rsaPubKey(Setting(cfg, "RSAPubKey")),
        rsaKeyLength(Setting(cfg, "RSAKeyLength")),
        rsaExponent(Setting(cfg, "RSAExponent")),
        sigPriKey(Setting(cfg, "SigPriKey")),
        sigPubKey(Setting(cfg, "SigPubKey")),
        sigPath(Setting(cfg, "SigPath")),
        sigDigest(Setting(cfg, "SigDigest")),
        sigFormat(Setting(cfg, "SigFormat")),
        sigTemplate(Setting(cfg, "SigTemplate")),
        selfPath(Setting(cfg, "SelfPath")),
        selfKey(Setting(cfg, "SelfKey")),
        hashPath(Setting(cfg, "HashPath")),
        hashDigest(Setting(cfg, "HashDigest")),
        hashFormat(Setting(cfg, "HashFormat")),
        ca(Setting(cfg, "CA")),
        passphrase(Setting(cfg, "Passphrase")),
        cipherType(Setting(cfg, "CipherType")),
        appPath(Setting(cfg, "application.path"))
    {
    }

    const std::string privateCert, privateKey, sslVerification;
    const std::string rsaPriKey, rsaPubKey, rsaKeyLength, rsaExponent;
    const std::string sigPriKey, sigPubKey, sigPath, sigDigest, sigFormat, sigTemplate;
    const std::string selfPath, selfKey;
    const std::string hashPath, hashDigest, hashFormat;
    const std::string ca, passphrase, cipherType;
    const std::string appPath;
};

// The main macro table of a run.
void FillMainTable(const Poco::Util::AbstractConfiguration& cfg, const std::string& programDir,
                   TxtSubstitution& table)
{
    static const char* const placeholders[] = {
        "{hostname}", "{cert-hostname}", "{cert-serialno}", "{inspath}", "{logpath}",
        "{registration}", "{gateway-url}", "{gateway-privatekey}", "{gateway-certificate}",
        "{gateway-passphrase}", "{jsondirective}", "{directiveid}", "{client-id}",
        "{client-secret}", "{heartbeat}", "{workorder}", "{device-hostname}",
        "{device-settings}", "{device-devtype}"};
    for (const char* token : placeholders)
        table.UpdateSubstitutionTable(token, "", "pub");

    struct TokenSetting
    {
        const char* token;
        const char* key;  // null: an empty entry of the empty type
    };
    static const TokenSetting tokens[] = {
        {"{inspath}", "DeployDir"}, {"{heartbeat}", "Heartbeat"}, {"{cmdstdin}", "CmdStdin"},
        {"{cmdstdout}", "CmdStdout"}, {"{cmdstderr}", "CmdStderr"}, {"{cmdthreads}", "CommandThreads"},
        {"{sigprikey}", "SigPriKey"}, {"{sigpubkey}", "SigPubKey"}, {"{sigpath}", "SigPath"},
        {"{sigdigest}", "SigDigest"}, {"{sigformat}", "SigFormat"}, {"{sigtemplate}", "SigTemplate"},
        {"{signature}", nullptr}, {"{clientcert}", "PrivateCert"}, {"{clientkey}", "PrivateKey"},
        {"{clienturl}", "Server"}, {"{clientsslmode}", "SSLVerification"}, {"{app-ca}", "CA"},
        {"{app-registration}", "Registration"}, {"{app-passphrase}", "Passphrase"},
        {"{app-ciphertype}", "CipherType"}};
    for (const TokenSetting& t : tokens)
    {
        if (!t.key)
            table.UpdateSubstitutionTable(t.token, "", "");
        else if (std::string(t.key) == "DeployDir")
            table.UpdateSubstitutionTable(t.token, cfg.getString(t.key, programDir));
        else
            table.UpdateSubstitutionTable(t.token, Setting(cfg, t.key));
    }
}

// The cryptographic library is cleaned up on every path out of a run.
struct CryptoScope
{
    CryptoScope() { SignatureTool::Initialize(); }
    ~CryptoScope() { SignatureTool::Uninitialize(); }
};

typedef Poco::Delegate<Kadrill, CmdPackages::StatusUpdate, true> KadrillStatusDelegate;

// Keeps the status handler subscribed while the actions run.
class StatusSubscription
{
public:
    explicit StatusSubscription(Kadrill& app): m_app(app)
    {
        m_app.statusEvent += KadrillStatusDelegate(&m_app, &Kadrill::StatusHandler);
    }
    ~StatusSubscription()
    {
        m_app.statusEvent -= KadrillStatusDelegate(&m_app, &Kadrill::StatusHandler);
    }
    StatusSubscription(const StatusSubscription&) = delete;
    StatusSubscription& operator=(const StatusSubscription&) = delete;

private:
    Kadrill& m_app;
};

} // namespace

Kadrill::Kadrill():
    helpRequested(false),
    configFailed(false)
{
}

Kadrill::~Kadrill()
{
}

void Kadrill::init(int argc, char** argv)
{
    try
    {
        Poco::Util::Application::init(argc, argv);
    }
    catch (const Poco::Exception& exc)
    {
        // The reason first, where it is seen, then what is accepted.
        helpRequested = true;
        std::cout << "Kadrill: " << KadrillHelp::OptionErrorReason(exc) << "\n";
        displayHelp();
    }
    catch (...)
    {
        helpRequested = true;
        displayHelp();
    }
}

void Kadrill::initialize(Poco::Util::Application& self)
{
    try
    {
        loadConfiguration(0);
    }
    catch (Poco::Exception& exc)
    {
        configFailed = true;
        std::cerr << "Kadrill: unable to read the configuration file: " << exc.displayText() << std::endl;
    }
    catch (std::exception& exc)
    {
        configFailed = true;
        std::cerr << "Kadrill: unable to read the configuration file: " << exc.what() << std::endl;
    }
    Poco::Util::Application::initialize(self);
}

void Kadrill::uninitialize()
{
    Poco::Util::Application::uninitialize();
}

void Kadrill::reinitialize(Poco::Util::Application& self)
{
    Poco::Util::Application::reinitialize(self);
}

void Kadrill::defineOptions(OptionSet& options)
{
    Poco::Util::Application::defineOptions(options);
    for (const OptionDef& def : kOptions)
    {
        Option option(def.name, def.shortName, def.description, false);
        if (def.argument)
            option.argument(def.argument, def.argRequired);
        if (def.bound)
            option.binding(def.name);
        option.repeatable(def.repeatable);
        if (def.action)
            option.group(kActionGroup);
        if (def.validator)
            option.validator(new KadrillHelp::AcceptedValues(def.validator));
        if (std::string(def.name) == "help")
            option.callback(Poco::Util::OptionCallback<Kadrill>(this, &Kadrill::handleHelp));
        options.addOption(option);
    }
}

void Kadrill::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::Application::handleOption(name, value);
    PropertySetList* list = nullptr;
    if (name == "Macro")
        list = &macroProps;
    else if (name == "WebServer")
        list = &webServerProps;
    else if (name == "SelfCert")
        list = &selfCertProps;
    if (list)
    {
        WebServices quiet;
        quiet.ReadCfgServerProps(value, list);
    }
}

void Kadrill::handleHelp(const std::string&, const std::string&)
{
    helpRequested = true;
    displayHelp();
    stopOptionsProcessing();
}

void Kadrill::displayHelp()
{
    KadrillHelp::Formatter formatter(options());
    formatter.setCommand(commandName());
    formatter.setUsage("[OPTIONS]");
    formatter.setHeader(kHelpHeader);
    formatter.setFooter(kHelpFooter);
    formatter.Write(std::cout);
    std::cout.flush();
}

void Kadrill::StatusHandler(const void*, CmdPackages::StatusUpdate& update)
{
    Poco::Message::Priority priority = Poco::Message::PRIO_DEBUG;
    switch (update.category)
    {
    case CmdPackages::StatusUpdate::eStatCat::warning:
        priority = Poco::Message::PRIO_WARNING;
        break;
    case CmdPackages::StatusUpdate::eStatCat::failed:
        priority = Poco::Message::PRIO_ERROR;
        break;
    case CmdPackages::StatusUpdate::eStatCat::information:
        priority = Poco::Message::PRIO_INFORMATION;
        break;
    default:
        break;
    }
    Poco::Logger& log = logger();
    if (log.is(priority))
        log.log(Poco::Message(log.name(), update.FormattedMsg(), priority));
}

void Kadrill::Status(const CmdPackages::StatusUpdate& update) const
{
    CmdPackages::StatusUpdate copy(update);
    const_cast<StatusEventType&>(statusEvent).notify(nullptr, copy);
}

bool Kadrill::ReadLine(std::istream& in, std::string* out)
{
    try
    {
        if (out && in.good())
            std::getline(in, *out, in.widen('\n'));
    }
    catch (...)
    {
        // the stream state tells the caller what happened
    }
    return !in.bad();
}

Poco::Logger& Kadrill::verboselogger() const
{
    return Poco::Logger::get("Application.verboselogger");
}

int Kadrill::main(const std::vector<std::string>& args)
{
    const Poco::Util::AbstractConfiguration& cfg = config();
    const std::string logFile = cfg.getString("LogFile", "");
    const std::string verboseLogFile = cfg.getString("VerboseLogFile", "");
    const std::string logLevel = cfg.getString("LogLevel", "debug");

    std::unique_ptr<kvt_common::ApplicationLogger> primary;
    std::unique_ptr<kvt_common::ApplicationLogger> verbose;
    std::string opening;  // the log file being set up, named in the message
    try
    {
        Poco::Logger::parseLevel(logLevel);
        if (cfg.has("LogFile"))
        {
            const std::string path = logFile.empty()
                ? kvt_common::ApplicationLogger::DefaultLog(cfg.getString("application.path", ""))
                : logFile;
            opening = path;
            primary.reset(new kvt_common::ApplicationLogger(logger(), logLevel, path, true));
        }
        else
        {
            primary.reset(new kvt_common::ApplicationLogger(logger(), logLevel));
        }
        opening = verboseLogFile;
        if (!verboseLogFile.empty())
            verbose.reset(new kvt_common::ApplicationLogger(verboselogger(), logLevel, verboseLogFile, false));
    }
    catch (Poco::Exception& exc)
    {
        // No action runs without its log.
        std::cerr << "Kadrill: unable to set up logging: "
                  << (opening.empty() ? exc.displayText()
                                      : "cannot open or write the log file " + opening + " (" + exc.displayText() + ")")
                  << std::endl;
        verbose.reset();
        primary.reset();
        return EXIT_USAGE;
    }

    KadrillMain(args);

    verbose.reset();
    primary.reset();
    return EXIT_USAGE;
}

int Kadrill::KadrillMain(const std::vector<std::string>& args)
{
    TxtSubstitution mainTable;
    const Poco::Util::AbstractConfiguration& cfg = config();
    const Settings s(cfg);
    CryptoScope crypto;

    const std::string programDir = s.appPath.empty()
        ? std::string()
        : Poco::Path(s.appPath).setFileName("").toString();
    FillMainTable(cfg, programDir, mainTable);

    const bool createKeys = cfg.has("CreateKeys");
    const bool createCert = cfg.has("CreateCert");
    const bool dispatch = cfg.has("Dispatch");
    const bool genSig = cfg.has("GenSig");
    const bool verSig = cfg.has("VerSig");
    const bool genHash = cfg.has("GenHash");
    const bool webServers = cfg.has("WebServers");

    // The error was shown at start-up; a half-read configuration runs nothing.
    if (configFailed)
        return EXIT_USAGE;

    const bool noArg = args.empty();
    std::vector<std::string> messages;
    if (createKeys && (s.rsaPriKey.empty() || s.rsaPubKey.empty()))
        messages.push_back("CreateKeys: Need paths for the RSA private and public keys.");
    if (createCert && (s.selfPath.empty() || s.selfKey.empty()))
        messages.push_back("CreateCert: Need paths for the certificate and private key.");
    if (dispatch && (s.sigPubKey.empty() || noArg))
        messages.push_back("Dispatch: Need the public signature key and a directive file to initiate processing.");
    if (genSig && (s.sigPriKey.empty() || s.sigPath.empty() || noArg))
        messages.push_back("GenSig: Need the private signature key, signature path, and file to generate signature.");
    if (verSig && (s.sigPubKey.empty() || s.sigPath.empty() || noArg))
        messages.push_back("VerSig: Need the public signature key, signature path, and file to verify signature.");
    if (genHash && (s.hashPath.empty() || noArg))
        messages.push_back("GenHash: Need a hash path, and file to generate hash.");

    if (!messages.empty())
    {
        // The reasons first, where they are seen, then what is accepted.
        for (const std::string& message : messages)
            std::cout << message << "\n";
        displayHelp();
        helpRequested = true;
        return EXIT_USAGE;
    }
    if (helpRequested)
        return EXIT_USAGE;

    TxtSubstitution optionTable;
    WebServices webServices(statusEvent);
    StatusSubscription subscription(*this);

    webServices.ReadCfgServerProps("Macros", "Prop", cfg, &macroProps);
    webServices.ReadCfgServerProps("SelfCert", "Prop", cfg, &selfCertProps);
    webServices.ReadCfgServerProps("WebServer", "Prop", cfg, &webServerProps);

    for (const PropertySet& set : macroProps)
        for (const auto& entry : set)
            optionTable.UpdateSubstitutionTable(entry.first, entry.second, "pub");

    const PropertySet certificateProps = selfCertProps.empty() ? PropertySet() : selfCertProps.front();
    const std::string firstArg = noArg ? std::string() : args.front();

    if (createKeys)
        CreateRSAKeys(s.rsaKeyLength, s.rsaExponent, s.rsaPriKey, s.rsaPubKey, s.passphrase);
    if (createCert)
        CreateSelfCertificate(s.selfPath, s.selfKey, s.passphrase, certificateProps);
    if (dispatch)
        DispatchDirectives(firstArg, mainTable);
    if (genSig)
        GenerateSignature(mainTable, optionTable, args, s.sigPath, s.sigPriKey, s.passphrase,
                          s.sigDigest, s.sigFormat, s.sigTemplate);
    if (verSig)
        VerifySignature(firstArg, s.sigPath, s.sigPubKey, s.sigDigest, s.sigFormat);
    if (genHash)
        GenerateHash(firstArg, s.hashPath, s.hashDigest, s.hashFormat);
    if (webServers)
        CreateWebServers(s.passphrase, s.ca, s.sslVerification, s.privateCert, s.privateKey,
                         s.cipherType, webServerProps, selfCertProps);
    return EXIT_USAGE;
}
