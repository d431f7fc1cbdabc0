// The agent's own HTTP proxy settings, with CONNECT tunnels answered with
// Basic or Digest proxy credentials.
#pragma once

#include "platform/quellisext/QuellisExt.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPDigestCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <string>

class CProxy : public QORQuellisExt::IProxy
{
public:
    CProxy();
    CProxy(const char* server, const char* password, const char* port, const char* user,
           QORQuellisExt::IProxy::eAuthMethod method);
    explicit CProxy(const QORQuellisExt::IProxy& other);
    CProxy(const CProxy& other);
    CProxy& operator=(const CProxy&) = delete;
    ~CProxy() override;

    const char* SeeServer() const override;
    const char* SeePassword() const override;
    const char* SeePort() const override;
    const char* SeeUser() const override;
    eAuthMethod SeeAuthMethod() const override;
    bool Test() override;
    void Destroy() override;

    // Null texts count as empty; resets the cached test result. Always true.
    bool Init(const char* server, const char* password, const char* port, const char* user,
              QORQuellisExt::IProxy::eAuthMethod method);
    bool Dup(const CProxy& other);
    bool UseProxy() const;

    // A tunnel to the target's host and port; the socket need not be connected.
    // Throws Poco::Net::InvalidSocketException when the proxy refuses.
    Poco::Net::StreamSocket Connect(Poco::Net::StreamSocket& socket, const Poco::URI& target,
                                    const Poco::Timespan& timeout);
    // TLS to the target through a tunnel, with the secure socket's context.
    Poco::Net::StreamSocket Connect(Poco::Net::SecureStreamSocket& secureSocket,
                                    Poco::AutoPtr<Poco::Net::Session>& session,
                                    const Poco::URI& target, const Poco::Timespan& timeout);
    // Proxy credentials for the first usable challenge of the answer.
    void Authenticate(Poco::Net::HTTPRequest& request, const Poco::Net::HTTPResponse& answer);

private:
    enum TestState
    {
        eUntested = 0,
        eUsable = 1,
        eNotUsable = 2
    };

    std::string _server;
    std::string _password;
    std::string _port;
    std::string _user;
    eAuthMethod _method = eAuthBasic;
    int _test = eUntested;
    Poco::Net::HTTPDigestCredentials _credentials;
};
