// The agent's own HTTP(S) client: one fresh session per request, directly or
// through a CProxy tunnel, bodies streamed in 8192-byte blocks, large or
// unsized request bodies sent chunked.
#pragma once

#include "agent/cloud/Proxy.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <istream>
#include <map>
#include <ostream>
#include <string>

class CHTTPRequest
{
public:
    // A client session whose socket can take back bytes already received.
    class IClientSessionInterface
    {
    public:
        virtual ~IClientSessionInterface() = default;
        virtual bool XferBuffer() = 0;
        virtual std::size_t BufferSize() const = 0;
        virtual Poco::Net::HTTPClientSession* GetSession() = 0;
    };

    typedef std::map<std::string, std::string> HeaderMap;

    CHTTPRequest(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy);
    virtual ~CHTTPRequest();

    // With the object's context and proxy.
    bool SendRequest(Poco::URI& uri, Poco::Net::HTTPRequest& request, std::istream& body,
                     Poco::Net::HTTPResponse& response, std::ostream& out, Poco::Timespan timeout);

    // Without a context (the SSL manager's default client context for https).
    static bool SendRequest(CProxy* proxy, Poco::URI& uri, Poco::Net::HTTPRequest& request,
                            std::istream& body, Poco::Net::HTTPResponse& response,
                            std::ostream& out, Poco::Timespan timeout);

    static bool SendRequestEx(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy,
                              Poco::URI& uri, Poco::Net::HTTPRequest& request, std::istream& body,
                              Poco::Net::HTTPResponse& response, std::ostream& out,
                              Poco::Timespan timeout);

    // The caller's request with headers and cookies set; the body of a 401 or
    // 403 answer is not read. The credentials are not used.
    static bool SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                            Poco::Net::HTTPRequest& request, const HeaderMap& headers,
                            std::istream& body, Poco::Net::HTTPResponse& response,
                            std::ostream& out, Poco::Net::NameValueCollection& cookies,
                            const Poco::Net::HTTPCredentials& credentials, Poco::Timespan timeout);

    // A new HTTP/1.1 request to the URI's path and query.
    static bool SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                            const HeaderMap& headers, std::istream& body,
                            Poco::Net::HTTPResponse& response, std::ostream& out,
                            Poco::Net::NameValueCollection& cookies,
                            const Poco::Net::HTTPCredentials& credentials, Poco::Timespan timeout);

    // The form written as the body; lets the form's own exceptions out.
    static bool SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                            const HeaderMap& headers, Poco::Net::HTMLForm& form,
                            Poco::Net::HTTPResponse& response, std::ostream& out,
                            Poco::Net::NameValueCollection& cookies,
                            const Poco::Net::HTTPCredentials& credentials, Poco::Timespan timeout);

    // Empty when no session could be made (a refused tunnel is logged).
    static Poco::SharedPtr<IClientSessionInterface> CreateClientSession(
        Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy, Poco::URI& uri,
        Poco::Timespan timeout);

    // False when the request was switched to chunked transfer encoding.
    static bool CheckForLargeContent(Poco::Net::HTTPRequest& request);

    static std::string HTTPRequestDescription(const Poco::URI& uri,
                                              const Poco::Net::HTTPRequest& request,
                                              long requestBytes,
                                              const Poco::Net::HTTPResponse& response,
                                              long responseBytes);

    // Seconds of the answer's Retry-After (a number or an HTTP date); 0 otherwise.
    static int CheckRetryPeriod(const Poco::Net::HTTPResponse& response);

    static Poco::Logger& logger();

private:
    // One exchange on a fresh session. With a method: the headers, cookies
    // and method are set first and the cookies updated from the answer.
    static bool Exchange(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy,
                         const std::string* method, Poco::URI& uri, Poco::Net::HTTPRequest& request,
                         const HeaderMap* headers, std::istream& body,
                         Poco::Net::HTTPResponse& response, std::ostream& out,
                         Poco::Net::NameValueCollection* cookies, bool readDeniedBody,
                         Poco::Timespan timeout);

    Poco::AutoPtr<Poco::Net::Context> _context;
    CProxy* _proxy;
};
