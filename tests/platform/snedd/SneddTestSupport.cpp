#include "tests/platform/snedd/SneddTestSupport.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <atomic>

namespace snedd_test {

CatalogServer seed(const std::string& kind, const std::string& encoding, int media, int mediaColumns)
{
    static std::atomic<int> next{1};
    CatalogServer s;
    s.address = "10.11.0." + std::to_string(next++);
    Poco::File(osim::serverDir(s.address)).createDirectories();
    osim::Server raw(s.address);
    osim::Json info = new Poco::JSON::Object;
    info->set("encoding", encoding);
    raw.write("server.json", info);
    printsim::FixtureSpec fixture;
    fixture.kind = kind;
    fixture.address = s.address;
    fixture.media = media;
    fixture.mediaColumns = mediaColumns;
    printsim::seedCatalog(raw, fixture);
    s.server = osim::findServer(s.address);
    s.handle = osim::connect(s.server, "admin");
    s.connection.reset(s.handle, [](OstrelServerHandle* h) { osim::disconnect(h); });
    return s;
}

void freeBlock(void* block)
{
    EXPECT_TRUE(osim::releaseBlock(block, {"text", "buffer"}, "ostrel_free"));
}

void freeList(char** list, int32_t count)
{
    if (list && count > 0) {
        EXPECT_TRUE(osim::releaseStringList(list, count, "freeStringList"));
    }
}

std::map<int32_t, std::string> mediaMap(OstrelServerHandle* handle)
{
    std::map<int32_t, std::string> out;
    int32_t* ids = nullptr;
    char** names = nullptr;
    int32_t n = 0;
    EXPECT_EQ(PCAT_getMIDs(handle, &ids, &names, &n, nullptr), 0);
    for (int32_t i = 0; i < n; ++i) {
        out.emplace(ids[i], names[i]);
    }
    freeBlock(ids);
    freeList(names, n);
    return out;
}

int32_t midOf(OstrelServerHandle* handle, const std::string& name)
{
    for (const auto& m : mediaMap(handle)) {
        if (m.second == name) {
            return m.first;
        }
    }
    return -1;
}

std::string exportText(OstrelServerHandle* handle)
{
    char* buffer = nullptr;
    int32_t length = 0;
    EXPECT_EQ(PCAT_export(handle, &buffer, &length, nullptr), 0);
    if (!buffer) {
        return "";
    }
    EXPECT_GT(length, 0);
    EXPECT_EQ(buffer[length - 1], '\0');
    std::string text(buffer, std::size_t(length - 1));
    freeBlock(buffer);
    return text;
}

int32_t statusOf(OstrelServerHandle* handle, int32_t mid)
{
    PC_Status status = PC_Status(0);
    int rc = PCAT_getPCRowStatus(handle, mid, &status, nullptr);
    return rc == 0 ? int32_t(status) : rc;
}

std::string compared(osim::Server& server)
{
    return osim::stringify(printsim::compareCatalog(server));
}

void ColourCatalogTest::TearDown()
{
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
    EXPECT_EQ(osim::badReleases(), 0u);
}

} // namespace snedd_test
