// Clearing the server's paper catalog before a replacing merge: the delete
// modes, protected media, refusals, and media equal to the package's.
#include "tests/sync/engine/MediaCatalogApplyTestSupport.h"

#include "platform/snedd/SneddCatalog.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>

using namespace catalog_test;
using apply_test::ApplyRun;

namespace {

const auto kDelete = &CVelmarSync::DeleteMediaCatalog;

std::vector<std::string> namesOf(const MediaCollection& media)
{
    std::vector<std::string> names;
    for (const auto& item : media)
        names.push_back(item.name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(MediaCatalogDelete, ModesKeepLockedUsedAndTemplatesUnlessAll)
{
    // B (colour2) keeps: locked "Coated Matt" SRA3 and "Template Heavy"; in
    // trays "Plain" Letter, "Coated Matt" A4, "Envelope DL"; used by a job,
    // a preset, a printer: "Newsprint", "Brochure Matt", "Banner".
    const std::vector<std::string> alwaysKept{
        "Banner297x1200",    "Brochure Matt320x450", "Coated Matt210x297", "Coated Matt320x450",
        "Envelope DL110x220", "Newsprint210x297",    "Plain216x279",       "Template Heavy"};
    struct Case {
        const char* mode; // null: no member
        bool templatesGo;
    };
    const Case cases[] = {{nullptr, false}, {"false", false}, {"true", false}, {"All", false}, {"TRUE", false},
                          {"all", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(none)");
        ApplyRun run("colour", "colour2");
        session_test::Books books;
        if (c.mode)
            run.lookups["cfgsettings"]->set("DeleteMediaCatalog", std::string(c.mode));
        else
            run.lookups["cfgsettings"]->remove("DeleteMediaCatalog");
        EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
        std::vector<std::string> expected = alwaysKept;
        if (!c.templatesGo)
            expected.insert(expected.end(), {"Template Coated", "Template Plain"});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, namesOf(catalogOf(run.session)));
        EXPECT_EQ("warning:can't delete all previous media catalog entries",
                  run.reckoning["/mediacatalogdesc/medialist"]);
        EXPECT_EQ("success:media catalog deleted", run.reckoning["/mediacatalogdesc"]);
        books.expectBalanced();
    }
}

TEST(MediaCatalogDelete, WithoutCfgSettingsTemplatesStay)
{
    ApplyRun run("colour", "colour2");
    run.lookups.erase("cfgsettings");
    EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
    EXPECT_EQ(1u, named(catalogOf(run.session), "Template Plain").size());
}

TEST(MediaCatalogDelete, RefusedDeletionsAreTriedOnceEach)
{
    ApplyRun run("colour", "colour2");
    session_test::setFaults(run.addressB, R"({"functions": {"PCAT_deleteRow": {"status": -101}}})");
    EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
    // 30 media, 10 kept (locked, templates, in use): each of the others once.
    EXPECT_EQ(20u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(30u, catalogOf(run.session).size());
    EXPECT_EQ("warning:can't delete all previous media catalog entries", run.reckoning["/mediacatalogdesc/medialist"]);
    EXPECT_EQ("success:media catalog deleted", run.reckoning["/mediacatalogdesc"]);
}

TEST(MediaCatalogDelete, MediaEqualToThePackageStay)
{
    // Same fixture: every medium B has is in the package as it is.
    ApplyRun run("colour", "colour");
    run.lookups["cfgsettings"]->set("DeleteMediaCatalog", std::string("all"));
    EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(30u, catalogOf(run.session).size());
}

TEST(MediaCatalogDelete, EmptyCatalogIsDeleted)
{
    ApplyRun run("colour", "colour2");
    run.lookups["cfgsettings"]->set("DeleteMediaCatalog", std::string("all"));
    // Free B's trays, jobs, presets and printers of their media and unlock it all.
    osim::Server& b = session_test::server(run.addressB);
    for (const auto& item : catalogOf(run.session)) {
        b.update(snedd::mediaDoc(item.mediaID), [](osim::Json& doc) {
            doc->set("use", 0);
            doc->getObject("values")->set("LockingLevel", std::string("0"));
            return true;
        });
    }
    for (int tray = 1; tray <= 4; ++tray)
        ASSERT_EQ(0, PCAT_assignTrayInTable(run.session->ServerHandle(), tray, -1, nullptr));
    EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
    EXPECT_TRUE(catalogOf(run.session).empty());
    EXPECT_EQ("success:media catalog deleted", run.reckoning["/mediacatalogdesc/medialist"]);
    EXPECT_EQ("success:media catalog deleted", run.reckoning["/mediacatalogdesc"]);

    // Nothing left: the next run deletes nothing and still succeeds.
    run.prepare();
    run.lookups["cfgsettings"]->set("DeleteMediaCatalog", std::string("all"));
    const std::size_t deletes = calls(run.addressB, "PCAT_deleteRow");
    EXPECT_TRUE(run(kDelete, "mediacatalogdesc"));
    EXPECT_EQ(deletes, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ("success:media catalog deleted", run.reckoning["/mediacatalogdesc/medialist"]);
}

TEST(MediaCatalogDelete, UnreadableCatalogDeletesNothing)
{
    ApplyRun run("colour", "colour2");
    session_test::setFaults(run.addressB, R"({"functions": {"PCAT_export": {"status": -101}}})");
    EXPECT_FALSE(run(kDelete, "mediacatalogdesc"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ("failed:can't retrieve the current media catalog", run.reckoning["/mediacatalogdesc/medialist"]);
    EXPECT_EQ("warning:can't delete all previous media catalog entries", run.reckoning["/mediacatalogdesc"]);
}

TEST(MediaCatalogDelete, AMediaListPastItsLimitDeletesNothing)
{
    // Nothing would take the place of what is deleted.
    ApplyRun run("colour", "colour2");
    Poco::AutoPtr<Poco::Util::Application> app(new Poco::Util::Application);
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings(new Poco::Util::MapConfiguration);
    settings->setString("PackageEntrySizeLimit", "4096");
    app->config().add(settings, -200, false);
    run.lookups["cfgsettings"]->set("DeleteMediaCatalog", std::string("all"));
    EXPECT_FALSE(run(kDelete, "mediacatalogdesc"));
    EXPECT_EQ(0u, calls(run.addressB, "PCAT_deleteRow"));
    EXPECT_EQ(30u, catalogOf(run.session).size());
    EXPECT_EQ("failed:package entry \"mediacatalogdesc\" expands past 4096 bytes (PackageEntrySizeLimit)",
              run.reckoning["/mediacatalogdesc/medialist"]);
    EXPECT_EQ("warning:can't delete all previous media catalog entries", run.reckoning["/mediacatalogdesc"]);
}
