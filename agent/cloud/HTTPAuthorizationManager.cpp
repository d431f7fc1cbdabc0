#include "agent/cloud/HTTPAuthorizationManager.h"

#include "agent/webservices/SignatureTool.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

namespace {

const char* const kDefaultClientID = "GczqlroJucBuqbhm";

std::string Item(const CHTTPAuthorizationManger::LoginData& data, const std::string& name)
{
    auto it = data.find(name);
    return it == data.end() ? std::string() : it->second;
}

// The application's setting; empty without an application or the key.
std::string AppSetting(const std::string& key)
{
    try
    {
        return Poco::Util::Application::instance().config().getString(key, "");
    }
    catch (Poco::Exception&)
    {
        return std::string();
    }
}

}  // namespace

CHTTPAuthorizationManger::CHTTPAuthorizationManger(CProxy* proxy, const std::string& serverURL,
                                                   const std::string& cipherName,
                                                   const LoginData& loginData)
    : _proxy(proxy), _serverURL(serverURL), _loginData(loginData),
      _userAgent(FormAgentName(loginData))
{
    SignatureTool tool(Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);
    auto activation = _loginData.find("ActivationObject");
    const std::string secret =
        activation != _loginData.end() ? activation->second : AppSetting("DefaultClientSecret");
    _loginData.emplace("ClientID", kDefaultClientID);
    _loginData.emplace("ClientSecret", secret);

    // Password and salt exist only inside the cipher.
    std::string password;
    std::string salt;
    if (tool.MakeRandomPassphrase(128, &password) && tool.MakeRandomPassphrase(128, &salt))
    {
        Poco::Crypto::CipherKey key(cipherName, password, salt, 2000, "md5");
        _cipher = Poco::Crypto::CipherFactory::defaultFactory().createCipher(key);
    }
}

CHTTPAuthorizationManger::~CHTTPAuthorizationManger() = default;

std::string CHTTPAuthorizationManger::FormAgentName(const LoginData& loginData)
{
    return "SarrowAgent/1 (" + Poco::Environment::osName() +
           "; VERSION.GITHASH; MacOS/AMD64) " + Item(loginData, "BundleName") + "/" +
           Item(loginData, "BundleVersion") + " (" + Item(loginData, "BundleExtensions") + ")";
}

bool CHTTPAuthorizationManger::ExtractAuthData(const Poco::Util::AbstractConfiguration& config,
                                               LoginData* loginData)
{
    try
    {
        std::string activation;
        s_getEncryptedAgentTokenObject(config, activation, nullptr);
        if (loginData)
            loginData->emplace("ActivationObject", activation);
        for (const char* key : {"BundleName", "BundleVersion", "BundleExtensions"})
        {
            if (config.has(key) && loginData)
                loginData->emplace(key, config.getString(key, ""));
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool CHTTPAuthorizationManger::EncryptString(std::string text, std::string* output)
{
    if (!_cipher)
        return false;
    std::string encrypted = _cipher->encryptString(text, Poco::Crypto::Cipher::ENC_BASE64_NO_LF);
    if (output)
        *output = encrypted;
    return true;
}

bool CHTTPAuthorizationManger::EncryptAuthItem(std::string item, std::string* output)
{
    Poco::FastMutex::ScopedLock lock(_loginLock);
    auto cached = _encrypted.find(item);
    if (cached != _encrypted.end())
    {
        if (output)
            *output = cached->second;
        return true;
    }
    auto value = _loginData.find(item);
    if (value == _loginData.end())
        return false;
    const bool done = EncryptString(value->second, output);
    if (done && output)
        _encrypted[item] = *output;
    return done;
}

bool CHTTPAuthorizationManger::MakeURL(std::string target, std::string* output)
{
    try
    {
        const Poco::URI request(target);
        Poco::URI url(_serverURL);
        url.setPath(request.getPath());
        if (output)
            *output = url.toString();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool s_getEncryptedAgentTokenObject(const Poco::Util::AbstractConfiguration& config,
                                    std::string& output, std::string* error)
{
    try
    {
        const std::string plain = config.getString("ActivateObject", "");
        const std::string enciphered = config.getString("ActivateObjectEx", "");
        if (!plain.empty() || !enciphered.empty())
        {
            output = enciphered.empty() ? plain : enciphered;
            return true;
        }
    }
    catch (...)
    {
    }
    if (error)
        *error = "Could not get the token object.";
    return false;
}
