// Catalog servers for the Snedd tests: seeded from a fixture, connected.
#pragma once

#include "platform/snedd/SneddCatalog.h"
#include "tests/support/SimRoot.h"
#include "tools/printsim/Fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace snedd_test {

struct CatalogServer {
    std::string address;
    std::shared_ptr<osim::Server> server;
    std::shared_ptr<OstrelServerHandle> connection; // disconnected with the last copy
    OstrelServerHandle* handle = nullptr;
};

// A new server (unique address) seeded with the fixture's catalog only.
CatalogServer seed(const std::string& kind, const std::string& encoding = "UTF-8", int media = 0,
                   int mediaColumns = 0);

// Releases as the program does (ostrel_free, freeStringList).
void freeBlock(void* block);
void freeList(char** list, int32_t count);

// Media id by name ("DescriptiveName" + "Dimension"); -1 when none.
int32_t midOf(OstrelServerHandle* handle, const std::string& name);
// Media ids to names, in catalog order.
std::map<int32_t, std::string> mediaMap(OstrelServerHandle* handle);
std::string exportText(OstrelServerHandle* handle);
int32_t statusOf(OstrelServerHandle* handle, int32_t mid);
std::string compared(osim::Server& server);

// A colour server per test; every test ends with nothing outstanding and no
// bad release.
class ColourCatalogTest : public ::testing::Test {
protected:
    kvt_test::SimRoot root;
    CatalogServer colour = seed("colour");
    OstrelServerHandle* h = colour.handle;

    void TearDown() override;
};

} // namespace snedd_test
