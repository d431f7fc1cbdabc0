#include "agent/webservices/WebServices.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Message.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

namespace {

const char* const kSubstitutionNames[] = {"url", "passphrase", "privatekey", "certificate", "ca"};

void removeOwnedFile(const std::string& path)
{
    try
    {
        Poco::File file(path);
        if (!path.empty() && file.exists())
            file.remove();
    }
    catch (...)
    {
        // a file that cannot be removed stays behind
    }
}

// The status updater a table reports on (its own, or the null updater).
struct TableReporter : TxtSubstitution
{
    static const CmdPackages::StatusUpdater& of(const TxtSubstitution& table)
    {
        const CmdPackages::StatusUpdater& (TxtSubstitution::*reporter)() const = &TableReporter::Reporter;
        return (table.*reporter)();
    }
};

} // namespace

WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification::HTTPRequestNotification(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : _request(request), _response(response)
{
}

WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification::~HTTPRequestNotification() = default;

Poco::Net::HTTPServerRequest& WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification::SeeHTTPRequest() const
{
    return _request;
}

Poco::Net::HTTPServerResponse& WebServices::HTTPRequestNotificationCenter::HTTPRequestNotification::SeeHTTPResponse() const
{
    return _response;
}

WebServices::HTTPRequestNotificationCenter::HTTPDeferredNotification::HTTPDeferredNotification(
    Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : HTTPRequestNotification(request, response)
{
}

WebServices::HTTPRequestNotificationCenter::HTTPDeferredNotification::~HTTPDeferredNotification() = default;

void WebServices::HTTPRequestNotificationCenter::HTTPDeferredNotification::SetProcessNotification(
    const Poco::AbstractObserver& observer)
{
    _deferred.reset(observer.clone());
}

void WebServices::HTTPRequestNotificationCenter::HTTPDeferredNotification::ProcessRequest()
{
    if (_deferred)
        _deferred->notify(this);
}

WebServices::HTTPRequestNotifier::HTTPRequestNotifier(const Poco::SharedPtr<Poco::NotificationCenter>& centre)
    : _centre(centre)
{
}

WebServices::HTTPRequestNotifier::~HTTPRequestNotifier() = default;

void WebServices::HTTPRequestNotifier::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                     Poco::Net::HTTPServerResponse& response)
{
    if (!_centre)
        return;
    Poco::AutoPtr<HTTPRequestNotificationCenter::HTTPDeferredNotification> notification(
        new HTTPRequestNotificationCenter::HTTPDeferredNotification(request, response));
    _centre->postNotification(Poco::Notification::Ptr(notification));
    notification->ProcessRequest();
}

WebServices::HTTPRequestHandler* WebServices::HTTPRequestNotifier::Clone() const
{
    return new HTTPRequestNotifier(_centre);
}

WebServices::HTTPRequestHandlerFactory::HTTPRequestHandlerFactory(const Poco::SharedPtr<HTTPRequestHandler>& prototype)
    : _prototype(prototype)
{
}

WebServices::HTTPRequestHandlerFactory::~HTTPRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* WebServices::HTTPRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&)
{
    return _prototype ? _prototype->Clone() : nullptr;
}

WebServices::WebPortalInfo::WebPortalInfo(const PKIInfo& pki, const std::string& service,
                                          const std::string& protocol, const std::string& prefix, bool ownsFiles)
    : _certificate(pki.certificate),
      _privateKey(pki.privateKey),
      _passphrase(pki.passphrase),
      _ca(pki.ca),
      _service(Poco::toLower(service)),
      _protocol(protocol),
      _prefix(prefix.empty() ? service : prefix),
      _ownsFiles(ownsFiles)
{
}

WebServices::WebPortalInfo::~WebPortalInfo()
{
    if (!_ownsFiles)
        return;
    removeOwnedFile(_certificate);
    removeOwnedFile(_privateKey);
    removeOwnedFile(_ca);
}

bool WebServices::WebPortalInfo::HasService(const std::string& name) const
{
    return Poco::toLower(name) == _service;
}

std::string WebServices::WebPortalInfo::SeeService() const
{
    return _service;
}

std::string WebServices::WebPortalInfo::MakeSubstitutionKey(const std::string& name) const
{
    return Poco::format("{%s-%s}", _prefix, name);
}

void WebServices::WebPortalInfo::CopySubstitutionKey(TxtSubstitution& table, const std::string& sourcePrefix,
                                                     const std::string& name, const std::string& type) const
{
    std::string value;
    if (table.ExpandString(Poco::format("{%s-%s}", sourcePrefix, name), "def", &value))
        table.UpdateSubstitutionTable(MakeSubstitutionKey(name), value, type);
}

void WebServices::WebPortalInfo::UpdateSubstitutionKey(TxtSubstitution& table, const std::string& name,
                                                       const std::string& value, const std::string& type) const
{
    table.UpdateSubstitutionTable(MakeSubstitutionKey(name), value, type);
}

WebServices::WebServerInfo::WebServerInfo(const PKIInfo& pki, const std::string& service,
                                          const std::string& protocol, const std::string& prefix, bool ownsFiles)
    : WebPortalInfo(pki, service, protocol, prefix, ownsFiles), _centre(new HTTPRequestNotificationCenter)
{
}

WebServices::WebServerInfo::~WebServerInfo()
{
    if (_server)
    {
        try
        {
            _server->stop();
        }
        catch (...)
        {
            // the server goes with its record whatever stopping it said
        }
        _server.reset();
    }
}

WebServices::WebServerInfo& WebServices::WebServerInfo::operator=(const Poco::SharedPtr<Poco::Net::TCPServer>& server)
{
    _server = server;
    return *this;
}

Poco::SharedPtr<WebServices::HTTPRequestNotificationCenter> WebServices::WebServerInfo::SeeNotificationCtrPtr() const
{
    return _centre;
}

Poco::URI WebServices::WebServerInfo::URL() const
{
    if (!_server)
        throw Poco::NullPointerException("web server is not running");
    Poco::URI url;
    url.setScheme(_protocol);
    url.setAuthority(_server->socket().address().toString());
    return url;
}

void WebServices::WebServerInfo::MakeSubstitutionSet(TxtSubstitution& table) const
{
    const CmdPackages::StatusUpdater& reporter = TableReporter::of(table);
    try
    {
        for (const char* name : kSubstitutionNames)
            table.DuplicateSubstitutionEntry(Poco::format("{localws-%s}", std::string(name)), MakeSubstitutionKey(name));
        const std::string url = URL().toString();
        const std::string values[] = {url, _passphrase, _privateKey, _certificate, _ca};
        for (std::size_t i = 0; i < 5; ++i)
            table.UpdateSubstitutionTable(MakeSubstitutionKey(kSubstitutionNames[i]), values[i]);

        std::string block = "\n\n";
        block += Poco::format("Web Service: %s\n", _service);
        block += Poco::format("URL    : %s\n", url);
        if (Poco::Util::Application::instance().logger().getLevel() >= Poco::Message::PRIO_TRACE)
        {
            block += Poco::format("Cert   :\n%s\n", _certificate);
            block += Poco::format("CA     :\n%s\n", _ca);
        }
        block += "\n\n";
        reporter.Processing(block);
    }
    catch (const Poco::Exception& e)
    {
        reporter.Exception(e, "failed making web service substitutions");
    }
    catch (...)
    {
        reporter.Exception("failed making web service substitutions");
    }
}

WebServices::WebClientInfo::WebClientInfo(const PKIInfo& pki, const std::string& service,
                                          const std::string& protocol, const std::string& prefix, bool ownsFiles)
    : WebPortalInfo(pki, service, protocol, prefix, ownsFiles)
{
}

WebServices::WebClientInfo::~WebClientInfo() = default;

WebServices::WebClientInfo& WebServices::WebClientInfo::operator=(const Poco::AutoPtr<Poco::Net::Context>& context)
{
    _context = context;
    return *this;
}

Poco::AutoPtr<Poco::Net::Context> WebServices::WebClientInfo::SeeContextPtr() const
{
    return _context;
}
