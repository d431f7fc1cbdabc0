// One HTTP exchange with the cloud service, direct or through a proxy.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

#include <istream>
#include <ostream>
#include <string>

namespace QuellisExtImpl {

POCO_DECLARE_EXCEPTION(, TransportException, Poco::IOException)

struct ProxySettings
{
    std::string host;  // empty: no proxy
    Poco::UInt16 port = 0;
    std::string user;
    std::string password;
    int method = 0;  // QORQuellisExt::IProxy::eAuthMethod
};

struct ServiceSettings
{
    bool secure = false;
    std::string host;
    Poco::UInt16 port = 0;
    std::string basePath;  // put before every request target; no trailing '/'
    Poco::Net::Context::Ptr context;  // https only
    ProxySettings proxy;
    Poco::Timespan timeout{30, 0};
};

// Sends request (origin-form target) with its body and fills response;
// the answer body, de-chunked, goes to responseBody. Throws on any failure
// to get an answer from the service, a final proxy refusal included.
void Exchange(const ServiceSettings& service, Poco::Net::HTTPRequest& request,
              std::istream& body, Poco::Net::HTTPResponse& response,
              std::ostream& responseBody);

}  // namespace QuellisExtImpl
