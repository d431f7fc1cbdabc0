// Media lists: filtering, conversion into media with flags, the server's
// catalog as text and as media, and importing a filtered list.
#include "tests/sync/engine/ReaderTestSupport.h"

#include "tests/support/TestFiles.h"

#include <sstream>

using namespace reader_test;
using Item = kvt_common::OstrelSession::MEDIACOLLECTIONITEM;

namespace {

const char* const kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaList xmlns:QOR="urn:test">
  <Group>
    <Media QOR:MID="7" DescriptiveName="Gloss" Dimension="A4" FrontColorProfile="%1"/>
  </Group>
  <Media QOR:MID="1,024" QOR:ZuPaperCatalogID="" DescriptiveName="Matt" Dimension="A3"/>
  <Media DescriptiveName="No id" Dimension="A4"/>
  <Media QOR:ZuPaperCatalogID="9" QOR:MID="7" DescriptiveName="Catalog id" Dimension="A4"/>
  <Other QOR:MID="7"/>
</MediaList>
)";

std::string filter(int32_t id, const std::map<int32_t, std::map<std::string, std::string>>& overrides)
{
    std::istringstream in(kList);
    std::ostringstream out;
    EXPECT_TRUE(CVelmarSync::MediaList::FilterMedialist(in, out, "Media", id, overrides));
    return out.str();
}

Poco::JSON::Array::Ptr entries(const std::string& xml)
{
    std::istringstream in(xml);
    return CVelmarSync::MediaList(in, "Media").entries;
}

} // namespace

TEST(MediaListFilter, KeepsOnlyTheMediumOfTheIdWithItsOverrides)
{
    const std::string out = filter(7, {{7, {{"FrontColorProfile", ""}, {"BackColorProfile", "%2"}}}});
    EXPECT_EQ(0u, out.rfind("<?xml", 0));
    Poco::JSON::Array::Ptr left = entries(out);
    ASSERT_TRUE(left);
    ASSERT_EQ(1u, left->size());
    Poco::JSON::Object::Ptr medium = left->getObject(0);
    EXPECT_EQ("Gloss", medium->getValue<std::string>("DescriptiveName"));
    // Overrides change attributes the element has and add none.
    EXPECT_EQ("", medium->getValue<std::string>("FrontColorProfile"));
    EXPECT_FALSE(medium->has("BackColorProfile"));
    // Other elements stay.
    EXPECT_NE(std::string::npos, out.find("<Other"));
    EXPECT_NE(std::string::npos, out.find("<Group"));

    // The catalog id wins over the media id; thousands separators count.
    EXPECT_EQ("Catalog id", entries(filter(9, {}))->getObject(0)->getValue<std::string>("DescriptiveName"));
    EXPECT_EQ("Matt", entries(filter(1024, {}))->getObject(0)->getValue<std::string>("DescriptiveName"));
}

TEST(MediaListFilter, ByNameRemovesTheListedMedia)
{
    std::vector<Item> media(1);
    media[0].name = "GLOSSA4";
    std::istringstream in(kList);
    std::ostringstream out;
    ASSERT_TRUE(CVelmarSync::MediaList::FilterMedialist(in, out, "Media", {"DescriptiveName", "Dimension"}, media));
    EXPECT_EQ(std::string::npos, out.str().find("\"Gloss\""));
    EXPECT_EQ(3u, entries(out.str())->size());
}

TEST(MediaListFilter, ExternalEntitiesAreNotRead)
{
    kvt_test::TempDir dir;
    const std::string secret = dir.path() + "/secret.txt";
    kvt_test::WriteFile(secret, "do not read");
    std::istringstream in("<?xml version=\"1.0\"?>\n<!DOCTYPE MediaList [<!ENTITY s SYSTEM \"file://" + secret +
                          "\">]>\n<MediaList><Media QOR:MID=\"1\" N=\"x\">&s;</Media></MediaList>\n");
    std::ostringstream out;
    CVelmarSync::MediaList::FilterMedialist(in, out, "Media", 1, {});
    EXPECT_EQ(std::string::npos, out.str().find("do not read"));
}

TEST(MediaListFilter, BrokenDocuments)
{
    std::istringstream broken("<MediaList><Media");
    std::ostringstream out;
    EXPECT_FALSE(CVelmarSync::MediaList::FilterMedialist(broken, out, "Media", 1, {}));
    std::istringstream again("<MediaList><Media");
    EXPECT_FALSE(CVelmarSync::MediaList(again, "Media").entries);
}

TEST(MediaCollections, FlagsOfTheMedia)
{
    Poco::JSON::Array::Ptr array = entries(R"(<L xmlns:QOR="urn:test">
      <Media QOR:MID="1" N="Plain" D="A4" Dimension="A4" QOR:Publish="yes"/>
      <Media QOR:MID="2" N="plain" D="a4" Dimension="A4" QOR:Publish="no" LockingLevel="2"/>
      <Media QOR:MID="3" N="Template" Dimension="" LockingLevel="x"/>
      <Media QOR:MID="x" N="Bad id"/>
      <Media QOR:MID="5" D=""/>
    </L>)");
    ASSERT_TRUE(array);
    std::vector<Item> media;
    std::map<int32_t, std::string> ids;
    std::map<std::string, bool> names;
    ASSERT_TRUE(CVelmarSync::ConvertMediaCatalog({"N", "D"}, array, &media, &ids, &names));
    ASSERT_EQ(3u, media.size());
    const struct {
        const char* name;
        int32_t id;
        uint32_t flags;
    } expected[] = {{"PlainA4", 1, 0x4}, {"plaina4", 2, 0x1 | 0x40}, {"Template", 3, 0x2 | 0x4}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].name, media[i].name);
        EXPECT_EQ(expected[i].id, media[i].mediaID);
        EXPECT_EQ(expected[i].flags, media[i].flags) << media[i].name;
    }
    EXPECT_EQ((std::map<std::string, bool>{{"plaina4", true}}), names);
    EXPECT_EQ(3u, ids.size());
    EXPECT_FALSE(CVelmarSync::ConvertMediaCatalog({"N"}, array, nullptr, nullptr, nullptr));
}

// Straight from the text, the media are those the JSON array of the list's
// elements gives, and a list that does not read adds nothing.
TEST(MediaCollections, TextGivesTheMediaOfItsArray)
{
    const struct {
        const char* what;
        std::string xml;
        bool read;
    } cases[] = {
        {"flags, duplicates, bad ids", R"(<L xmlns:QOR="urn:test">
           <Media QOR:MID="1" N="Plain" D="A4" Dimension="A4" QOR:Publish="yes"/>
           <Media QOR:MID="2" N="plain" D="a4" Dimension="A4" QOR:Publish="no" LockingLevel="2"/>
           <Media QOR:MID="3" N="Template" Dimension="" LockingLevel="x"/>
           <Media QOR:MID="x" N="Bad id"/><Media QOR:MID="5" D=""/><Media/>
         </L>)",
         true},
        {"nested elements and other names", kList, true},
        {"no media", "<L><Other N=\"x\"/></L>", true},
        {"cut short after a medium", "<L><Media QOR:MID=\"1\" N=\"a\"/><Media", false},
        {"no XML", "N=a", false},
    };
    for (const auto& c : cases) {
        const Item before{"Earlier", 4, "", 0, {{"N", "plain"}}};
        std::vector<Item> viaArray{before}, viaText{before};
        std::map<int32_t, std::string> arrayIds, textIds;
        std::map<std::string, bool> arrayNames, textNames;
        Poco::JSON::Array::Ptr array = entries(c.xml);
        EXPECT_EQ(c.read, !array.isNull()) << c.what;
        if (array) {
            ASSERT_TRUE(CVelmarSync::ConvertMediaCatalog({"N", "D"}, array, &viaArray, &arrayIds, &arrayNames));
        }
        EXPECT_EQ(c.read, CVelmarSync::ConvertMediaListText({"N", "D"}, c.xml, &viaText, &textIds, &textNames))
            << c.what;
        ASSERT_EQ(viaArray.size(), viaText.size()) << c.what;
        for (std::size_t i = 0; i < viaArray.size(); ++i) {
            EXPECT_EQ(viaArray[i].name, viaText[i].name) << c.what;
            EXPECT_EQ(viaArray[i].mediaID, viaText[i].mediaID) << c.what;
            EXPECT_EQ(viaArray[i].productID, viaText[i].productID) << c.what;
            EXPECT_EQ(viaArray[i].flags, viaText[i].flags) << c.what;
            EXPECT_EQ(viaArray[i].attributes, viaText[i].attributes) << c.what;
        }
        EXPECT_EQ(arrayIds, textIds) << c.what;
        EXPECT_EQ(arrayNames, textNames) << c.what;
    }
}

TEST(MediaCatalog, ServersCatalogAsTextAndAsMedia)
{
    ReaderRun run;
    session_test::Books books;
    std::string text;
    ASSERT_TRUE(CVelmarSync::LookupMediaCatalog(run.session, &text));
    EXPECT_NE('\0', text.back());
    std::vector<Item> media;
    std::map<int32_t, std::string> ids;
    ASSERT_TRUE(CVelmarSync::LookupMediaCatalog({"DescriptiveName", "Dimension"}, run.session, &media, &ids, nullptr));
    EXPECT_EQ(30u, media.size());
    EXPECT_EQ(30u, ids.size());
    std::map<std::string, std::string> byName;
    ASSERT_TRUE(CVelmarSync::MakeMediaLUT(run.session, false, &byName));
    EXPECT_FALSE(byName.empty());
    books.expectBalanced();
}

TEST(MediaCatalog, ImportsOneFilteredMedium)
{
    ReaderRun source;
    std::string text;
    ASSERT_TRUE(CVelmarSync::LookupMediaCatalog(source.session, &text));
    std::istringstream in(text);
    std::stringstream one;
    ASSERT_TRUE(CVelmarSync::MediaList::FilterMedialist(in, one, "Media", 7, {}));

    ReaderRun target("bw");
    session_test::Books books;
    const std::string filtered = one.str();
    std::istringstream shortStream(filtered.substr(0, 10));
    EXPECT_FALSE(CVelmarSync::DownloadPaperCatalog(target.session, int32_t(filtered.size()), shortStream));
    EXPECT_FALSE(CVelmarSync::DownloadPaperCatalog(target.session, 0, one));
    EXPECT_TRUE(session_test::journal(target.address, "PCAT_import").empty());
    std::istringstream full(filtered);
    ASSERT_TRUE(CVelmarSync::DownloadPaperCatalog(target.session, int32_t(filtered.size()), full));
    ASSERT_EQ(1u, session_test::journal(target.address, "PCAT_import").size());
    books.expectBalanced();
}

namespace {

Value json(const std::string& text)
{
    std::istringstream in(text);
    return Value::parse_json(in);
}

} // namespace

TEST(MediaTables, PackageMediaToServerIds)
{
    const std::map<std::string, Value> entries = json(
        R"({"3": {"name": "PlainA4"}, "4": {"name": "Unknown"}, "5": {"other": 1}, "6": "no object"})").to_h();
    std::map<std::string, std::string> nameToID = {{"PlainA4", "11"}};
    std::map<std::string, std::string> xref;
    EXPECT_FALSE(CVelmarSync::MakeMediaXREF(entries, nameToID, &xref));
    EXPECT_EQ((std::map<std::string, std::string>{{"3", "11"}}), xref);
    EXPECT_EQ("", nameToID["Unknown"]); // entered while looking it up
    EXPECT_TRUE(CVelmarSync::MakeMediaXREF(json(R"({"3": {"name": "PlainA4"}})").to_h(), nameToID, nullptr));
}

TEST(MediaTables, TraysMovedToServerIds)
{
    const std::map<std::string, Value> trays =
        json(R"({"1": {"trayno": "1", "MID": "3"}, "2": {"trayno": "2", "MID": "4"}, "3": "x"})").to_h();
    std::map<std::string, Value> out;
    ASSERT_TRUE(CVelmarSync::UpdateTrayAssociations(trays, {{"3", "11"}, {"4", ""}}, &out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("11", out["1"].to_h()["MID"].to_s());
    EXPECT_EQ("4", out["2"].to_h()["MID"].to_s());
    EXPECT_FALSE(CVelmarSync::UpdateTrayAssociations({}, {}, nullptr));

    const CVelmarSync::CheckKey key("/media");
    EXPECT_TRUE(key({"/mediacatalogdesc", Value()}));
    EXPECT_FALSE(key({"/medi", Value()}));
}

TEST(MediaTables, ApplyingTheCrossReference)
{
    ReaderRun run;
    session_test::Books books;
    Poco::JSON::Object::Ptr settings = new Poco::JSON::Object;
    std::map<std::string, std::string> byId;
    ASSERT_TRUE(CVelmarSync::MakeMediaLUT(run.session, true, &byId));
    settings->set("101", byId["13"]);
    settings->set("102", std::string("No such medium"));
    settings->set("103", std::string(""));
    Poco::JSON::Object::Ptr ids = new Poco::JSON::Object;
    std::map<std::string, Poco::JSON::Object::Ptr> lookups;
    std::istringstream package;
    std::stringstream empty;
    {
        Poco::Zip::Compress zip(empty, true);
        zip.close();
    }
    Poco::Zip::ZipArchive archive(empty);
    EXPECT_FALSE(run.engine.ApplyMediaCatalogXREF(&run.status, "debugging", run.session, package,
                                                  "/mediacatalogxref", settings, lookups, nullptr, ids, archive,
                                                  &run.reckoning));
    EXPECT_EQ("13", ids->getValue<std::string>("101"));
    EXPECT_EQ("", ids->getValue<std::string>("102"));
    EXPECT_FALSE(ids->has("103"));
    EXPECT_EQ("success:cross-reference updated", run.reckoning["/mediacatalogxref/101"]);
    EXPECT_EQ("failed:missing description", run.reckoning["/mediacatalogxref/103"]);
    EXPECT_EQ("failed:could not update all media catalog cross-references", run.reckoning["/mediacatalogxref"]);
    books.expectBalanced();
}
