// The cloud connection's activation data, proxy and interface, made from the
// application's own configuration. The dispatch run's web services make their own.
#include "agent/Kadrill.h"

#include "agent/cloud/HTTPAuthorizationManager.h"
#include "agent/cloud/PkgAppWebServices.h"
#include "common/ConfigHelpers.h"
#include "common/JSONSugar.h"

#include <Poco/JSON/Object.h>

std::string Kadrill::LookupActivationData()
{
    std::string token;
    if (!s_getAgentTokenObject(config(), token, nullptr))
        token.clear();
    if (token.empty())
        return std::string();
    Poco::JSON::Object::Ptr data(new Poco::JSON::Object);
    data->set("securityCode", token);
    return kvt_common::JSONSugar::condense(data);
}

Poco::SharedPtr<QORQuellisExt::IProxy> Kadrill::CreateProxy(Poco::Util::AbstractConfiguration& config)
{
    return PkgAppWebServices::CreateProxy(config);
}

Poco::SharedPtr<QORQuellisExt::IQORCloudInterface, Poco::ReferenceCounter,
                QORQuellisExt::IQORCloudInterface::ReleaseExtWebServer>
Kadrill::CreateExtWebServer()
{
    PkgAppWebServices::CloudInterfacePtr cloud;
    try
    {
        const kvt_common::JSONStringConfiguration configJSON(config());
        const std::string url = config().getString("Server", "");
        std::string text;
        Initialize_ICloudInterface(configJSON.c_str(), text);
        // The library copies the proxy's settings; the proxy may go on return.
        // Without the configured proxy there is no interface: it would go direct.
        Poco::SharedPtr<QORQuellisExt::IProxy> proxy = CreateProxy(config());
        QORQuellisExt::IQORCloudInterface* made =
            proxy ? Create_QORCloudInterface(nullptr, proxy.get(), url.c_str(), 0) : nullptr;
        if (made)
            cloud = PkgAppWebServices::CloudInterfacePtr(made);
    }
    catch (...)
    {
        cloud = nullptr;
    }
    return cloud;
}
