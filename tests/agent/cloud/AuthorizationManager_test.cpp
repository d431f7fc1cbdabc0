#include "agent/cloud/HTTPAuthorizationManager.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

typedef CHTTPAuthorizationManger::LoginData LoginData;

// Reaches the run's cipher to decrypt what the manager encrypted.
class Manager : public CHTTPAuthorizationManger
{
public:
    explicit Manager(const LoginData& data, const std::string& cipher = "aes256")
        : CHTTPAuthorizationManger(nullptr, "http://127.0.0.1:9/base?k=v", cipher, data)
    {
    }
    std::string Decrypt(const std::string& text) const
    {
        Poco::SharedPtr<Poco::Crypto::Cipher> cipher = RunCipher();
        return cipher->decryptString(text, Poco::Crypto::Cipher::ENC_BASE64);
    }
};

Poco::AutoPtr<Poco::Util::MapConfiguration> Config(const LoginData& values)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    for (const auto& value : values)
        config->setString(value.first, value.second);
    return config;
}

}  // namespace

TEST(AuthorizationManager, LoginDataDefaults)
{
    struct Case
    {
        const char* name;
        LoginData given;
        const char* defaultSecretSetting;  // null: no application object
        std::string clientID;
        std::string clientSecret;
    };
    const std::string defaultID = "GczqlroJucBuqbhm";
    const Case cases[] = {
        {"activation only", {{"ActivationObject", "abc"}}, nullptr, defaultID, "abc"},
        {"given secret stays", {{"ClientSecret", "mine"}, {"ActivationObject", "abc"}}, nullptr,
         defaultID, "mine"},
        {"empty activation", {{"ActivationObject", ""}}, "QWERTYUIOPASDFGH", defaultID, ""},
        {"setting", {}, "QWERTYUIOPASDFGH", defaultID, "QWERTYUIOPASDFGH"},
        {"no setting", {}, nullptr, defaultID, ""},
        {"given id stays", {{"ClientID", "someone"}}, nullptr, "someone", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<cloud_test::TestApplication> app;
        if (c.defaultSecretSetting)
        {
            app = std::make_unique<cloud_test::TestApplication>();
            app->Set("DefaultClientSecret", c.defaultSecretSetting);
        }
        Manager manager(c.given);
        EXPECT_EQ(c.clientID, manager.SeeLoginData().at("ClientID"));
        EXPECT_EQ(c.clientSecret, manager.SeeLoginData().at("ClientSecret"));
    }
}

TEST(AuthorizationManager, UserAgentKeepsBundleSeparators)
{
    const std::string head =
        "SarrowAgent/1 (" + Poco::Environment::osName() + "; VERSION.GITHASH; MacOS/AMD64) ";
    EXPECT_EQ(head + "/ ()", Manager(LoginData{}).SeeUserAgent());
    EXPECT_EQ(head + "Tool/2.1 (x; y)",
              CHTTPAuthorizationManger::FormAgentName(
                  {{"BundleName", "Tool"}, {"BundleVersion", "2.1"}, {"BundleExtensions", "x; y"}}));
}

TEST(AuthorizationManager, LoginDataFromTheConfiguration)
{
    struct Case
    {
        const char* name;
        LoginData settings;
        LoginData expected;
        bool tokenObject;  // s_getEncryptedAgentTokenObject alone succeeds
    };
    const Case cases[] = {
        {"nothing set", {}, {{"ActivationObject", ""}}, false},
        {"plain only", {{"ActivateObject", "cGxhaW4="}}, {{"ActivationObject", "cGxhaW4="}}, true},
        {"both: enciphered one, not decoded",
         {{"ActivateObject", "cGxhaW4="}, {"ActivateObjectEx", "U2FsdGVk+/=="}},
         {{"ActivationObject", "U2FsdGVk+/=="}}, true},
        {"bundle keys present only",
         {{"BundleName", "Tool"}, {"BundleExtensions", ""}},
         {{"ActivationObject", ""}, {"BundleName", "Tool"}, {"BundleExtensions", ""}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto config = Config(c.settings);
        LoginData data;
        EXPECT_TRUE(CHTTPAuthorizationManger::ExtractAuthData(*config, &data));
        EXPECT_EQ(c.expected, data);

        std::string object = "unchanged";
        std::string error;
        EXPECT_EQ(c.tokenObject, s_getEncryptedAgentTokenObject(*config, object, &error));
        if (!c.tokenObject)
        {
            EXPECT_EQ("unchanged", object);
            EXPECT_EQ("Could not get the token object.", error);
        }
    }
    // Items already present are never overwritten.
    LoginData data{{"ActivationObject", "kept"}, {"BundleName", "kept"}};
    EXPECT_TRUE(CHTTPAuthorizationManger::ExtractAuthData(
        *Config({{"ActivateObject", "x"}, {"BundleName", "Tool"}}), &data));
    EXPECT_EQ("kept", data["ActivationObject"]);
    EXPECT_EQ("kept", data["BundleName"]);
}

TEST(AuthorizationManager, ItemsAreEncryptedWithAKeyOfTheRun)
{
    const std::string longSecret(300, 's');
    Manager manager(LoginData{{"ActivationObject", longSecret}});
    std::string id, secret;
    ASSERT_TRUE(manager.EncryptAuthItem("ClientID", &id));
    ASSERT_TRUE(manager.EncryptAuthItem("ClientSecret", &secret));
    EXPECT_EQ("GczqlroJucBuqbhm", manager.Decrypt(id));
    EXPECT_EQ(longSecret, manager.Decrypt(secret));
    EXPECT_EQ(std::string::npos, secret.find('\n'));
    EXPECT_EQ(std::string::npos, secret.find('\r'));
    EXPECT_NE(std::string::npos, secret.find_first_not_of('s'));

    std::string again;
    ASSERT_TRUE(manager.EncryptAuthItem("ClientID", &again));
    EXPECT_EQ(id, again);

    std::string other;
    ASSERT_TRUE(Manager(LoginData{{"ActivationObject", longSecret}}).EncryptAuthItem("ClientID", &other));
    EXPECT_NE(id, other);

    std::string untouched = "unchanged";
    EXPECT_FALSE(manager.EncryptAuthItem("NoSuchItem", &untouched));
    EXPECT_EQ("unchanged", untouched);

    EXPECT_THROW(Manager(LoginData{}, "no-such-cipher"), Poco::Exception);
}

TEST(AuthorizationManager, OnlyAnEncryptionWithAnOutputIsKept)
{
    Manager manager(LoginData{{"ActivationObject", "first"}});
    EXPECT_TRUE(manager.EncryptAuthItem("ClientSecret", nullptr));
    manager.UpdateLoginData({{"ClientSecret", "second"}}, true);
    std::string secret;
    ASSERT_TRUE(manager.EncryptAuthItem("ClientSecret", &secret));
    EXPECT_EQ("second", manager.Decrypt(secret));

    manager.UpdateLoginData({{"ClientSecret", "third"}}, true);
    std::string cached;
    ASSERT_TRUE(manager.EncryptAuthItem("ClientSecret", &cached));
    EXPECT_EQ(secret, cached);
}

TEST(AuthorizationManager, UpdateLoginDataKeepsOrReplaces)
{
    Manager manager(LoginData{});
    manager.UpdateLoginData({{"A", "1"}, {"B", "2"}}, false);
    manager.UpdateLoginData({{"B", "3"}}, true);
    EXPECT_EQ((LoginData{{"A", "1"}, {"B", "3"}}), manager.SeeLoginData());
    manager.UpdateLoginData({{"B", "3"}}, false);
    EXPECT_EQ((LoginData{{"B", "3"}}), manager.SeeLoginData());
}

TEST(AuthorizationManager, MakeURLTakesOnlyTheTargetsPath)
{
    Manager manager(LoginData{});
    std::string url;
    ASSERT_TRUE(manager.MakeURL("/api/x?y=1#frag", &url));
    EXPECT_EQ("http://127.0.0.1:9/api/x?k=v", url);

    url = "unchanged";
    EXPECT_FALSE(manager.MakeURL("http://[::1", &url));
    EXPECT_EQ("unchanged", url);
}
