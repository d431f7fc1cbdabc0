// Media lists: the export the retrieval stores and the import the apply
// makes, its refusals and an injected fault.
#include "tests/platform/snedd/SneddTestSupport.h"

#include "platform/snedd/SneddStore.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace snedd_test;

namespace {

class SneddMediaListTest : public ColourCatalogTest {
protected:
    int import(OstrelServerHandle* handle, const std::string& text, int flag)
    {
        return PCAT_import(handle, text.c_str(), int32_t(text.size() + 1), flag, nullptr);
    }
};

// The one "Media" element of the medium with that id, as a media list.
std::string cutOut(const std::string& exported, int32_t mid)
{
    const std::string marker = "<Media QOR:MID=\"" + std::to_string(mid) + "\"";
    const std::size_t at = exported.find(marker);
    const std::size_t end = exported.find("/>", at);
    const std::size_t listEnd = exported.find("<MediaList>") + 11;
    return exported.substr(0, listEnd) + "\n" + exported.substr(at, end + 2 - at) + "\n  </MediaList>\n</PaperCatalog>\n";
}

TEST_F(SneddMediaListTest, ExportedListImportedElsewhereGivesTheSameMedia)
{
    const std::string exported = exportText(h);
    EXPECT_EQ(exported.compare(0, 5, "<?xml"), 0);
    EXPECT_NE(exported.find("QOR:FrontColorProfile=\"%1\""), std::string::npos);
    EXPECT_NE(exported.find("QOR:Publish=\"no\""), std::string::npos);

    // An empty catalog of the same layout takes the whole list.
    CatalogServer empty = seed("colour");
    for (int32_t mid : snedd::mediaIds(*empty.server)) {
        empty.server->remove(snedd::mediaDoc(mid));
    }
    ASSERT_TRUE(mediaMap(empty.handle).empty());
    ASSERT_EQ(import(empty.handle, exported, 1), 0);

    auto media = [](osim::Server& s) {
        osim::Json o = new Poco::JSON::Object;
        o->set("media", printsim::compareCatalog(s)->getArray("media"));
        return osim::stringify(o);
    };
    EXPECT_EQ(media(*empty.server), media(*colour.server));
    // Ids are that server's own: new ones after the highest it ever gave.
    EXPECT_EQ(mediaMap(empty.handle).begin()->first, 31);
}

TEST_F(SneddMediaListTest, ImportMergesByIdentifierOrAddsAndKeepsIdsStable)
{
    const std::string exported = exportText(h);
    const auto before = mediaMap(h);
    const std::string compareBefore = compared(*colour.server);

    // Its own list merged back changes nothing, locked media included.
    ASSERT_EQ(import(h, exported, 1), 0);
    EXPECT_EQ(mediaMap(h), before);
    EXPECT_EQ(compared(*colour.server), compareBefore);

    // Added (flag 0) or merged under another name: a new medium with a new id.
    const int32_t bond = midOf(h, "Bond210x297");
    const std::string one = cutOut(exported, bond);
    ASSERT_EQ(import(h, one, 0), 0);
    std::string renamed = one;
    renamed.replace(renamed.find("\"Bond\""), 6, "\"Bond Extra\"");
    ASSERT_EQ(import(h, renamed, 1), 0);
    const auto after = mediaMap(h);
    ASSERT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(after.at(31), "Bond210x297");
    EXPECT_EQ(after.at(32), "Bond Extra210x297");

    // A deleted medium's id is never given again.
    ASSERT_EQ(PCAT_deleteRow(h, 32, 1, nullptr), 0);
    ASSERT_EQ(import(h, one, 0), 0);
    EXPECT_EQ(mediaMap(h).rbegin()->first, 33);

    // A merge that changes a value.
    std::string heavier = one;
    heavier.replace(heavier.find("MediaWeight=\"100\""), 17, "MediaWeight=\"120\"");
    ASSERT_EQ(import(h, heavier, 1), 0);
    char* weight = nullptr;
    ASSERT_EQ(PCAT_getPCValue(h, "en_US", bond, "MediaWeight", &weight, nullptr), 0);
    EXPECT_STREQ(weight, "120");
    freeBlock(weight);
}

TEST_F(SneddMediaListTest, BadListsAndChangesToLockedMediaAreRefusedWithNothingChanged)
{
    const std::string exported = exportText(h);
    std::string lockedChange = cutOut(exported, midOf(h, "Coated Matt320x450"));
    lockedChange.replace(lockedChange.find("MediaWeight=\"170\""), 17, "MediaWeight=\"171\"");
    const struct {
        const char* what;
        std::string text;
        int flag;
        int status;
    } cases[] = {
        {"not XML", "Plain A4", 0, OSTREL_E_ARGUMENT},
        {"unclosed", exported.substr(0, exported.size() / 2), 0, OSTREL_E_ARGUMENT},
        {"no media", "<PaperCatalog><MediaList/></PaperCatalog>", 0, OSTREL_E_ARGUMENT},
        {"no name", "<MediaList><Media Dimension=\"210x297\"/></MediaList>", 0, OSTREL_E_ARGUMENT},
        {"bad flag", exported, 7, OSTREL_E_ARGUMENT},
        {"locked medium changed", lockedChange, 1, OSTREL_E_LOCKED},
    };
    const std::string before = compared(*colour.server);
    for (const auto& c : cases) {
        EXPECT_EQ(import(h, c.text, c.flag), c.status) << c.what;
        EXPECT_EQ(compared(*colour.server), before) << c.what;
    }
    EXPECT_EQ(PCAT_import(h, nullptr, 10, 1, nullptr), OSTREL_E_ARGUMENT);
    EXPECT_EQ(PCAT_import(h, exported.c_str(), 0, 1, nullptr), OSTREL_E_ARGUMENT);
}

TEST_F(SneddMediaListTest, AnInjectedImportFaultTakesEffectAndStops)
{
    const std::string one = cutOut(exportText(h), midOf(h, "Bond210x297"));
    colour.server->write("faults.json",
                         osim::parse(R"({"functions":{"PCAT_import":{"status":-3,"from":1,"count":1}}})"));
    const std::size_t before = mediaMap(h).size();
    EXPECT_EQ(import(h, one, 0), -3);
    EXPECT_EQ(mediaMap(h).size(), before);
    EXPECT_EQ(import(h, one, 0), 0);
    EXPECT_EQ(mediaMap(h).size(), before + 1);

    std::ifstream journal(colour.server->path("journal.jsonl"));
    std::vector<int> statuses;
    for (std::string line; std::getline(journal, line);) {
        osim::Json entry = osim::parse(line);
        if (entry->getValue<std::string>("fn") == "PCAT_import") {
            statuses.push_back(entry->getValue<int>("status"));
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{-3, 0}));
}

} // namespace
