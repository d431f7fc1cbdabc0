#include "agent/cloud/HTTPRequest.h"

#include "agent/cloud/BufferedSessions.h"
#include "agent/cloud/CloudLog.h"
#include "common/HTTPStatusCode.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <functional>
#include <sstream>
#include <vector>

namespace {

const std::size_t kBlock = 8192;

// Header fields whose values are credentials: listed with an empty value.
bool IsSecretField(const std::string& name)
{
    return Poco::icompare(name, "Authorization") == 0 ||
           Poco::icompare(name, "Proxy-Authorization") == 0 ||
           Poco::icompare(name, "Cookie") == 0 || Poco::icompare(name, "Set-Cookie") == 0;
}

// The URI as logged: user information (a password) left out.
std::string LoggedURI(const Poco::URI& uri)
{
    Poco::URI shown(uri);
    shown.setUserInfo("");
    return shown.toString();
}

bool IsSecureScheme(const Poco::URI& uri)
{
    return uri.getScheme() == "https" || uri.getScheme() == "wss";
}

bool Succeeded(const Poco::Net::HTTPResponse& response)
{
    const int status = kvt_common::StatusCode(response);
    return status >= 200 && status <= 299;
}

bool DebugLevel()
{
    return CHTTPRequest::logger().getLevel() >= Poco::Message::PRIO_DEBUG;
}

// After a failure: the description at debug priority when debugging, else
// at information priority.
void LogFailedDescription(const Poco::URI& uri, const Poco::Net::HTTPRequest& request,
                          long requestBytes, const Poco::Net::HTTPResponse& response,
                          long responseBytes)
{
    const std::string text =
        CHTTPRequest::HTTPRequestDescription(uri, request, requestBytes, response, responseBytes);
    if (DebugLevel())
        CHTTPRequest::logger().debug(text);
    else
        CHTTPRequest::logger().information(text);
}

void LogSuccessDescription(const Poco::URI& uri, const Poco::Net::HTTPRequest& request,
                           long requestBytes, const Poco::Net::HTTPResponse& response,
                           long responseBytes)
{
    if (DebugLevel())
        CHTTPRequest::logger().debug(
            CHTTPRequest::HTTPRequestDescription(uri, request, requestBytes, response, responseBytes));
}

void CheckLargeContentLogged(Poco::Net::HTTPRequest& request)
{
    if (!CHTTPRequest::CheckForLargeContent(request))
        CHTTPRequest::logger().warning("switched to chunked encoding for a large request");
}

// No session could be made: not a framework failure.
struct NoSession
{
};

void LogPlainException(const Poco::Net::HTTPRequest& request, const Poco::URI& uri)
{
    CHTTPRequest::logger().information(
        Poco::format("HTTP request exception: %s %s", request.getMethod(), LoggedURI(uri)));
}

void AppendPairs(std::string& text, const Poco::Net::NameValueCollection& pairs, bool hideValues)
{
    for (const auto& pair : pairs)
        text += Poco::format("    %s / %s\n", pair.first,
                             hideValues || IsSecretField(pair.first) ? std::string() : pair.second);
}

}  // namespace

CHTTPRequest::CHTTPRequest(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy)
    : _context(context), _proxy(proxy)
{
}

CHTTPRequest::~CHTTPRequest() = default;

Poco::Logger& CHTTPRequest::logger()
{
    return CloudAccess::AppLogger();
}

bool CHTTPRequest::SendRequest(Poco::URI& uri, Poco::Net::HTTPRequest& request, std::istream& body,
                               Poco::Net::HTTPResponse& response, std::ostream& out,
                               Poco::Timespan timeout)
{
    return SendRequestEx(_context, _proxy, uri, request, body, response, out, timeout);
}

bool CHTTPRequest::SendRequest(CProxy* proxy, Poco::URI& uri, Poco::Net::HTTPRequest& request,
                               std::istream& body, Poco::Net::HTTPResponse& response,
                               std::ostream& out, Poco::Timespan timeout)
{
    return SendRequestEx(Poco::AutoPtr<Poco::Net::Context>(), proxy, uri, request, body, response,
                         out, timeout);
}

bool CHTTPRequest::SendRequestEx(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy,
                                 Poco::URI& uri, Poco::Net::HTTPRequest& request,
                                 std::istream& body, Poco::Net::HTTPResponse& response,
                                 std::ostream& out, Poco::Timespan timeout)
{
    return Exchange(context, proxy, nullptr, uri, request, nullptr, body, response, out, nullptr,
                    true, timeout);
}

bool CHTTPRequest::Exchange(Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy,
                            const std::string* method, Poco::URI& uri,
                            Poco::Net::HTTPRequest& request, const HeaderMap* headers,
                            std::istream& body, Poco::Net::HTTPResponse& response,
                            std::ostream& out, Poco::Net::NameValueCollection* cookies,
                            bool readDeniedBody, Poco::Timespan timeout)
{
    // Without a method (the caller's request as it is) POCO exceptions are
    // logged with their text.
    const bool detailed = method == nullptr;
    long requestBytes = 0;
    long responseBytes = 0;
    try
    {
        Poco::SharedPtr<IClientSessionInterface> holder =
            CreateClientSession(context, proxy, uri, timeout);
        Poco::Net::HTTPClientSession* session = holder ? holder->GetSession() : nullptr;
        if (!session)
            throw NoSession();
        if (headers)
        {
            for (const auto& header : *headers)
                request.set(header.first, header.second);
        }
        if (cookies && !cookies->empty())
            request.setCookies(*cookies);
        CheckLargeContentLogged(request);
        if (method)
            request.setMethod(*method);
        std::ostream& requestStream = session->sendRequest(request);
        requestBytes = static_cast<long>(Poco::StreamCopier::copyStream(body, requestStream, kBlock));
        std::istream& responseStream = session->receiveResponse(response);
        const int status = kvt_common::StatusCode(response);
        const bool denied = status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED ||
                            status == Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
        if (readDeniedBody || !denied)
            responseBytes = static_cast<long>(Poco::StreamCopier::copyStream(responseStream, out, kBlock));
        if (cookies)
        {
            std::vector<Poco::Net::HTTPCookie> received;
            response.getCookies(received);
            for (const Poco::Net::HTTPCookie& cookie : received)
            {
                cookies->erase(cookie.getName());
                cookies->add(cookie.getName(), cookie.getValue());
            }
        }
        if (Succeeded(response))
        {
            LogSuccessDescription(uri, request, requestBytes, response, responseBytes);
            return true;
        }
    }
    catch (Poco::Exception& exc)
    {
        if (detailed)
            logger().information(Poco::format("HTTP request exception: (%s) %s %s",
                                              exc.displayText(), request.getMethod(), LoggedURI(uri)));
        else
            LogPlainException(request, uri);
    }
    catch (...)
    {
        LogPlainException(request, uri);
    }
    LogFailedDescription(uri, request, requestBytes, response, responseBytes);
    return false;
}

bool CHTTPRequest::SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                               Poco::Net::HTTPRequest& request, const HeaderMap& headers,
                               std::istream& body, Poco::Net::HTTPResponse& response,
                               std::ostream& out, Poco::Net::NameValueCollection& cookies,
                               const Poco::Net::HTTPCredentials&, Poco::Timespan timeout)
{
    return Exchange(Poco::AutoPtr<Poco::Net::Context>(), proxy, &method, uri, request, &headers,
                    body, response, out, &cookies, false, timeout);
}

bool CHTTPRequest::SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                               const HeaderMap& headers, std::istream& body,
                               Poco::Net::HTTPResponse& response, std::ostream& out,
                               Poco::Net::NameValueCollection& cookies,
                               const Poco::Net::HTTPCredentials&, Poco::Timespan timeout)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    return Exchange(Poco::AutoPtr<Poco::Net::Context>(), proxy, &method, uri, request, &headers,
                    body, response, out, &cookies, true, timeout);
}

bool CHTTPRequest::SendRequest(CProxy* proxy, const std::string& method, Poco::URI& uri,
                               const HeaderMap& headers, Poco::Net::HTMLForm& form,
                               Poco::Net::HTTPResponse& response, std::ostream& out,
                               Poco::Net::NameValueCollection& cookies,
                               const Poco::Net::HTTPCredentials& credentials,
                               Poco::Timespan timeout)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    form.prepareSubmit(request);
    std::stringstream body;
    form.write(body);
    return SendRequest(proxy, method, uri, request, headers, body, response, out, cookies,
                       credentials, timeout);
}

Poco::SharedPtr<CHTTPRequest::IClientSessionInterface> CHTTPRequest::CreateClientSession(
    Poco::AutoPtr<Poco::Net::Context> context, CProxy* proxy, Poco::URI& uri,
    Poco::Timespan timeout)
{
    Poco::SharedPtr<IClientSessionInterface> result;
    try
    {
        Poco::Net::StreamSocket plainSocket(new PlainPushbackImpl);
        Poco::SharedPtr<BufferedSecureStreamSocket> secureSocket;
        Poco::Net::HTTPClientSession* session = nullptr;
        std::function<void(const Poco::Net::StreamSocket&)> attach;
        if (IsSecureScheme(uri))
        {
            Poco::Net::Context::Ptr used =
                context ? context : Poco::Net::SSLManager::instance().defaultClientContext();
            secureSocket = new BufferedSecureStreamSocket(new SecurePushbackImpl(used), used);
            secureSocket->setPeerHostName(uri.getHost());
            Poco::SharedPtr<SecureBufferedSession> secure(
                new SecureBufferedSession(Poco::Net::SecureStreamSocket(*secureSocket)));
            session = secure.get();
            attach = [secure](const Poco::Net::StreamSocket& socket) mutable { secure->AttachSocket(socket); };
            result = new ClientSessionInterface<Poco::SharedPtr<SecureBufferedSession>>(secure);
        }
        else
        {
            Poco::SharedPtr<PlainBufferedSession> plain(new PlainBufferedSession(plainSocket));
            session = plain.get();
            attach = [plain](const Poco::Net::StreamSocket& socket) mutable { plain->AttachSocket(socket); };
            result = new ClientSessionInterface<Poco::SharedPtr<PlainBufferedSession>>(plain);
        }
        session->setTimeout(timeout, timeout, timeout);
        session->setHost(uri.getHost());
        session->setPort(uri.getPort());
        if (proxy && proxy->UseProxy())
        {
            try
            {
                session->setKeepAlive(true);
                session->setKeepAliveTimeout(timeout);
                if (secureSocket)
                {
                    Poco::AutoPtr<Poco::Net::Session> tlsSession;
                    attach(proxy->Connect(*secureSocket, tlsSession, uri, timeout));
                }
                else
                {
                    attach(proxy->Connect(plainSocket, uri, timeout));
                }
            }
            catch (...)
            {
                const char* server = proxy->SeeServer();
                logger().warning(Poco::format("Unable to create proxy session: %s",
                                              std::string(server ? server : "No host specified")));
                result = nullptr;
            }
        }
    }
    catch (...)
    {
        result = nullptr;
    }
    return result;
}

bool CHTTPRequest::CheckForLargeContent(Poco::Net::HTTPRequest& request)
{
    if (!request.hasContentLength())
    {
        if (request.getChunkedTransferEncoding())
            return true;
        logger().warning("Neither content length nor chunked encoding is set, using chunked");
        request.setChunkedTransferEncoding(true);
        return false;
    }
    if (request.getContentLength64() <= 1024)
        return true;
    if (request.getChunkedTransferEncoding())
        logger().warning("Both a large content length and chunked encoding is set, using chunked.");
    else
        logger().warning("HTTP request too large for identity encoding switching to chunked");
    request.setChunkedTransferEncoding(true);
    request.setContentLength64(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
    return false;
}

std::string CHTTPRequest::HTTPRequestDescription(const Poco::URI& uri,
                                                 const Poco::Net::HTTPRequest& request,
                                                 long requestBytes,
                                                 const Poco::Net::HTTPResponse& response,
                                                 long responseBytes)
{
    std::string text = "HTTP request:\n";
    text += "Session URL:\n    " + LoggedURI(uri) + "\n";
    text += "Request URL:\n    " + request.getURI() + "\n";
    text += "Request Header:\n";
    AppendPairs(text, request, false);
    text += Poco::format("Body Size      :\n    %?d\n", requestBytes);
    text += "Request Cookies:\n";
    Poco::Net::NameValueCollection requestCookies;
    request.getCookies(requestCookies);
    AppendPairs(text, requestCookies, true);
    text += Poco::format("HTTP Response: (%?i/%s)\n", kvt_common::StatusCode(response),
                         response.getReason());
    text += "Response Header:\n";
    AppendPairs(text, response, false);
    text += Poco::format("Response Size  :\n    %?d\n", responseBytes);
    text += "Response Cookies:\n";
    std::vector<Poco::Net::HTTPCookie> responseCookies;
    response.getCookies(responseCookies);
    for (const Poco::Net::HTTPCookie& cookie : responseCookies)
        text += Poco::format("    %s / \n", cookie.getName());
    return text;
}

int CHTTPRequest::CheckRetryPeriod(const Poco::Net::HTTPResponse& response)
{
    try
    {
        const std::string text = response.get("Retry-After", "0");
        if (text.empty())
            return 0;
        int seconds = 0;
        if (Poco::NumberParser::tryParse(text, seconds, ','))
            return seconds;
        Poco::DateTime when;
        int tzd = 0;
        if (Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, text, when, tzd))
        {
            when.makeUTC(tzd);
            const Poco::Timestamp::TimeDiff ahead = when.timestamp() - Poco::Timestamp();
            if (ahead > 0)
                return static_cast<int>(ahead / Poco::Timestamp::resolution());
        }
        return 0;
    }
    catch (Poco::Exception& exc)
    {
        logger().error(exc.displayText());
    }
    catch (...)
    {
        logger().error("Unexpected exception when checking HTTP retry period");
    }
    return 0;
}

BufferedSecureStreamSocket::BufferedSecureStreamSocket(Poco::Net::StreamSocketImpl* impl,
                                                       Poco::AutoPtr<Poco::Net::Context>)
    : Poco::Net::SecureStreamSocket(impl)
{
}

BufferedSecureStreamSocket::~BufferedSecureStreamSocket() = default;
