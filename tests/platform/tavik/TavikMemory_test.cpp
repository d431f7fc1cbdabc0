// The accounting of what the frameworks hand out: leaks and bad releases are journalled.
#include "TavikTestSupport.h"

#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

using namespace tavik_test;

TEST(TavikMemory, ALeakAndBadReleasesAreReported)
{
    std::string address = seedServer("colour");
    OstrelServerHandle* h = connectTo(address);
    char** names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, DEV_getDeviceNameList(h, &names, &count, nullptr));
    EXPECT_EQ(0, freeStringList(names, count));
    EXPECT_NE(0, freeStringList(names, count)); // double release, refused without touching the list
    OstrelServerInfo* info = nullptr;
    ASSERT_EQ(0, SERVER_getInfo(h, &info, nullptr));
    EXPECT_NE(0, ostrel_free(info)); // a record with its own release call
    EXPECT_EQ(0, SERVER_freeInfo(h, info, nullptr));
    EXPECT_NE(0, SERVER_freeInfo(h, info, nullptr));
    char* leaked = nullptr;
    ASSERT_EQ(0, SERVER_getProductID(h, &leaked, nullptr));
    INIT_disconnect(h, nullptr);
    ostrel_unload();

    auto bad = journal(address);
    int badLines = 0;
    for (const auto& line : bad)
        badLines += line->getValue<std::string>("fn").rfind("bad release: ", 0) == 0;
    EXPECT_EQ(3, badLines);
    auto unload = journal(address, "ostrel_unload");
    ASSERT_EQ(1u, unload.size());
    osim::Json args = unload[0]->getObject("args");
    EXPECT_EQ(1, args->getValue<int>("outstanding"));
    EXPECT_EQ(3, args->getValue<int>("badReleases"));
    EXPECT_EQ(1, args->getObject("kinds")->getValue<int>("text"));
    std::free(leaked); // off the books since the unload; freed so the sanitizer run stays clean
}

TEST(TavikMemory, EverythingReleasedLeavesNothingOutstanding)
{
    std::string address = seedServer("bw");
    OstrelServerHandle* h = connectTo(address);
    OstrelServerInfo* info = nullptr;
    ASSERT_EQ(0, SERVER_getInfo(h, &info, nullptr));
    char* id = nullptr;
    ASSERT_EQ(0, SERVER_getProductID(h, &id, nullptr));
    char** names = nullptr;
    int32_t count = 0;
    ASSERT_EQ(0, DEV_getPrettyDeviceNameList(h, &names, &count, nullptr));
    SERVER_freeInfo(h, info, nullptr);
    ostrel_free(id);
    freeStringList(names, count);
    INIT_disconnect(h, nullptr);
    ostrel_unload();
    osim::Json args = journal(address, "ostrel_unload").back()->getObject("args");
    EXPECT_EQ(0, args->getValue<int>("outstanding"));
    EXPECT_EQ(0, args->getValue<int>("badReleases"));
}
