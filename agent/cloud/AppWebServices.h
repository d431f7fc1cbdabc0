// The local side of a dispatch run: the web-services settings read into a
// substitution table of its own, the client PKI material, the authorization
// manager, the client TLS context, the temporary CA file of the local servers
// and the local HTTP(S) web servers. What a start made is kept in the state
// and released with the object.
#pragma once

#include "agent/cloud/HTTPAuthorizationManager.h"
#include "agent/webservices/WebServices.h"
#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"
#include "platform/quellisext/QuellisExt.h"

#include <Poco/BasicEvent.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <string>

class AppWebServices
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;

    // The default state holds nothing; assignment copies field by field
    // (holders share their objects).
    struct WebServicesState
    {
        Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler;
        Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler;
        WebServices::WebServerList servers;
        Poco::SharedPtr<CHTTPAuthorizationManger> authorizationManager;
        TxtSubstitution table;
        std::string caFilePath;
    };

    struct WebServicesCfg
    {
        std::string configJSON;
        TxtSubstitution table;
        WebServices::PropertyList selfCert;
        WebServices::PropertyList rootCert;
        WebServices::PropertyList webServer;
    };

    // A failed start is reported on the status event and leaves the default state.
    AppWebServices(Poco::Util::Application& application, StatusEventType& statusEvent,
                   const TxtSubstitution& table, QORQuellisExt::INotificationCenter* centre,
                   Poco::Util::LayeredConfiguration& config);
    virtual ~AppWebServices();

    static bool ReadWebServicesConfiguration(const Poco::Util::AbstractConfiguration& config,
                                             const TxtSubstitution& table, WebServicesCfg* record);
    // Never throws; the state is written only on success.
    static bool StartServices(WebServices& webServices, StatusEventType& statusEvent,
                              WebServicesCfg& record, Poco::Util::AbstractConfiguration& config,
                              WebServicesState* state);
    static void StopWebServices(WebServicesState& state);

    const WebServicesState& SeeWebServicesState() const { return _state; }

protected:
    // The token's expansion under "def", also when a token stays undefined.
    static std::string ExpandSetting(const TxtSubstitution& table, const std::string& token);
    // Raises the failed update of the context and, for a framework
    // exception, "    (%s)" with its text.
    static void ReportFailure(const CmdPackages::StatusUpdater& reporter, const std::string& context,
                              const Poco::Exception* exception);
    // Runs the body; any exception is reported under the context and gives false.
    template <typename Body>
    static bool ReportingFailures(const CmdPackages::StatusUpdater& reporter,
                                  const std::string& context, Body&& body)
    {
        try
        {
            return body();
        }
        catch (const Poco::Exception& e)
        {
            ReportFailure(reporter, context, &e);
        }
        catch (...)
        {
            ReportFailure(reporter, context, nullptr);
        }
        return false;
    }

    WebServicesState _state;
};
