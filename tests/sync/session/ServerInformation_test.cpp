// The server information JSON, in UTF-8 whatever the server's encoding, and
// the proxy settings.
#include "sync/session/OstrelInformation.h"
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/RegularExpression.h>

using kvt_common::OstrelInformation;
using kvt_common::OstrelSession;
using namespace session_test;

namespace {

struct Info {
    explicit Info(const std::string& address)
        : session(connectTo(address))
    {
        ok = OstrelInformation::GetVelmarInformation(session->ServerHandle(), &json);
    }
    std::string attribute(const std::string& name) const
    {
        return json.getObject("attributes")->optValue<std::string>(name, "<none>");
    }
    Poco::SharedPtr<OstrelSession> session;
    Poco::JSON::Object json;
    bool ok = false;
};

std::string devnames(const Poco::JSON::Object& json)
{
    std::string all;
    auto list = json.getArray("devnames");
    for (std::size_t i = 0; list && i < list->size(); ++i)
        all += list->getElement<std::string>(static_cast<unsigned>(i)) + "|";
    return all;
}

} // namespace

TEST(ServerInformation, ColourServerIdentityAttributesDevicesFeatures)
{
    Books books;
    Info info(seedServer("colour"));
    EXPECT_TRUE(info.ok);
    EXPECT_EQ("PRESS-COLOUR-01", info.json.getValue<std::string>("servername"));
    EXPECT_EQ("SN-4471-0091", info.json.getValue<std::string>("serialnumber"));
    EXPECT_EQ("3.2.0.118", info.json.getValue<std::string>("buildversion"));
    EXPECT_EQ("VX 8800 Colour", info.attribute("ModelName"));
    EXPECT_EQ("Press A", info.attribute("NickName")); // the first quoted part
    EXPECT_EQ(7u, info.json.getObject("attributes")->size());
    const std::string pc = info.attribute("PCFileName");
    EXPECT_TRUE(Poco::RegularExpression("^vx8800c\\.ppd \\([0-9a-f]{32}vx8800c\\.ppd\\)$").match(pc)) << pc;
    EXPECT_EQ("dev0|Colour Press 1|", devnames(info.json));
    EXPECT_EQ("yes", info.json.getObject("features")->getValue<std::string>("VirtualPrinter"));
    info.session = nullptr;
    books.expectBalanced();
}

TEST(ServerInformation, MacRomanTextsArriveAsUTF8)
{
    Books books;
    Info info(seedServer("macroman"));
    EXPECT_TRUE(info.ok);
    EXPECT_EQ("Presse Caf\xC3\xA9", info.json.getValue<std::string>("servername"));
    EXPECT_EQ("Presse Caf\xC3\xA9 \xE2\x80\x93 Z\xC3\xBCrich", info.attribute("NickName"));
    EXPECT_EQ("VX 8800 Couleur \xE2\x80\x93 \xC3\xA9" "dition Z\xC3\xBCrich", info.attribute("ModelName"));
    EXPECT_EQ("dev0|Presse Couleur \xE2\x80\x93 Z\xC3\xBCrich|", devnames(info.json));
    // The session's converter gives the same text from the raw device name.
    EXPECT_EQ("Presse Couleur \xE2\x80\x93 Z\xC3\xBCrich",
              OstrelSession::LookupUTF8Converter(info.session->Encoding())->Convert(info.session->DeviceName()));
    info.session = nullptr;
    books.expectBalanced();
}

TEST(ServerInformation, FailedPartsLeaveTheRestFilled)
{
    Books books;
    {
        // One missing default empties "attributes" only.
        const std::string address = seedServer("colour");
        server(address).update("server.json", [](osim::Json& doc) {
            doc->getObject("attributes")->getObject("defaults")->getObject("0")->remove("eth0_mac_address");
            return true;
        });
        Info info(address);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(0u, info.json.getObject("attributes")->size());
        EXPECT_EQ("PRESS-COLOUR-01", info.json.getValue<std::string>("servername"));
        EXPECT_EQ(2u, info.json.getArray("devnames")->size());
        EXPECT_EQ(8u, info.json.getObject("features")->size());
    }
    {
        // A failing product id alone fails the read; every member is filled.
        const std::string address = seedServer("colour");
        setFaults(address, R"({"functions": {"SERVER_getProductID": {"status": -101}}})");
        Info info(address);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(7u, info.json.getObject("attributes")->size());
        EXPECT_TRUE(info.json.has("servername"));
    }
    {
        // No server at all: the three collections are there, empty; members held before are gone.
        Poco::JSON::Object json;
        json.set("stale", 1);
        EXPECT_FALSE(OstrelInformation::GetVelmarInformation(nullptr, &json));
        EXPECT_FALSE(json.has("stale"));
        EXPECT_FALSE(json.has("servername"));
        EXPECT_EQ(0u, json.getObject("attributes")->size());
        EXPECT_EQ(0u, json.getArray("devnames")->size());
        EXPECT_EQ(0u, json.getObject("features")->size());
    }
    books.expectBalanced();
}

TEST(ServerInformation, HashedFileNameAndQuotes)
{
    const std::string empty = OstrelSession::EncryptPCFilename("");
    EXPECT_TRUE(Poco::RegularExpression("^[0-9a-f]{32}$").match(empty)) << empty;
    EXPECT_NE(OstrelSession::EncryptPCFilename("a.ppd").substr(0, 32),
              OstrelSession::EncryptPCFilename("b.ppd").substr(0, 32));
    EXPECT_EQ("a.ppd", OstrelSession::EncryptPCFilename("a.ppd").substr(32));
    EXPECT_EQ(OstrelSession::EncryptPCFilename("a.ppd"), OstrelSession::EncryptPCFilename("a.ppd"));
    // The salt enters the digest: it is not the plain digest of the name.
    EXPECT_NE("d41d8cd98f00b204e9800998ecf8427e", empty);

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"\"", "\""}, {"\"ab", "a"}, {"\"x\"", "x"}, {"plain", "plain"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(c.out, OstrelSession::StripQuotes(c.in)) << c.in;
}

TEST(ServerInformation, ProxySettings)
{
    Books books;
    const std::string address = seedServer("colour");
    auto s = connectTo(address);
    ASSERT_TRUE(s);
    auto setDefaults = [&](std::map<std::string, std::string> values) {
        server(address).update("server.json", [&](osim::Json& doc) {
            auto d = doc->getObject("attributes")->getObject("defaults")->getObject("0");
            for (const auto& v : values)
                d->set(v.first, v.second);
            return true;
        });
    };
    Poco::JSON::Object proxy;
    EXPECT_FALSE(OstrelSession::GetProxySettings(s->ServerHandle(), 0, &proxy)); // "no"
    EXPECT_EQ(0u, proxy.size());

    setDefaults({{"UPDATE_proxyEnable", "TRUE"}, {"UPDATE_proxyPass", "s3cret"}});
    ASSERT_TRUE(OstrelSession::GetProxySettings(s->ServerHandle(), 0, &proxy));
    EXPECT_EQ(2u, proxy.size());
    EXPECT_EQ("s3cret", proxy.getValue<std::string>("Password"));
    EXPECT_EQ("True", proxy.getValue<std::string>("Enabled"));

    setDefaults({{"UPDATE_proxyServer", "proxy.test"}, {"UPDATE_proxyPort", "3128"}});
    Poco::JSON::Object full;
    ASSERT_TRUE(OstrelSession::GetProxySettings(s->ServerHandle(), 0, &full));
    EXPECT_EQ("proxy.test", full.getValue<std::string>("Server"));
    EXPECT_EQ("3128", full.getValue<std::string>("Port"));
    EXPECT_FALSE(full.has("UserName"));

    EXPECT_FALSE(OstrelSession::GetProxySettings(nullptr, 0, nullptr));
    s = nullptr;
    books.expectBalanced();
}
