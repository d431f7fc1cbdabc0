// The web services of one dispatch run: the local side of AppWebServices and
// the cloud side, i.e. the cloud-interface library, the proxy settings, the
// one cloud interface of the run and a gateway service on every local web
// server that serves "gateway". Destruction releases the gateways, the cloud
// interface and the proxy, terminates the library, then stops the local side.
#pragma once

#include "agent/cloud/AppWebServices.h"
#include "agent/cloud/GatewayService.h"

#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>
#include <vector>

class PkgAppWebServices : public AppWebServices
{
public:
    typedef GatewayService::CloudInterfacePtr CloudInterfacePtr;
    typedef Poco::SharedPtr<QORQuellisExt::IProxy> ProxyPtr;
    typedef std::vector<Poco::SharedPtr<GatewayService>> GatewayList;

    // Never throws for a step that fails: each failure is reported and the
    // object goes on without what failed.
    PkgAppWebServices(Poco::Util::Application& application, StatusEventType& statusEvent,
                      const TxtSubstitution& table, QORQuellisExt::INotificationCenter* centre,
                      Poco::Util::LayeredConfiguration& config);
    ~PkgAppWebServices() override;

    // Null when the library makes none.
    static ProxyPtr CreateProxy(Poco::Util::AbstractConfiguration& config);
    // Null on any failure; never throws.
    static CloudInterfacePtr CreateExtWebServer(QORQuellisExt::INotificationCenter* centre,
                                                const TxtSubstitution& table, ProxyPtr proxy);
    // True when every server was handled; only then are the gateways, the
    // proxy and the cloud interface kept. Never throws.
    bool AttachServerHandlers(const std::string& configJSON, StatusEventType& statusEvent,
                              QORQuellisExt::INotificationCenter* centre, ProxyPtr proxy,
                              const CloudInterfacePtr& cloud,
                              Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                              TxtSubstitution& table, const WebServices::WebServerList& servers);

    const GatewayList& SeeGatewayServices() const { return _gateways; }
    const ProxyPtr& SeeProxy() const { return _proxy; }
    // The run's cloud interface; empty when the set-up did not attach.
    const CloudInterfacePtr& SeeCloudInterface() const { return _cloud; }

private:
    GatewayList _gateways;
    ProxyPtr _proxy;
    CloudInterfacePtr _cloud;
};
