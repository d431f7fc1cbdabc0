// The catalog part of the printsim fixtures and its comparison form.
#include "tests/platform/snedd/SneddTestSupport.h"

#include <Poco/String.h>

#include <gtest/gtest.h>

#include <set>

using namespace snedd_test;

namespace {

TEST(CatalogFixtureTest, ServersOfOneFixtureCompareEqualAndTheTwoColourServersDifferEverywhere)
{
    kvt_test::SimRoot root;
    for (const char* kind : {"colour", "colour2", "bw", "macroman"}) {
        CatalogServer a = seed(kind), b = seed(kind);
        EXPECT_EQ(compared(*a.server), compared(*b.server)) << kind;
    }
    CatalogServer colour = seed("colour"), colour2 = seed("colour2");
    osim::Json one = printsim::compareCatalog(*colour.server);
    osim::Json two = printsim::compareCatalog(*colour2.server);
    auto part = [](const osim::Json& all, const char* section) {
        osim::Json o = new Poco::JSON::Object;
        o->set(section, all->get(section));
        return osim::stringify(o);
    };
    for (const char* section : {"columns", "ppdKeys", "media", "trays"}) {
        EXPECT_NE(part(one, section), part(two, section)) << section;
    }
}

TEST(CatalogFixtureTest, TheColourServerHoldsWhatTheSyncHasToHandle)
{
    kvt_test::SimRoot root;
    CatalogServer colour = seed("colour");
    OstrelServerHandle* h = colour.handle;
    int duplicates = 0, locked = 0, inUse = 0, templates = 0, associated = 0;
    std::set<std::string> names;
    for (const auto& m : mediaMap(h)) {
        duplicates += !names.insert(Poco::toLower(m.second)).second;
        const int status = statusOf(h, m.first);
        locked += status == PC_STATUS_LOCKED;
        templates += status == PC_STATUS_TEMPLATE;
        inUse += status == 102 || (status >= 104 && status <= 108);
        char* front = nullptr;
        char* back = nullptr;
        ASSERT_EQ(PCAT_getColorProfileAssociation(h, m.first, &front, &back, nullptr), 0);
        associated += front != nullptr;
        freeBlock(front);
        freeBlock(back);
    }
    EXPECT_EQ(names.size() + duplicates, 30u);
    EXPECT_EQ(duplicates, 2);
    EXPECT_EQ(locked, 3);    // one of them a template
    EXPECT_EQ(templates, 2); // not locked
    EXPECT_EQ(inUse, 6);     // a job, a preset, a printer and three trays
    EXPECT_EQ(associated, 7);

    osim::Json compared = printsim::compareCatalog(*colour.server);
    EXPECT_EQ(compared->getArray("trays")->size(), 4u);
    EXPECT_EQ(osim::stringify(compared).find("\"mid\""), std::string::npos) << "ids are left out";
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
}

TEST(CatalogFixtureTest, ScaleOptionsGiveManyMediaAndColumns)
{
    kvt_test::SimRoot root;
    CatalogServer big = seed("colour", "UTF-8", 500, 40);
    char** names = nullptr;
    char** display = nullptr;
    int32_t columns = 0;
    ASSERT_EQ(PCAT_getVisibleColumnNames(big.handle, "en_US", &names, &display, &columns, nullptr), 0);
    EXPECT_EQ(columns, 40);
    int32_t* ids = nullptr;
    char** rowNames = nullptr;
    char** statuses = nullptr;
    PCAT_Row* rows = nullptr;
    int32_t count = 0;
    ASSERT_EQ(PCAT_getAllRowsEx(big.handle, "en_US", names, columns, &ids, &rowNames, &statuses, &rows, &count,
                                nullptr),
              0);
    EXPECT_EQ(count, 500);
    EXPECT_STREQ(rows[count - 1].values[39], (std::string(rows[count - 1].values[0]) + "/Column40").c_str());
    PCAT_freeRows(rows, count);
    freeBlock(ids);
    freeList(rowNames, count);
    freeList(statuses, count);
    freeList(names, columns);
    freeList(display, columns);
    EXPECT_EQ(compared(*big.server), compared(*seed("colour", "UTF-8", 500, 40).server));
    EXPECT_EQ(osim::outstandingBlocks(), 0u);
}

} // namespace
