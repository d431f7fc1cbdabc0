#include "agent/cloud/AppWebServices.h"

#include "agent/cloud/HTTPResponsePlugin.h"
#include "agent/webservices/SignatureTool.h"
#include "common/ConfigHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/SharedLibrary.h>

#include <memory>

namespace {

// The CA file of a start that fails later must not stay behind.
class PendingFile
{
public:
    explicit PendingFile(const std::string& path) : _path(path) {}
    ~PendingFile()
    {
        if (!_kept)
            WebServices::CertificateHandler::RemoveCAFile(_path);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    void Keep() { _kept = true; }

private:
    std::string _path;
    bool _kept = false;
};

// A setting as a message may show it: inline PEM (a private key, maybe) is not shown.
std::string Shown(const std::string& setting)
{
    return setting.find("-----BEGIN") == std::string::npos ? setting : std::string("<PEM text>");
}

// The table's entry when it expands to a non-empty text.
bool HasValue(const TxtSubstitution& table, const std::string& token)
{
    std::string value;
    return table.ExpandString(token, "def", &value) && !value.empty();
}

std::string ThisHostName()
{
    try
    {
        return Poco::Net::DNS::thisHost().name();
    }
    catch (...)
    {
        return "127.0.0.1";
    }
}

}  // namespace

std::string AppWebServices::ExpandSetting(const TxtSubstitution& table, const std::string& token)
{
    std::string value;
    table.ExpandString(token, "def", &value);
    return value;
}

void AppWebServices::ReportFailure(const CmdPackages::StatusUpdater& reporter, const std::string& context,
                                   const Poco::Exception* exception)
{
    reporter.Failed(context);
    if (exception)
        reporter.Failed("    (%s)", exception->displayText());
}

AppWebServices::AppWebServices(Poco::Util::Application&, StatusEventType& statusEvent,
                               const TxtSubstitution& table, QORQuellisExt::INotificationCenter*,
                               Poco::Util::LayeredConfiguration& config)
{
    WebServices webServices(statusEvent);
    WebServicesCfg record;
    ReadWebServicesConfiguration(config, table, &record);
    StartServices(webServices, statusEvent, record, config, &_state);
}

AppWebServices::~AppWebServices()
{
    StopWebServices(_state);
}

bool AppWebServices::ReadWebServicesConfiguration(const Poco::Util::AbstractConfiguration& config,
                                                  const TxtSubstitution& table,
                                                  WebServicesCfg* record)
{
    const std::string ca = config.getString("CA", "");
    const std::string plugin = "Pellant" + Poco::SharedLibrary::suffix();

    WebServicesCfg read;
    Config::Convert(config, read.configJSON);
    kvt_common::ReadCfgProps("WebServer", "Prop", "prop", config, &read.webServer);
    kvt_common::ReadCfgProps("SelfCert", "Prop", "prop", config, &read.selfCert);
    kvt_common::ReadCfgProps("RootCert", "Prop", "prop", config, &read.rootCert);
    if (read.rootCert.empty())
        read.rootCert = read.selfCert;

    read.table = table;
    const struct
    {
        const char* token;
        const char* key;
        std::string fallback;
    } settings[] = {
        {"{clientcert}", "PrivateCert", ""},
        {"{clientkey}", "PrivateKey", ""},
        {"{clienturl}", "Server", ""},
        {"{clientsslmode}", "SSLVerification", "Strict"},
        {"{app-ca}", "CertificateAuthority", ca},
        {"{app-registration}", "Registration", ""},
        {"{app-passphrase}", "Passphrase", ""},
        {"{app-ciphertype}", "CipherType", "aes256"},
        {"{app-httpresponseplugin}", "HTTPResponsePlugin", plugin},
    };
    for (const auto& setting : settings)
        read.table.UpdateSubstitutionTable(setting.token, config.getString(setting.key, setting.fallback));

    if (!HasValue(read.table, "{hostname}"))
        read.table.UpdateSubstitutionTable("{hostname}", ThisHostName());
    if (!HasValue(read.table, "{cert-hostname}"))
        read.table.UpdateSubstitutionTable("{cert-hostname}", "127.0.0.1");

    if (record)
        *record = read;
    return true;
}

bool AppWebServices::StartServices(WebServices& webServices, StatusEventType& statusEvent,
                                   WebServicesCfg& record, Poco::Util::AbstractConfiguration& config,
                                   WebServicesState* state)
{
    const CmdPackages::StatusUpdater reporter(statusEvent);
    // Everything made here is released on return unless the state keeps it;
    // servers go first, as they are declared last.
    SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
    WebServices::PKIInfo pki(statusEvent);
    std::string caFile;
    AgentReportingInterfaces::HTTPResponsePlugin::PluginHandle plugin;
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler;
    Poco::SharedPtr<CHTTPAuthorizationManger> authorization;
    Poco::AutoPtr<Poco::Net::Context> context;
    Poco::SharedPtr<WebServices::CertificateHandler> certificateHandler;
    std::unique_ptr<PendingFile> pendingCA;
    WebServices::WebServerList servers;
    const bool started = ReportingFailures(reporter, "exception  initiating Agent web services", [&] {
        const TxtSubstitution& table = record.table;
        const std::string pluginPath = ExpandSetting(table, "{app-httpresponseplugin}");
        const std::string passphrase = ExpandSetting(table, "{app-passphrase}");
        const std::string cipher = ExpandSetting(table, "{app-ciphertype}");
        const std::string ca = ExpandSetting(table, "{app-ca}");
        const std::string url = ExpandSetting(table, "{clienturl}");
        const std::string sslMode = ExpandSetting(table, "{clientsslmode}");
        const std::string clientCert = ExpandSetting(table, "{clientcert}");
        const std::string clientKey = ExpandSetting(table, "{clientkey}");

        const Poco::Net::Context::VerificationMode mode = WebServices::ConvertVerificationMode(sslMode);

        plugin = AgentReportingInterfaces::HTTPResponsePlugin::LoadHTTPResponsePlugin(pluginPath,
                                                                                       record.configJSON);
        if (!plugin)
            throw Poco::Exception("unable to load HTTP response plugin");

        passphraseHandler = new WebServices::PassphraseHandler(true, passphrase);

        if (!pki.CreatePKIInfoFromEither(clientCert, clientKey, passphrase, ca, &pki))
            throw Poco::Exception(Poco::format("unable to client PKI informatioin using file paths (%s/%s)",
                                               Shown(clientCert), Shown(clientKey)));

        CHTTPAuthorizationManger::LoginData loginData;
        if (!CHTTPAuthorizationManger::ExtractAuthData(config, &loginData))
            throw Poco::Exception("unable to extract authorization data from configuration");
        authorization = new CHTTPAuthorizationManger(nullptr, url, cipher, loginData);

        if (!webServices.CreateClientContext(pki, ca, mode, &context) || !context)
            throw Poco::Exception("unable to HTTP client context");

        // The local certificates are made from these tokens.
        WebServices::DefineCertificateTokens(record.table);
        // Without a local server nothing needs a certificate, nor the key a
        // missing client key would make for it (an RSA key generation per run).
        if (!record.webServer.empty())
        {
            if (!webServices.CreateCertificateHandler(tool, record.rootCert, pki.privateKey, passphrase,
                                                      record.table, &certificateHandler))
                throw Poco::Exception("unable to create local webserver certificate");

            if (certificateHandler)
            {
                // Under a name nobody can guess, in a folder only the agent can write.
                caFile = certificateHandler->WriteCAFile(config.getString("application.baseName", "Kadrill") + "-ca");
                pendingCA.reset(new PendingFile(caFile));
            }

            if (!webServices.CreateLocalWebServers(record.webServer, record.selfCert, "", pki.privateKey,
                                                   passphrase, caFile, tool, record.table, &servers))
                throw Poco::Exception("unable to locale web servers");
        }

        if (state)
        {
            state->caFilePath = caFile;
            state->passphraseHandler = passphraseHandler;
            state->certificateHandler = certificateHandler;
            state->servers = servers;
            state->authorizationManager = authorization;
            state->table = record.table;
            if (pendingCA)
                pendingCA->Keep();
        }
        Poco::Net::SSLManager::instance().initializeClient(nullptr, nullptr, context);
        return true;
    });
    if (!started)
        reporter.Incomplete("failed to initiate Agent web services");
    return started;
}

void AppWebServices::StopWebServices(WebServicesState& state)
{
    while (!state.servers.empty())
        state.servers.pop_back();
    state.passphraseHandler.reset();
    state.certificateHandler.reset();
    WebServices::CertificateHandler::RemoveCAFile(state.caFilePath);
    state = WebServicesState();
}
