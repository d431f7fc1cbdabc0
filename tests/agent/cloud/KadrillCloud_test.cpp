// The application's own cloud helpers: activation data, proxy and a cloud
// interface made from its configuration.
#include "agent/Kadrill.h"

#include "tests/support/LocalCloudProcess.h"
#include "tests/platform/TestProxy.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

class KadrillCloudTest : public ::testing::Test
{
protected:
    KadrillCloudTest() : app(new Kadrill), settings(new Poco::Util::MapConfiguration)
    {
        app->config().add(settings, -200, false);
    }

    Poco::AutoPtr<Kadrill> app;
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings;
};

TEST_F(KadrillCloudTest, ActivationDataHoldsTheDecodedTokenOrNothing)
{
    const struct
    {
        std::map<std::string, std::string> config;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{{"ActivateObject", "dG9rZW4tMQ=="}}, "{\"securityCode\":\"token-1\"}"},
        {{{"ActivateObject", "dHdvIHdvcmRz"}}, ""},  // "two words" is no token
    };
    for (const auto& c : cases)
    {
        settings->clear();
        for (const auto& entry : c.config)
            settings->setString(entry.first, entry.second);
        EXPECT_EQ(c.expected, app->LookupActivationData());
    }
}

TEST_F(KadrillCloudTest, CloudInterfaceReachesTheConfiguredServiceThroughTheProxy)
{
    kvt_test::LocalCloudProcess cloud({"--device-id", "device-42"});
    kvt_test::TestProxy proxy("agent", "pw-3301");
    settings->setString("Server", cloud.url());
    settings->setString("Proxy.Enabled", "True");
    settings->setString("Proxy.Server", "127.0.0.1");
    settings->setString("Proxy.Port", std::to_string(proxy.port()));
    settings->setString("Proxy.UserName", "agent");
    settings->setString("Proxy.Password", "pw-3301");

    auto made = app->CreateExtWebServer();
    ASSERT_TRUE(made);
    std::string device;
    EXPECT_EQ(0, made->GetDeviceID(device));
    EXPECT_EQ("device-42", device);
    EXPECT_EQ(1, proxy.forwards());
    made = nullptr;
    EXPECT_EQ(0, CloudInterface::OpenInterfaces());

    // A proxy the library refuses gives no interface rather than a direct one.
    settings->remove("Proxy.Port");
    EXPECT_FALSE(app->CreateProxy(app->config()));
    EXPECT_FALSE(app->CreateExtWebServer());
    settings->setString("Proxy.Enabled", "False");
    settings->setString("Server", "not a url");
    EXPECT_FALSE(app->CreateExtWebServer());
    Terminate_ICloudInterface();
}

}  // namespace
