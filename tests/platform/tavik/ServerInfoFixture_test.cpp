// The server-information fixtures: equal when seeded alike, different where they should be.
#include "TavikTestSupport.h"

using namespace tavik_test;

namespace {

osim::Json compared(const std::string& kind)
{
    osim::Server server(seedServer(kind));
    return printsim::compareServerInfo(server);
}

} // namespace

TEST(ServerInfoFixture, SameKindComparesEqualAndTheColourKindsDifferInEverySection)
{
    for (const char* kind : {"colour", "colour2", "bw", "macroman"})
        EXPECT_EQ(osim::stringify(compared(kind)), osim::stringify(compared(kind))) << kind;

    osim::Json colour = compared("colour");
    osim::Json colour2 = compared("colour2");
    for (const char* section : {"name", "productId", "buildVersion", "devices", "features", "attributes", "strings",
                                "files"})
        EXPECT_NE(colour->get(section).toString(), colour2->get(section).toString()) << section;
    // What is specific to one machine is left out.
    EXPECT_FALSE(colour->has("serial"));
    EXPECT_FALSE(colour->getObject("attributes")->getObject("defaults")->getObject("0")->has("eth0_mac_address"));
}

TEST(ServerInfoFixture, BlackAndWhiteHasNoColourFeatures)
{
    osim::Json bw = compared("bw");
    std::string features = bw->get("features").toString();
    EXPECT_NE(std::string::npos, features.find("BlackAndWhite"));
    EXPECT_EQ(std::string::npos, features.find("Color"));
    EXPECT_EQ(std::string::npos, bw->get("attributes").toString().find("ColorMode"));
}

TEST(ServerInfoFixture, UnknownKindIsRefused)
{
    simRoot();
    Poco::File(osim::serverDir("unknown.test")).createDirectories();
    osim::Server server("unknown.test");
    printsim::FixtureSpec fixture;
    fixture.kind = "sepia";
    EXPECT_THROW(printsim::seedServerInfo(server, fixture), Poco::InvalidArgumentException);
    EXPECT_FALSE(Poco::File(server.path("server.json")).exists());
}
