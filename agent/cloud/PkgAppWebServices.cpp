#include "agent/cloud/PkgAppWebServices.h"

#include "agent/cloud/HTTPResponsePlugin.h"
#include "common/ConfigHelpers.h"

#include <Poco/Exception.h>

PkgAppWebServices::PkgAppWebServices(Poco::Util::Application& application,
                                     StatusEventType& statusEvent, const TxtSubstitution& table,
                                     QORQuellisExt::INotificationCenter* centre,
                                     Poco::Util::LayeredConfiguration& config)
    : AppWebServices(application, statusEvent, table, centre, config)
{
    const CmdPackages::StatusUpdater reporter(statusEvent);
    // Held here until the handlers keep them; the cloud interface goes first.
    ProxyPtr proxy;
    CloudInterfacePtr cloud;
    ReportingFailures(reporter, "exception initiating application web services", [&] {
        std::string configJSON;
        Config::Convert(config, configJSON);
        std::string text;
        Initialize_ICloudInterface(configJSON.c_str(), text);
        proxy = CreateProxy(config);
        if (!proxy)
            throw Poco::Exception("unable to create proxy");
        cloud = CreateExtWebServer(centre, _state.table, proxy);
        if (!cloud)
            throw Poco::Exception("unable to create cloud interface");
        if (!AttachServerHandlers(configJSON, statusEvent, centre, proxy, cloud,
                                  _state.authorizationManager, _state.table, _state.servers))
            throw Poco::Exception("unable to create application service handlers");
        return true;
    });
}

PkgAppWebServices::~PkgAppWebServices()
{
    // The last gateway takes the plug-in's second load with it.
    while (!_gateways.empty())
        _gateways.pop_back();
    _cloud.reset();
    _proxy.reset();
    Terminate_ICloudInterface();
}

PkgAppWebServices::ProxyPtr PkgAppWebServices::CreateProxy(Poco::Util::AbstractConfiguration& config)
{
    std::string server;
    std::string port;
    std::string user;
    std::string password;
    int method = QORQuellisExt::IProxy::eAuthBasic;
    if (config.getString("Proxy.Enabled", "False") == "True")
    {
        server = config.getString("Proxy.Server", "");
        port = config.getString("Proxy.Port", "");
        user = config.getString("Proxy.UserName", "");
        password = config.getString("Proxy.Password", "");
        if (config.getString("Proxy.Method", "") == "Digest")
            method = QORQuellisExt::IProxy::eAuthDigest;
    }
    return ProxyPtr(Create_IProxy(server.c_str(), port.c_str(), user.c_str(), password.c_str(), method));
}

PkgAppWebServices::CloudInterfacePtr PkgAppWebServices::CreateExtWebServer(
    QORQuellisExt::INotificationCenter* centre, const TxtSubstitution& table, ProxyPtr proxy)
{
    CloudInterfacePtr cloud;
    try
    {
        const std::string url = ExpandSetting(table, "{clienturl}");
        QORQuellisExt::IQORCloudInterface* made =
            Create_QORCloudInterface(centre, proxy.get(), url.c_str(), 0);
        if (made)
            cloud = CloudInterfacePtr(made);
    }
    catch (...)
    {
        cloud = nullptr;
    }
    return cloud;
}

bool PkgAppWebServices::AttachServerHandlers(const std::string& configJSON,
                                             StatusEventType& statusEvent,
                                             QORQuellisExt::INotificationCenter* centre,
                                             ProxyPtr proxy, const CloudInterfacePtr& cloud,
                                             Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                                             TxtSubstitution& table,
                                             const WebServices::WebServerList& servers)
{
    const CmdPackages::StatusUpdater reporter(statusEvent);
    GatewayList gateways;
    const bool attached = ReportingFailures(reporter, "exception  initiating Agent web services", [&] {
        // A load of its own, shared by the gateways for the rest of the run.
        const GatewayService::PluginHandle plugin =
            AgentReportingInterfaces::HTTPResponsePlugin::LoadHTTPResponsePlugin(
                ExpandSetting(table, "{app-httpresponseplugin}"), configJSON);
        if (!plugin)
            throw Poco::Exception("unable to load HTTP response plugin");
        for (const auto& server : servers)
        {
            if (!server)
                continue;
            if (server->HasService("gateway"))
            {
                Poco::SharedPtr<GatewayService> gateway(
                    new GatewayService(statusEvent, authorization, cloud, plugin, centre));
                gateway->CreateService(table, *server);
                gateways.push_back(gateway);
            }
            else
            {
                reporter.Warning("unsupported service (%s). ", server->SeeService());
            }
        }
        if (!gateways.empty() && (!cloud || !proxy))
            throw Poco::Exception("invalid proxy / cloud interface");
        _gateways = gateways;
        _proxy = proxy;
        _cloud = cloud;
        return true;
    });
    if (!attached)
        reporter.Incomplete("failed to initiate Agent web services");
    return attached;
}
