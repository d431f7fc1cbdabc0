#include "agent/cloud/Proxy.h"

#include "common/HTTPStatusCode.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/NetException.h>
#include <Poco/NullStream.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>

namespace {

std::string Text(const char* value)
{
    return value ? std::string(value) : std::string();
}

}  // namespace

CProxy::CProxy()
{
    Init(nullptr, nullptr, nullptr, nullptr, eAuthBasic);
}

CProxy::CProxy(const char* server, const char* password, const char* port, const char* user,
               QORQuellisExt::IProxy::eAuthMethod method)
{
    Init(server, password, port, user, method);
}

CProxy::CProxy(const QORQuellisExt::IProxy& other)
{
    Init(other.SeeServer(), other.SeePassword(), other.SeePort(), other.SeeUser(),
         other.SeeAuthMethod());
}

CProxy::CProxy(const CProxy& other) : QORQuellisExt::IProxy()
{
    Dup(other);
}

CProxy::~CProxy() = default;

const char* CProxy::SeeServer() const
{
    return _server.c_str();
}

const char* CProxy::SeePassword() const
{
    return _password.c_str();
}

const char* CProxy::SeePort() const
{
    return _port.c_str();
}

const char* CProxy::SeeUser() const
{
    return _user.c_str();
}

QORQuellisExt::IProxy::eAuthMethod CProxy::SeeAuthMethod() const
{
    return _method;
}

bool CProxy::Test()
{
    if (_test == eUntested)
        _test = _server.empty() ? eNotUsable : eUsable;
    return _test == eUsable;
}

void CProxy::Destroy()
{
    delete this;
}

bool CProxy::Init(const char* server, const char* password, const char* port, const char* user,
                  QORQuellisExt::IProxy::eAuthMethod method)
{
    _server = Text(server);
    _password = Text(password);
    _port = Text(port);
    _user = Text(user);
    _method = method;
    _test = eUntested;
    _credentials.setUsername(_user);
    _credentials.setPassword(_password);
    return true;
}

bool CProxy::Dup(const CProxy& other)
{
    const QORQuellisExt::IProxy& source = other;
    return Init(source.SeeServer(), source.SeePassword(), source.SeePort(), source.SeeUser(),
                source.SeeAuthMethod());
}

bool CProxy::UseProxy() const
{
    return !_server.empty();
}

Poco::Net::StreamSocket CProxy::Connect(Poco::Net::StreamSocket& socket, const Poco::URI& target,
                                        const Poco::Timespan& timeout)
{
    const std::string authority = Poco::format("%s:%?i", target.getHost(), target.getPort());
    unsigned port = 0;
    if (!Poco::NumberParser::tryParseUnsigned(_port, port, ','))
        port = 0;

    // The session connects the socket to the proxy on its first send.
    Poco::Net::HTTPClientSession session(socket);
    session.setHost(_server);
    session.setPort(static_cast<Poco::UInt16>(port & 0xFFFF));
    session.setTimeout(timeout, timeout, timeout);
    session.setKeepAlive(true);

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, authority,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Proxy-Connection", "keep-alive");
    request.set("Host", _server);
    session.sendRequest(request);
    Poco::Net::HTTPResponse answer;
    std::istream& body = session.receiveResponse(answer);

    if (kvt_common::StatusCode(answer) == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED)
    {
        if (_user.empty())
            throw Poco::Net::InvalidSocketException();
        Poco::NullOutputStream discard;
        Poco::StreamCopier::copyStream(body, discard, 8192);
        Authenticate(request, answer);
        session.sendRequest(request);
        answer.clear();
        session.receiveResponse(answer);
    }
    if (kvt_common::StatusCode(answer) != Poco::Net::HTTPResponse::HTTP_OK)
        throw Poco::Net::InvalidSocketException();
    return session.detachSocket();
}

Poco::Net::StreamSocket CProxy::Connect(Poco::Net::SecureStreamSocket& secureSocket,
                                        Poco::AutoPtr<Poco::Net::Session>& session,
                                        const Poco::URI& target, const Poco::Timespan& timeout)
{
    Poco::Net::StreamSocket plain;
    Poco::Net::StreamSocket tunnel = Connect(plain, target, timeout);
    Poco::Net::Context::Ptr context = secureSocket.context();
    Poco::Net::SecureStreamSocket tls =
        Poco::Net::SecureStreamSocket::attach(tunnel, target.getHost(), context, session);
    if (context->sessionCacheEnabled())
        session = tls.currentSession();
    return tls;
}

void CProxy::Authenticate(Poco::Net::HTTPRequest& request, const Poco::Net::HTTPResponse& answer)
{
    const int method = SeeAuthMethod();
    const std::string name = "Proxy-Authenticate";
    for (auto it = answer.find(name); it != answer.end() && Poco::icompare(it->first, name) == 0; ++it)
    {
        const std::string& challenge = it->second;
        if (method == eAuthBasic && Poco::Net::HTTPCredentials::isBasicCredentials(challenge))
        {
            Poco::Net::HTTPBasicCredentials(_credentials.getUsername(), _credentials.getPassword())
                .proxyAuthenticate(request);
            return;
        }
        if (Poco::Net::HTTPCredentials::isDigestCredentials(challenge))
        {
            const Poco::Net::HTTPAuthenticationParams params(challenge.size() > 7 ? challenge.substr(7)
                                                                                  : std::string());
            _credentials.proxyAuthenticate(request, params);
            return;
        }
    }
}
