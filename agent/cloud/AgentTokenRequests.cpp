#include "agent/cloud/HTTPAuthorizationManager.h"

#include "agent/cloud/CloudLog.h"
#include "agent/cloud/HTTPRequest.h"
#include "common/HTTPStatusCode.h"
#include "common/JSONSugar.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/JSONConfiguration.h>

#include <memory>
#include <sstream>

Poco::Timestamp CHTTPAuthorizationManger::s_RetryAfter;
Poco::Mutex CHTTPAuthorizationManger::s_RetryMutex;

namespace {

const char* const kTokenClientID = "bydsfkKvspmeKcszyh";

// The cipher of ActivateObjectEx; its passphrase is a setting, never built in.
const char* const kActivationCipher = "aes256";
const int kActivationIterations = 2000;
const char* const kActivationDigest = "sha256";

std::string Setting(const Poco::Util::AbstractConfiguration* config, const std::string& key)
{
    if (config && config->has(key))
        return config->getString(key, "");
    try
    {
        return Poco::Util::Application::instance().config().getString(key, "");
    }
    catch (Poco::Exception&)
    {
        return std::string();
    }
}

std::string FormatRemaining(Poco::Timestamp::TimeDiff remaining)
{
    return Poco::DateTimeFormatter::format(Poco::Timespan(remaining), "%dd %H:%M:%S.%i");
}

// POSTs a JSON body to the server URL with the given path; the response
// status is preset to 500 so that an exchange without answer counts as one.
void PostJSON(CProxy* proxy, const std::string& serverURL, const std::string& path,
              const std::string& userAgent, const std::string& body, int timeoutSeconds,
              Poco::Net::HTTPResponse& response, std::string& answer)
{
    if (serverURL.empty())
        throw Poco::Exception("missing server URL");
    Poco::URI target(serverURL);
    target.setPath(path);
    const CHTTPRequest::HeaderMap headers{{"Content-Type", "application/json"},
                                          {"User-Agent", userAgent}};
    std::istringstream in(body);
    std::ostringstream out;
    Poco::Net::NameValueCollection cookies;
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    CHTTPRequest::SendRequest(proxy, Poco::Net::HTTPRequest::HTTP_POST, target, headers, in,
                              response, out, cookies, Poco::Net::HTTPCredentials(),
                              Poco::Timespan(timeoutSeconds, 0));
    answer = out.str();
}

}  // namespace

bool s_getAgentTokenObject(const Poco::Util::AbstractConfiguration& config, std::string& token,
                           std::string* error)
{
    try
    {
        const std::string plain = config.getString("ActivateObject", "");
        const std::string enciphered = config.getString("ActivateObjectEx", "");
        bool done = false;
        if (!enciphered.empty())
        {
            Poco::Crypto::CipherKey key(kActivationCipher, Setting(&config, "ActivateObjectPassphrase"),
                                        "", kActivationIterations, kActivationDigest);
            Poco::SharedPtr<Poco::Crypto::Cipher> cipher(
                Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
            token = cipher->decryptString(enciphered, Poco::Crypto::Cipher::ENC_BASE64);
            done = !token.empty();
        }
        else if (!plain.empty())
        {
            std::istringstream encoded(plain);
            Poco::Base64Decoder decoder(encoded);
            std::string decoded;
            Poco::StreamCopier::copyToString(decoder, decoded);
            std::istringstream words(decoded);
            words >> token;
            // One word that runs to the very end of the decoded text.
            done = !token.empty() && words.eof();
        }
        if (done)
            return true;
    }
    catch (...)
    {
    }
    if (error)
        *error = "Could not get the token object.";
    return false;
}

std::string CHTTPAuthorizationManger::DecodeActivationRecord(const LoginData& loginData,
                                                             bool stopOnStoreFailure)
{
    auto item = loginData.find("ActivationObject");
    if (item == loginData.end())
        throw Poco::Exception("missing activation record");
    if (item->second.empty())
        throw Poco::Exception("activation record is empty");
    Poco::AutoPtr<Poco::Util::JSONConfiguration> config(new Poco::Util::JSONConfiguration);
    try
    {
        config->setString("ActivateObjectEx", item->second);
    }
    catch (...)
    {
        if (stopOnStoreFailure)
            throw Poco::Exception("unable to update configuration with activation record");
    }
    std::string record;
    if (!s_getAgentTokenObject(*config, record, nullptr))
        throw Poco::Exception("unable to decrypt activation record");
    Poco::JSON::Object::Ptr object;
    if (!kvt_common::JSONSugar::ParseJSON(record, object))
        throw Poco::Exception("malformed activation record");
    return record;
}

void CHTTPAuthorizationManger::UpdateLoginData(const LoginData& loginData, bool keep)
{
    LoginData updated(loginData);
    Poco::FastMutex::ScopedLock lock(_loginLock);
    if (keep)
        updated.insert(_loginData.begin(), _loginData.end());  // given items win
    _loginData.swap(updated);
}

bool CHTTPAuthorizationManger::RequestAuthorizationToken(std::string* token)
{
    return RequestAuthorizationToken(_proxy, _loginData, _serverURL, _userAgent, token);
}

bool CHTTPAuthorizationManger::RequestAuthorizationToken(CProxy* proxy, const LoginData& loginData,
                                                         const std::string& serverURL,
                                                         const std::string& userAgent,
                                                         std::string* token)
{
    const std::string context = "exception when requesting authorization token";
    try
    {
        Information("Requesting authorization token");
        Poco::JSON::Object::Ptr object;
        kvt_common::JSONSugar::ParseJSON(DecodeActivationRecord(loginData, false), object);
        if (serverURL.empty())
            throw Poco::Exception("missing server URL");
        object->set("grant_type", "password");
        object->set("client_id", kTokenClientID);
        object->set("client_secret", Setting(nullptr, "TokenClientSecret"));
        Poco::Net::HTTPResponse response;
        std::string answer;
        PostJSON(proxy, serverURL, "/api/oauth/token", userAgent,
                 kvt_common::JSONSugar::condense(object), 15, response, answer);
        switch (kvt_common::StatusCode(response))
        {
        case Poco::Net::HTTPResponse::HTTP_OK:
            if (token)
                *token = answer;
            return true;
        case Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED:
            if (token)
                token->clear();
            return true;
        default:
            throw Poco::Exception(Poco::format("HTTP error requesting authorization token: (%?i/%s)",
                                               kvt_common::StatusCode(response),
                                               response.getReason()));
        }
    }
    catch (Poco::Exception& exc)
    {
        Exception(exc, context);
    }
    catch (...)
    {
        Exception(context);
    }
    return false;
}

bool CHTTPAuthorizationManger::RequestAgentLogin(std::string* token, int* retryAfter)
{
    std::string record;
    try
    {
        record = DecodeActivationRecord(_loginData, true);
    }
    catch (...)
    {
        if (retryAfter)
            *retryAfter = 0;
        return false;
    }
    return RequestAgentLogin(_proxy, _serverURL, record, _userAgent, token, retryAfter);
}

bool CHTTPAuthorizationManger::RequestAgentLogin(CProxy* proxy, const std::string& serverURL,
                                                 const std::string& activationRecord,
                                                 const std::string& userAgent, std::string* token,
                                                 int* retryAfter)
{
    const std::string context = "exception when requesting login";
    int retry = 0;
    bool result = false;
    try
    {
        Information("Requesting Agent Login");
        Poco::Net::HTTPResponse response;
        std::string answer;
        PostJSON(proxy, serverURL, "/api/agents/login", userAgent, activationRecord, 120, response,
                 answer);
        retry = CHTTPRequest::CheckRetryPeriod(response);
        switch (kvt_common::StatusCode(response))
        {
        case Poco::Net::HTTPResponse::HTTP_OK:
            // A JSON string: the token between its quotes.
            if (answer.size() < 2)
                throw Poco::DataFormatException("malformed agent login answer");
            if (token)
                *token = answer.substr(1, answer.size() - 2);
            result = true;
            break;
        case Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED:
            Warning("Agent Login request unauthorized: %s", response.getReason());
            if (token)
                token->clear();
            result = true;
            break;
        case Poco::Net::HTTPResponse::HTTP_BAD_REQUEST:
            throw Poco::Exception(
                Poco::format("Agent Login request failed (SSL?): %s", response.getReason()));
        default:
            throw Poco::Exception(Poco::format("Agent Login request failed: %s", response.getReason()));
        }
    }
    catch (Poco::Exception& exc)
    {
        Exception(exc, context);
    }
    catch (...)
    {
        Exception(context);
    }
    if (retryAfter)
        *retryAfter = retry;
    return result;
}

bool CHTTPAuthorizationManger::SendAuthorizedRequest(Poco::URI& target, std::istream& requestHead,
                                                     std::istream& requestBody,
                                                     std::ostream& responseHead,
                                                     std::ostream& responseBody,
                                                     Poco::Timespan timeout)
{
    const std::string userAgent = _userAgent;
    std::string token = _accessToken;
    if (token.empty() && !RequestAgentLogin(&token, nullptr))
        token.clear();

    Poco::TemporaryFile bodyFile;
    // Until an answer arrives the exchange counts as failed, not as 200.
    auto response = std::make_unique<Poco::Net::HTTPResponse>(
        Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    bool result = false;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (bodyFile.exists())
            bodyFile.remove();
        Poco::FileOutputStream out(bodyFile.path(), std::ios::binary | std::ios::trunc);
        requestHead.clear();
        requestHead.seekg(0);
        requestBody.clear();
        requestBody.seekg(0);
        Poco::Net::HTTPRequest request;
        request.read(requestHead);
        request.set("Authorization", "Bearer " + token);
        request.set("User-Agent", userAgent);
        if (WaitForRetryPeriod(&timeout))
        {
            result = false;
            break;
        }
        response = std::make_unique<Poco::Net::HTTPResponse>(
            Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        result = CHTTPRequest::SendRequest(_proxy, target, request, requestBody, *response, out,
                                           timeout);
        out.close();
        if (result)
            break;
        const int status = kvt_common::StatusCode(*response);
        if (status != Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED &&
            status != Poco::Net::HTTPResponse::HTTP_FORBIDDEN)
            break;
        if (!RequestAgentLogin(&token, nullptr))
            break;
        UpdateRetryPeriod(*response);
        CloudAccess::AppLogger().information("HTTP authorization failed, retrying");
    }

    if (bodyFile.exists())
    {
        Poco::FileInputStream in(bodyFile.path(), std::ios::binary);
        Poco::StreamCopier::copyStream(in, responseBody, 8192);
    }
    UpdateRetryPeriod(*response);
    response->write(responseHead);
    _accessToken = token;
    return result;
}

bool CHTTPAuthorizationManger::WaitForRetryPeriod(Poco::Timespan* timeout)
{
    const Poco::Timespan allowed = timeout ? *timeout : Poco::Timespan(0);
    Poco::Mutex::ScopedLock lock(s_RetryMutex);
    const Poco::Timestamp::TimeDiff remaining = s_RetryAfter - Poco::Timestamp();
    if (remaining <= 0)
        return false;
    if (remaining > allowed.totalMicroseconds() / 2)
    {
        CloudAccess::AppLogger().warning(Poco::format(
            "aborting HTTP request to to long retry period: %s", FormatRemaining(remaining)));
        return true;
    }
    CloudAccess::AppLogger().debug(
        Poco::format("Pausing for brief retry period: %s", FormatRemaining(remaining)));
    Poco::Thread::sleep(static_cast<long>(remaining / 1000));
    if (timeout)
        *timeout -= Poco::Timespan(remaining);
    return false;
}

bool CHTTPAuthorizationManger::UpdateRetryPeriod(const Poco::Net::HTTPResponse& response)
{
    Poco::Mutex::ScopedLock lock(s_RetryMutex);
    const int seconds = CHTTPRequest::CheckRetryPeriod(response);
    if (seconds == 0)
        return false;
    Poco::Timestamp moment;
    moment += Poco::Timespan(seconds, 0);
    if (moment < s_RetryAfter)
        return false;
    CloudAccess::AppLogger().warning(Poco::format("Resetting retry: %?d seconds", seconds));
    s_RetryAfter = moment;
    return true;
}
