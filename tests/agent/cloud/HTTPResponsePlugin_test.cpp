#include "agent/cloud/HTTPResponsePlugin.h"
#include "platform/pellant/Pellant.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>

#include <gtest/gtest.h>

#include <sstream>

using AgentReportingInterfaces::HTTPResponsePlugin;

namespace {

// Not JSON: the cloud-interface library's initialiser refuses it, the
// plug-in's accepts it, so a load that succeeds reached the plug-in's own.
const std::string kNotJSON = "not json";

PellantState StateOfPellant()
{
    Poco::SharedLibrary library(PELLANT_PATH);  // the loaded one; nothing unloads it
    PellantState state{};
    reinterpret_cast<void (*)(PellantState*)>(library.getSymbol("Pellant_State"))(&state);
    return state;
}

std::pair<long, long> StateOfVariant(const std::string& path)
{
    Poco::SharedLibrary library(path);
    long initialised = -1, terminated = -1;
    reinterpret_cast<void (*)(long*, long*)>(library.getSymbol("Variant_State"))(&initialised,
                                                                                  &terminated);
    return {initialised, terminated};
}

// Request objects for the create entry; the plug-in only keeps references.
class StubResponse : public Poco::Net::HTTPServerResponse
{
public:
    void sendContinue() override {}
    std::ostream& send() override { return _out; }
    void sendFile(const std::string&, const std::string&) override {}
    void sendBuffer(const void*, std::size_t) override {}
    void redirect(const std::string&, HTTPStatus) override {}
    void requireAuthentication(const std::string&) override {}
    bool sent() const override { return false; }

private:
    std::ostringstream _out;
};

class StubRequest : public Poco::Net::HTTPServerRequest
{
public:
    std::istream& stream() override { return _in; }
    const Poco::Net::SocketAddress& clientAddress() const override { return _address; }
    const Poco::Net::SocketAddress& serverAddress() const override { return _address; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *_params; }
    Poco::Net::HTTPServerResponse& response() const override { return _response; }
    bool secure() const override { return false; }

private:
    std::istringstream _in;
    Poco::Net::SocketAddress _address;
    Poco::Net::HTTPServerParams::Ptr _params = new Poco::Net::HTTPServerParams;
    mutable StubResponse _response;
};

}  // namespace

TEST(HTTPResponsePlugin, DefaultNameIsTheBuiltFileName)
{
    EXPECT_EQ("Pellant" + Poco::SharedLibrary::suffix(), Poco::Path(PELLANT_PATH).getFileName());
}

TEST(HTTPResponsePlugin, LoadReachesThePluginsOwnEntriesAndTerminatesOnceWithTheLastCopy)
{
    cloud_test::LogCapture log;
    HTTPResponsePlugin::PluginHandle handle =
        HTTPResponsePlugin::LoadHTTPResponsePlugin(PELLANT_PATH, kNotJSON);
    ASSERT_TRUE(handle);
    EXPECT_EQ(1, log.Count(Poco::Message::PRIO_INFORMATION, std::string("Loading: ") + PELLANT_PATH));
    EXPECT_EQ(1, StateOfPellant().initialised);

    // The agent's own link still reaches the cloud-interface library.
    std::string reason;
    EXPECT_FALSE(Initialize_ICloudInterface(kNotJSON.c_str(), reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(1, StateOfPellant().initialised);

    {
        HTTPResponsePlugin::PluginHandle first = handle;
        HTTPResponsePlugin::PluginHandle second = handle;
        handle = nullptr;
        first = nullptr;
        EXPECT_EQ(0, StateOfPellant().terminated);
    }
    EXPECT_EQ(1, StateOfPellant().terminated);

    // A second load is independent: initialised and terminated once more.
    HTTPResponsePlugin::PluginHandle again =
        HTTPResponsePlugin::LoadHTTPResponsePlugin(PELLANT_PATH, "{}");
    ASSERT_TRUE(again);
    EXPECT_EQ(2, StateOfPellant().initialised);
    again = nullptr;
    EXPECT_EQ(2, StateOfPellant().terminated);
}

TEST(HTTPResponsePlugin, FailuresGiveANullHandleAndAWarning)
{
    struct Case
    {
        std::string path;
        std::string warning;  // the whole "Failed: " line, or its start
        bool loads;           // "Loading: " written
    };
    const std::string missing = "/nonexistent/dir/Pellant.so";
    const Case cases[] = {
        {missing, "Failed: ", false},
        {VARIANT_NO_CREATE_PATH, "Failed: ", true},
        {VARIANT_INIT_FALSE_PATH, std::string("Failed: ") + VARIANT_INIT_FALSE_PATH, true},
        // Its dependency exports an entry of the missing name; that one is refused.
        {VARIANT_NO_TERMINATE_PATH, std::string("Failed: ") + VARIANT_NO_TERMINATE_PATH, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        cloud_test::LogCapture log;
        EXPECT_FALSE(HTTPResponsePlugin::LoadHTTPResponsePlugin(c.path, "{}"));
        EXPECT_EQ(1, log.Count(Poco::Message::PRIO_WARNING, c.warning)) << log.All();
        EXPECT_EQ(c.loads ? 1 : 0, log.Count(Poco::Message::PRIO_INFORMATION, "Loading: "));
    }
    // Lookups come before the initialiser; a refused initialisation is never terminated.
    EXPECT_EQ(std::make_pair(0L, 0L), StateOfVariant(VARIANT_NO_CREATE_PATH));
    EXPECT_EQ(std::make_pair(1L, 0L), StateOfVariant(VARIANT_INIT_FALSE_PATH));
    EXPECT_EQ(std::make_pair(0L, 0L), StateOfVariant(VARIANT_NO_TERMINATE_PATH));
}

TEST(HTTPResponsePlugin, EmptyPathIsSilent)
{
    cloud_test::LogCapture log;
    EXPECT_FALSE(HTTPResponsePlugin::LoadHTTPResponsePlugin("", "{}"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST(HTTPResponsePlugin, PerRequestInterfaceIsFreedWithItsRelease)
{
    HTTPResponsePlugin::PluginHandle handle =
        HTTPResponsePlugin::LoadHTTPResponsePlugin(PELLANT_PATH, "{}");
    ASSERT_TRUE(handle);
    StubRequest request;
    StubResponse response;
    std::ostringstream out;
    {
        HTTPResponsePlugin::CloudInterfacePtr object =
            HTTPResponsePlugin::CreateHTTPResponseInterface(handle, nullptr, request, response, out);
        ASSERT_TRUE(object);
        EXPECT_EQ(1, StateOfPellant().liveInterfaces);
    }
    EXPECT_EQ(0, StateOfPellant().liveInterfaces);
    EXPECT_FALSE(HTTPResponsePlugin::CreateHTTPResponseInterface(
        HTTPResponsePlugin::PluginHandle(), nullptr, request, response, out));
}
