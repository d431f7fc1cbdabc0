// The agent's keeper of its login data: client credentials that local
// gateway callers present (encrypted with a cipher made for the run), the
// activation record, the bundle description and the user-agent text; and the
// token and login requests it sends with the agent's own HTTP client.
//
// Settings read from the application's configuration:
//   DefaultClientSecret       client secret when the login data has neither
//                             "ClientSecret" nor "ActivationObject" (empty
//                             when absent)
//   ActivateObjectPassphrase  passphrase of the enciphered ActivateObjectEx
//                             (the decoder's configuration first)
//   TokenClientSecret         client secret of the token request
#pragma once

#include "agent/cloud/Proxy.h"
#include "common/StatusUpdate.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <istream>
#include <map>
#include <ostream>
#include <string>

class CHTTPAuthorizationManger : public CmdPackages::StatusUpdater
{
public:
    typedef std::map<std::string, std::string> LoginData;

    CHTTPAuthorizationManger(CProxy* proxy, const std::string& serverURL,
                             const std::string& cipherName, const LoginData& loginData);
    ~CHTTPAuthorizationManger() override;

    static std::string FormAgentName(const LoginData& loginData);
    static bool ExtractAuthData(const Poco::Util::AbstractConfiguration& config,
                                LoginData* loginData);

    // Base64 without line breaks of the text encrypted with the run's cipher.
    bool EncryptString(std::string text, std::string* output);
    // As EncryptString of the item's value; the first result with an output
    // is kept and handed out again.
    bool EncryptAuthItem(std::string item, std::string* output);
    // The cloud server URL with the target's path.
    bool MakeURL(std::string target, std::string* output);

    // Token and login requests.
    void UpdateLoginData(const LoginData& loginData, bool keep);
    bool RequestAuthorizationToken(std::string* token);
    bool RequestAuthorizationToken(CProxy* proxy, const LoginData& loginData,
                                   const std::string& serverURL, const std::string& userAgent,
                                   std::string* token);
    bool RequestAgentLogin(std::string* token, int* retryAfter);
    bool RequestAgentLogin(CProxy* proxy, const std::string& serverURL,
                           const std::string& activationRecord, const std::string& userAgent,
                           std::string* token, int* retryAfter);
    bool SendAuthorizedRequest(Poco::URI& target, std::istream& requestHead,
                               std::istream& requestBody, std::ostream& responseHead,
                               std::ostream& responseBody, Poco::Timespan timeout);

    // The process-wide retry gate. True: abandon the request.
    static bool WaitForRetryPeriod(Poco::Timespan* timeout);
    // True when the gate was moved later.
    static bool UpdateRetryPeriod(const Poco::Net::HTTPResponse& response);

    const LoginData& SeeLoginData() const { return _loginData; }
    const std::string& SeeUserAgent() const { return _userAgent; }
    const std::string& SeeAccessToken() const { return _accessToken; }

    static Poco::Timestamp s_RetryAfter;
    static Poco::Mutex s_RetryMutex;

protected:
    // The run's cipher; null when it could not be made.
    const Poco::SharedPtr<Poco::Crypto::Cipher>& RunCipher() const { return _cipher; }

private:
    // The decoded activation record of the login data, a JSON object text;
    // throws with the failing step's message.
    static std::string DecodeActivationRecord(const LoginData& loginData, bool stopOnStoreFailure);

    CProxy* _proxy;
    std::string _serverURL;
    LoginData _loginData;
    std::string _userAgent;
    std::string _accessToken;
    Poco::SharedPtr<Poco::Crypto::Cipher> _cipher;
    // Guards the login data and the cache: gateway requests ask at once.
    Poco::FastMutex _loginLock;
    std::map<std::string, std::string> _encrypted;
};

// The configured activation object text (ActivateObjectEx when set, else
// ActivateObject), not decoded.
bool s_getEncryptedAgentTokenObject(const Poco::Util::AbstractConfiguration& config,
                                    std::string& output, std::string* error);

// The decoded activation object: ActivateObjectEx deciphered, else
// ActivateObject Base64-decoded (one word).
bool s_getAgentTokenObject(const Poco::Util::AbstractConfiguration& config, std::string& token,
                           std::string* error);
