// Merging a package's paper catalog into a server: replaced, protected and
// equal media, put-back after a failed import, the media id translation, and
// a second apply of the same package.
#include "tests/sync/engine/MediaCatalogApplyTestSupport.h"

#include "platform/snedd/SneddCatalog.h"
#include "sync/SaveSyncState.h"

using namespace catalog_test;
using apply_test::ApplyRun;

namespace {

const auto kMerge = &CVelmarSync::ApplyMediaCatalog;

// Package ids are the positions in the colour fixture's media list plus one.
struct EntryCase {
    std::size_t index;
    const char* what;
    const char* result;
};

} // namespace

TEST(MediaCatalogMerge, DifferentServerGetsUnprotectedEntriesAndKeepsProtectedOnes)
{
    ApplyRun run("colour", "colour2");
    session_test::Books books;
    // B's locked "Coated Matt" SRA3 carries another product id; the merge gives it the package's.
    ASSERT_TRUE(snedd::setValues(session_test::server(run.addressB), 10, {{"ProductID", "OTHER"}}));
    EXPECT_FALSE(run(kMerge, "mediacatalogdesc"));

    const EntryCase cases[] = {
        {0, "replaces both unprotected entries of its name", "success:media updated"},
        {1, "B's entry is in a tray", "failed:media in use by a tray, and differs from update"},
        {3, "second of its name in the package", "warning:media updated (duplicates of this entry in update)"},
        {4, "B has none of its name", "success:media updated"},
        {7, "replaces B's two entries of its name (by case)", "success:media updated"},
        {8, "same name by case", "warning:media updated (duplicates of this entry in update)"},
        {9, "B's entry is in a tray", "failed:media in use by a tray, and differs from update"},
        {10, "locked in the package", "warning:locked media not applied"},
        {13, "locked in the package, not on B", "warning:locked media not applied"},
        {18, "B has none of its name", "success:media updated"},
        {24, "a template", "failed:media can not overwrite a template"},
        {26, "a locked template", "warning:locked media not applied"},
        {27, "used by a job on B", "failed:media in use, and differs from update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, run.reckoning[entryPath(c.index)]);
    }
    EXPECT_EQ(30u, run.reckoning.size() - 2);
    EXPECT_EQ("failed:not all media catalog entries updated", run.reckoning["/mediacatalogdesc/medialist"]);
    EXPECT_EQ("failed:not all media catalog entries updated", run.reckoning["/mediacatalogdesc"]);

    const MediaCollection after = catalogOf(run.session);
    // Both package entries of "Plain" A4 arrived; B's own (weight 75, with opacity) are gone.
    EXPECT_EQ((std::vector<std::string>{"80", "90"}), valuesOf(after, "Plain210x297", "MediaWeight"));
    EXPECT_EQ((std::vector<std::string>{"<none>", "<none>"}), valuesOf(after, "Plain210x297", "Opacity"));
    EXPECT_EQ(1u, named(after, "Tab Stock210x297").size());
    // Protected entries stay as they were; what B alone has stays.
    EXPECT_EQ((std::vector<std::string>{"94"}), valuesOf(after, "Plain216x279", "Opacity"));
    EXPECT_EQ((std::vector<std::string>{"98"}), valuesOf(after, "Cardstock320x450", "Opacity"));
    EXPECT_EQ(1u, named(after, "Kraft210x297").size());
    EXPECT_EQ((std::vector<std::string>{"COA-170"}), valuesOf(after, "Coated Matt320x450", "ProductID"));
    // Nothing protected was asked to go.
    for (int mid : callMids(run.addressB, "PCAT_deleteRow"))
        for (int protectedMid : {2, 9, 10, 13, 16, 23, 24, 25, 26, 27, 28})
            EXPECT_NE(protectedMid, mid);

    // The translation points at the server's entries of the same name.
    const auto plainA4 = named(after, "Plain210x297");
    const int newPlain = run.mediaIdMap->getValue<int>("1");
    EXPECT_TRUE(std::any_of(plainA4.begin(), plainA4.end(), [&](const auto& m) {
        return m.mediaID == newPlain && m.attributes.at("MediaWeight") == "80";
    }));
    EXPECT_GT(newPlain, 30);
    EXPECT_EQ(2, run.mediaIdMap->getValue<int>("2"));
    EXPECT_EQ(30u, run.mediaIdMap->size());
    books.expectBalanced();
}

TEST(MediaCatalogMerge, EqualServerIsAlreadyApplied)
{
    ApplyRun run("colour", "colour");
    run(kMerge, "mediacatalogdesc");
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_import"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_putPCValue"));
    // Nothing changed, so the catalog is read once.
    EXPECT_EQ(1u, calls(run.addressB, "PCAT_export"));
    const EntryCase cases[] = {
        {0, "in a tray", "warning:media in use by a tray, but matches update"},
        {3, "its name is in a tray",
         "warning:media in use by a tray, but matches update (duplicates of this entry in update)"},
        {4, "equal", "success:media already applied"},
        {7, "its name is in a tray", "warning:media in use by a tray, but matches update"},
        {8, "its name (by case) is in a tray",
         "warning:media in use by a tray, but matches update (duplicates of this entry in update)"},
        {10, "locked", "warning:locked media not applied"},
        {24, "a template B holds as it is", "warning:media locked, but matches update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, run.reckoning[entryPath(c.index)]);
    }
    // Protected entries that match only warn: nothing of the section failed.
    EXPECT_EQ("success:media catalog entries updated", run.reckoning["/mediacatalogdesc"]);
    // Same fixture, same ids.
    for (int id = 1; id <= 30; ++id)
        EXPECT_EQ(id, run.mediaIdMap->getValue<int>(std::to_string(id)));
}

TEST(MediaCatalogMerge, SecondApplyOfTheSamePackageChangesNothing)
{
    ApplyRun run("colour", "colour2");
    run(kMerge, "mediacatalogdesc");
    const std::string before = osim::stringify(printsim::compareCatalog(session_test::server(run.addressB)));
    const std::size_t deletes = calls(run.addressB, "PCAT_deleteRow");
    const std::size_t imports = calls(run.addressB, "PCAT_import");
    const std::size_t writes = calls(run.addressB, "PCAT_putPCValue");
    const CVelmarSync::ReckoningMap first = run.reckoning;

    run.prepare();
    run(kMerge, "mediacatalogdesc");
    EXPECT_EQ(deletes, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(imports, calls(run.addressB, "PCAT_import"));
    EXPECT_EQ(writes, calls(run.addressB, "PCAT_putPCValue"));
    EXPECT_EQ(before, osim::stringify(printsim::compareCatalog(session_test::server(run.addressB))));
    // Entries that were imported are applied already; every other line stays.
    for (const auto& line : first) {
        SCOPED_TRACE(line.first);
        std::string expected = line.second;
        const std::size_t at = expected.find("media updated");
        if (at != std::string::npos)
            expected.replace(at, 13, "media already applied");
        EXPECT_EQ(expected, run.reckoning[line.first]);
    }
}

TEST(MediaCatalogMerge, SecondEntryOfANameIsAddedWhenItsIdIsTheNewIdOfTheFirst)
{
    ApplyRun run("colour", "colour2");
    // B hands out 4 next: the first "Plain" A4 of the package lands on the
    // id that the package gives its second "Plain" A4.
    osim::Server& serverB = session_test::server(run.addressB);
    ASSERT_TRUE(serverB.remove(snedd::mediaDoc(4)));
    serverB.update(snedd::catalogDoc(), [](osim::Json& catalog) {
        catalog->set("nextMid", 4);
        return true;
    });
    run(kMerge, "mediacatalogdesc");
    const MediaCollection after = catalogOf(run.session);
    EXPECT_EQ((std::vector<std::string>{"80", "90"}), valuesOf(after, "Plain210x297", "MediaWeight"));
    EXPECT_EQ(4, run.mediaIdMap->getValue<int>("1"));
    EXPECT_NE(4, run.mediaIdMap->getValue<int>("4"));
    EXPECT_EQ("warning:media updated (duplicates of this entry in update)", run.reckoning[entryPath(3)]);

    // Both are there, so a second apply has nothing to import.
    const std::size_t imports = calls(run.addressB, "PCAT_import");
    run.prepare();
    run(kMerge, "mediacatalogdesc");
    EXPECT_EQ(imports, calls(run.addressB, "PCAT_import"));
}

TEST(MediaCatalogMerge, AFailedServerCallLeavesTheMediaOfTheNameAsTheyWere)
{
    struct FaultCase {
        const char* what;
        const char* fault;
        const char* line;
    };
    const FaultCase cases[] = {
        {"the import fails", R"({"functions": {"PCAT_import": {"status": -101, "from": 1, "count": 1}}})",
         "can't import media"},
        {"the second deletion is refused", R"({"functions": {"PCAT_deleteRow": {"status": -101, "from": 2, "count": 1}}})",
         "can't delete the media it replaces"},
        {"the usage cannot be read", R"({"functions": {"PCAT_getPCRowStatus": {"status": -101, "from": 1, "count": 1}}})",
         "can't read the usage of the media it replaces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApplyRun run("colour", "colour2");
        session_test::setFaults(run.addressB, c.fault);
        EXPECT_FALSE(run(kMerge, "mediacatalogdesc"));
        const MediaCollection after = catalogOf(run.session);
        // B's two "Plain" A4 entries are there as they were, product id aside.
        EXPECT_EQ((std::vector<std::string>{"75", "90"}), valuesOf(after, "Plain210x297", "MediaWeight"));
        EXPECT_EQ((std::vector<std::string>{"94", "94"}), valuesOf(after, "Plain210x297", "Opacity"));
        // The lines say what failed, not that anything is locked.
        EXPECT_EQ(std::string("failed:") + c.line, run.reckoning[entryPath(0)]);
        EXPECT_EQ(std::string("failed:") + c.line + " (duplicates of this entry in update)",
                  run.reckoning[entryPath(3)]);
        EXPECT_NE(0, run.mediaIdMap->getValue<int>("1"));
        // Trays keep what they hold rather than take B's old entries.
        Poco::JSON::Object::Ptr unsettled = run.lookups[CVelmarSync::kUnsettledMedia];
        ASSERT_TRUE(unsettled);
        EXPECT_EQ((std::vector<std::string>{"1", "4"}), unsettled->getNames());
        // The rest of the merge went on.
        EXPECT_EQ("success:media updated", run.reckoning[entryPath(4)]);
    }
}

namespace {

// B's media of one name (in any case), each as its attributes without its id.
std::vector<std::string> asTheyAre(const MediaCollection& media, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& item : named(media, name)) {
        std::string text;
        for (const auto& a : item.attributes)
            if (a.first != "QOR:MID")
                text += a.first + "=" + a.second + ";";
        out.push_back(text);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// What a replacement deletes is kept in the saved session before it goes.
// When the server takes neither the import nor the entries back, they stay
// kept, and the next run puts them back first: once, and never over the
// package's entry that went in after all.
TEST(MediaCatalogMerge, DeletedMediaTheServerWillNotTakeBackAreKeptForTheNextRun)
{
    apply_test::PrinterDatabase db;
    ApplyRun run("colour", "colour2");
    const MediaCollection before = catalogOf(run.session);
    VelmarSync::SaveSyncState state("S1", "h", db.path);
    run.engine.UsePatchSession(&state, false);
    session_test::setFaults(run.addressB, R"({"functions": {"PCAT_import": {"status": -101}}})");
    EXPECT_FALSE(run(kMerge, "mediacatalogdesc"));
    run.engine.UsePatchSession(nullptr, false);
    EXPECT_TRUE(named(catalogOf(run.session), "Plain210x297").empty());
    // One removal for each name replaced; B's "Plain" A4 pair is one of them.
    Poco::JSON::Object::Ptr kept = VelmarSync::SaveSyncState("S1", "h", db.path).Restores("media");
    EXPECT_EQ(1u, kept->has("Plain210x297 (media 1, 4)"));
    EXPECT_FALSE(kept->has("Plain216x279 (media 2)")) << "in a tray: never deleted";
    EXPECT_GT(kept->size(), 10u);

    // The next run puts them back before anything else, and drops what is back.
    session_test::setFaults(run.addressB, "{}");
    VelmarSync::SaveSyncState next("S1", "h", db.path);
    EXPECT_TRUE(run.engine.PutBackRemoved(run.session, next));
    EXPECT_EQ(0u, VelmarSync::SaveSyncState("S1", "h", db.path).Restores("media")->size());
    const MediaCollection back = catalogOf(run.session);
    EXPECT_EQ(before.size(), back.size());
    for (const auto& item : before)
        EXPECT_EQ(asTheyAre(before, item.name), asTheyAre(back, item.name)) << item.name;

    // Once only: kept again (a run killed before it dropped them), they are back already.
    const Poco::Dynamic::Var plain = kept->get("Plain210x297 (media 1, 4)");
    const std::size_t imports = calls(run.addressB, "PCAT_import");
    EXPECT_TRUE(run.engine.PutBackMedia(run.session, "again", plain));
    EXPECT_EQ(imports, calls(run.addressB, "PCAT_import"));
    // Nor over the package's entries, when they went in before the run ended.
    for (const auto& item : named(catalogOf(run.session), "Plain210x297"))
        ASSERT_EQ(0, PCAT_deleteRow(run.session->ServerHandle(), item.mediaID, 1, nullptr));
    const std::string replacement = kept->getObject("Plain210x297 (media 1, 4)")->getValue<std::string>("replacement");
    std::istringstream in(replacement);
    ASSERT_TRUE(CVelmarSync::DownloadPaperCatalog(run.session, static_cast<int32_t>(replacement.size()), in));
    const std::size_t replaced = calls(run.addressB, "PCAT_import");
    EXPECT_TRUE(run.engine.PutBackMedia(run.session, "again", plain));
    EXPECT_EQ(replaced, calls(run.addressB, "PCAT_import"));
    EXPECT_EQ((std::vector<std::string>{"<none>", "<none>"}),
              valuesOf(catalogOf(run.session), "Plain210x297", "Opacity"));
}

TEST(MediaCatalogMerge, EarlyFailuresChangeNothing)
{
    ApplyRun run("colour", "colour2");
    const std::string notXml = "this is <not a media list";
    struct Case {
        const char* what;
        std::string package; // empty: the run's own
        std::string section;
        bool dropEdition;
        const char* fault;
        std::string listResult;
    };
    const Case cases[] = {
        {"no description in the settings", "", "mediacatalogdesc", true, nullptr,
         "failed:can't locate media catalog description in package"},
        {"no media-list file", "", "nosuchsection", false, nullptr, "failed:media catalog not found in package"},
        {"media-list file is not XML", repackage(run, {{"mediacatalogdesc", notXml}}), "mediacatalogdesc", false,
         nullptr, "failed:can't convert media catalog data"},
        {"catalog cannot be read", "", "mediacatalogdesc", false, "PCAT_export",
         "failed:can't retrieve the current media catalog"},
    };
    const std::string own = run.package.str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run.usePackage(c.package.empty() ? own : c.package);
        session_test::setFaults(run.addressB, c.fault ? std::string(R"({"functions": {")") + c.fault +
                                                            R"(": {"status": -101}}})"
                                                      : std::string("{}"));
        Poco::JSON::Object::Ptr settings = osim::deepCopy(run.section("mediacatalogdesc"));
        if (c.dropEdition)
            settings->remove("jsonedition");
        EXPECT_FALSE(run.call(kMerge, c.section, settings));
        EXPECT_EQ(c.listResult, run.reckoning["/" + c.section + "/medialist"]);
        EXPECT_EQ("failed:not all media catalog entries updated", run.reckoning["/" + c.section]);
        EXPECT_EQ(2u, run.reckoning.size());
    }
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_import"));
}

TEST(MediaCatalogMerge, DescriptionMustBeAnArrayEvenWhenTheMediaListReplacesIt)
{
    ApplyRun run("colour", "colour2");
    struct Case {
        const char* edition;
        bool applies;
    };
    const Case cases[] = {
        {"[]", true},
        {R"([{"DescriptiveName": "Only"}])", true},
        {"{}", false},
        {R"("[]")", false},
        {"[1,", false},
        {" ", false},
        {"[] []", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        run.reckoning.clear();
        Poco::JSON::Object::Ptr settings = osim::deepCopy(run.section("mediacatalogdesc"));
        settings->set("jsonedition", std::string(c.edition));
        run.call(kMerge, "mediacatalogdesc", settings);
        if (c.applies) {
            // The package's media list, not the description, gives the entries.
            EXPECT_TRUE(run.reckoning.count(entryPath(29)));
        } else {
            EXPECT_EQ("failed:can't locate media catalog description in package",
                      run.reckoning["/mediacatalogdesc/medialist"]);
            EXPECT_EQ(2u, run.reckoning.size());
        }
    }
}

TEST(MediaCatalogMerge, EmptyMediaListFileImportsNothing)
{
    ApplyRun run("colour", "colour2");
    run.usePackage(repackage(run, {{"mediacatalogdesc", ""}}));
    EXPECT_FALSE(run(kMerge, "mediacatalogdesc"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_import"));
    // The "jsonedition" rows: the 27 media with a size, none imported.
    EXPECT_EQ("failed:media locked, and differs from update", run.reckoning[entryPath(0)]);
    EXPECT_EQ("failed:media locked, and differs from update", run.reckoning[entryPath(4)]);
    EXPECT_TRUE(run.reckoning.count(entryPath(26)));
    EXPECT_FALSE(run.reckoning.count(entryPath(27)));
}

TEST(MediaCatalogMerge, ReplaceThenMergeLeavesOnlyProtectedMediaOfTheServer)
{
    ApplyRun run("colour", "colour2");
    run.lookups["cfgsettings"]->set("DeleteMediaCatalog", "all");
    EXPECT_TRUE(run(&CVelmarSync::DeleteMediaCatalog, "mediacatalogdesc"));
    run(kMerge, "mediacatalogdesc");
    const MediaCollection after = catalogOf(run.session);
    EXPECT_TRUE(named(after, "Kraft210x297").empty());
    EXPECT_TRUE(named(after, "Plain250x353").empty());
    EXPECT_EQ(1u, named(after, "Tab Stock210x297").size());
    // A's templates cannot be imported, and "all" took B's unlocked ones.
    EXPECT_TRUE(named(after, "Template Coated").empty());
    EXPECT_EQ(1u, named(after, "Template Heavy").size());
}

// A long catalog is no reason to read usage from what the whole-catalog read
// leaves open: the stand-in fills that list with zeros, and media in use on B
// (in trays, used by a job, a preset, a printer) are still not asked to go.
TEST(MediaCatalogMerge, UsageOfALongCatalogComesFromTheRowStatuses)
{
    ApplyRun run("colour", "colour2");
    osim::Server& serverB = session_test::server(run.addressB);
    // Ten more "Silk" A4 on B: well over 32 of B's media carry a name of the package.
    for (int mid = 31; mid <= 40; ++mid) {
        osim::Json medium = osim::deepCopy(serverB.read(snedd::mediaDoc(11)));
        medium->set("mid", mid);
        medium->getObject("values")->set("MediaWeight", std::to_string(100 + mid));
        serverB.write(snedd::mediaDoc(mid), medium);
    }
    serverB.update(snedd::catalogDoc(), [](osim::Json& catalog) {
        catalog->set("nextMid", 41);
        return true;
    });
    run(kMerge, "mediacatalogdesc");
    for (int mid : callMids(run.addressB, "PCAT_deleteRow"))
        for (int used : {2, 9, 16, 26, 27, 28})
            EXPECT_NE(used, mid) << "in use on B";
    EXPECT_EQ(1u, named(catalogOf(run.session), "Silk210x297").size());
}
