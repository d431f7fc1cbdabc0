// The paper catalog as rows, its export text and its id/name table.
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/JSON/Parser.h>

using namespace reader_test;

namespace {

// The rows' edition, which the reader keeps as text.
Poco::JSON::Array::Ptr editionOf(const Poco::JSON::Object::Ptr& data)
{
    return Poco::JSON::Parser().parse(data->getValue<std::string>("jsonedition")).extract<Poco::JSON::Array::Ptr>();
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(MediaCatalogReaders, RowsWithDimensionAndTranslatedPPDSettings)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
    Poco::JSON::Object::Ptr data = run.object();
    ASSERT_TRUE(data);
    Poco::JSON::Object::Ptr medialist = data->getObject("medialist");
    Poco::JSON::Array::Ptr edition = editionOf(data);
    ASSERT_TRUE(medialist && edition);
    // 30 media of which 3 are templates without "Dimension".
    EXPECT_EQ(27u, medialist->size());
    EXPECT_EQ(27u, edition->size());
    EXPECT_TRUE(medialist->has("media26"));
    EXPECT_FALSE(medialist->has("media27"));
    Poco::JSON::Object::Ptr first = edition->getObject(0);
    ASSERT_TRUE(first->has("PPDSettings"));
    ASSERT_TRUE(first->has("PPDSettingsTranslated"));
    Poco::JSON::Object::Ptr xref = first->getObject("PPDSettingsXRef");
    ASSERT_TRUE(xref);
    EXPECT_EQ(first->getObject("PPDSettings")->size(), xref->size());
    // The text form is the same row.
    Poco::JSON::Object::Ptr text =
        Poco::JSON::Parser().parse(medialist->getValue<std::string>("media0")).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(first->getValue<std::string>("Dimension"), text->getValue<std::string>("Dimension"));
    EXPECT_EQ("success:paper catalog retrieved", run.reckoning["/mediacatalogdesc"]);
    books.expectBalanced();
}

// The edition is the text the manifest holds: the rows indented by two, their
// names in UTF-8 also where the server keeps another encoding.
TEST(MediaCatalogReaders, EditionIsIndentedTextWithNamesInUTF8)
{
    const struct {
        const char* kind;
        const char* name;
    } cases[] = {{"colour", "\"DescriptiveName\": \"Coated Gloss\""},
                 {"macroman", "\"DescriptiveName\": \"Papier glac\xC3\xA9\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ReaderRun run(c.kind);
        ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
        const std::string edition = run.object()->getValue<std::string>("jsonedition");
        EXPECT_EQ(0u, edition.find("[\n  {\n    \""));
        EXPECT_EQ(edition.size() - 6, edition.find("\n  }\n]"));
        EXPECT_NE(std::string::npos, edition.find(c.name));
        EXPECT_EQ(27u, editionOf(run.object())->size());
    }
}

TEST(MediaCatalogReaders, LocalisationNotOpenedLeavesRowsUntranslated)
{
    ReaderRun run;
    run.faults("LOCL_openSession");
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
    Poco::JSON::Object::Ptr first = editionOf(run.object())->getObject(0);
    EXPECT_TRUE(first->has("PPDSettings"));
    EXPECT_FALSE(first->has("PPDSettingsTranslated"));
    EXPECT_FALSE(first->has("PPDSettingsXRef"));
    EXPECT_EQ("success:paper catalog retrieved", run.reckoning["/mediacatalogdesc"]);
}

TEST(MediaCatalogReaders, ExportTextBecomesTheSectionsEntry)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogData, "/mediacatalogdesc"));
    const auto entries = run.package.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("mediacatalogdesc", entries[0].first);
    EXPECT_EQ(30u, count(entries[0].second, "<Media "));
    EXPECT_NE('\0', entries[0].second.back());
    books.expectBalanced();
}

TEST(MediaCatalogReaders, DeselectedSectionReadsNothing)
{
    ReaderRun run;
    run.selection = {{"/mediacatalogdesc", "false"}};
    EXPECT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
    EXPECT_TRUE(run.data.isEmpty());
    EXPECT_FALSE(run(&CVelmarSync::RetrieveMediaCatalogData, "/mediacatalogdesc"));
    EXPECT_TRUE(run.reckoning.empty());
    EXPECT_TRUE(session_test::journal(run.address, "PCAT_export").empty());
    EXPECT_TRUE(session_test::journal(run.address, "PCAT_getAllRowsEx").empty());
}

TEST(MediaCatalogReaders, Failures)
{
    ReaderRun rows;
    rows.faults("PCAT_getAllRowsEx");
    EXPECT_FALSE(rows(&CVelmarSync::RetrieveMediaCatalogDesc, "/mediacatalogdesc"));
    EXPECT_EQ("failed:can't convert current settings", rows.reckoning["/mediacatalogdesc"]);

    ReaderRun exported;
    exported.data = Poco::JSON::Object::Ptr(new Poco::JSON::Object);
    exported.faults("PCAT_export");
    EXPECT_FALSE(exported(&CVelmarSync::RetrieveMediaCatalogData, "/mediacatalogdesc"));
    EXPECT_EQ("failed:can't read current settings", exported.reckoning["/mediacatalogdesc"]);
    EXPECT_TRUE(exported.package.names().empty());

    ReaderRun xref;
    xref.faults("PCAT_getMIDs");
    EXPECT_FALSE(xref(&CVelmarSync::RetrieveMediaCatalogXREF, "/mediacatalogxref"));
    EXPECT_EQ("failed:can't read current settings", xref.reckoning["/mediacatalogxref"]);
}

TEST(MediaCatalogReaders, CrossReferenceOfIdsAndNames)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaCatalogXREF, "/mediacatalogxref"));
    Poco::JSON::Object::Ptr xref = run.object();
    ASSERT_TRUE(xref);
    EXPECT_EQ(30u, xref->size());
    EXPECT_EQ(0u, xref->getValue<std::string>("13").rfind("Cardstock", 0));
    EXPECT_EQ("success:media catalog cross-reference completed", run.reckoning["/mediacatalogxref"]);
    books.expectBalanced();
}
