// The gateway: relays the requests that local callers send to a "gateway"
// web server, once they present the run's encrypted client credentials in the
// header fields "client_id" and "client_secret", to the cloud service through
// a clone of the run's cloud interface, and copies the answer back.
#pragma once

#include "agent/cloud/HTTPAuthorizationManager.h"
#include "agent/cloud/HTTPResponsePlugin.h"
#include "agent/webservices/WebServices.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"
#include "platform/quellisext/QuellisExt.h"

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/NotificationCenter.h>
#include <Poco/SharedPtr.h>

#include <functional>
#include <string>

class GatewayService : public CmdPackages::StatusUpdater
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;
    typedef Poco::SharedPtr<QORQuellisExt::IQORCloudInterface, Poco::ReferenceCounter,
                            QORQuellisExt::IQORCloudInterface::ReleaseExtWebServer>
        CloudInterfacePtr;
    typedef AgentReportingInterfaces::HTTPResponsePlugin::PluginHandle PluginHandle;
    typedef WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification RequestNotification;

    // Answers the requests of one gateway server, several at once: each
    // request runs on the server thread that read it.
    class GatewayHTTPRequestHandler
    {
    public:
        GatewayHTTPRequestHandler(GatewayService& service, CloudInterfacePtr cloud,
                                  Poco::SharedPtr<CHTTPAuthorizationManger> authorization);
        virtual ~GatewayHTTPRequestHandler();

        // Takes over the reference the observer hands over.
        void HandleNotification(RequestNotification* notification);
        void HandleUpgradeRequst(Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response);
        void HandleHTTPRequest(Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response);

    private:
        // Takes the credential fields out of the request and checks them:
        // false with a warning for a wrong client identifier, an exception
        // for a wrong secret; either way the status becomes 401.
        bool Authorize(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPResponse::HTTPStatus& status);
        // Runs the body (which may raise the status from 400); a failure is
        // reported, and the caller gets the status with an empty body when
        // nothing was sent yet.
        void Serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                   const std::function<void(Poco::Net::HTTPResponse::HTTPStatus&)>& body);

        // Keeps the accepted websocket and hands back the one it replaces
        // (dropping that closes its connection).
        Poco::SharedPtr<Poco::Net::WebSocket> KeepWebsocket(Poco::SharedPtr<Poco::Net::WebSocket> websocket);

        GatewayService& _service;
        CloudInterfacePtr _cloud;
        Poco::SharedPtr<CHTTPAuthorizationManger> _authorization;
        Poco::FastMutex _websocketLock;
        Poco::SharedPtr<Poco::Net::WebSocket> _websocket;
    };

    // The holder must outlive CreateService, the only reader of it.
    GatewayService(StatusEventType& statusEvent,
                   Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                   const CloudInterfacePtr& cloud, PluginHandle plugin,
                   QORQuellisExt::INotificationCenter* centre);
    // Reports on an event of its own; no plug-in and no cloud-library centre.
    GatewayService(Poco::SharedPtr<CHTTPAuthorizationManger> authorization,
                   const CloudInterfacePtr& cloud);
    ~GatewayService() override;

    // Publishes {client-id}, {client-secret} and the server's keys in the
    // table and starts observing the server's requests.
    bool CreateService(TxtSubstitution& table, const WebServices::WebServerInfo& server);

private:
    Poco::SharedPtr<CHTTPAuthorizationManger> _authorization;
    const CloudInterfacePtr& _cloud;
    Poco::SharedPtr<GatewayHTTPRequestHandler> _handler;
    PluginHandle _plugin;
    QORQuellisExt::INotificationCenter* _cloudCentre;
    Poco::SharedPtr<WebServices::HTTPRequestNotificationCenter> _requestCentre;
};
