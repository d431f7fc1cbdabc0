// Color properties, tray associations and media profile associations.
#include "tests/sync/engine/ReaderTestSupport.h"

using namespace reader_test;

namespace {

std::string member(const Poco::JSON::Object::Ptr& object, const std::string& key, const std::string& name)
{
    Poco::JSON::Object::Ptr inner = object ? object->getObject(key) : nullptr;
    return inner && inner->has(name) ? inner->getValue<std::string>(name) : "<absent>";
}

} // namespace

TEST(ColorPropertiesReader, EveryPropertyWithAnEmptySelection)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveColorProperties, "/colorproperties"));
    Poco::JSON::Object::Ptr props = run.object();
    ASSERT_TRUE(props);
    EXPECT_EQ("Perceptual", props->getValue<std::string>("SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT"));
    EXPECT_EQ("%1", props->getValue<std::string>("SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.COATED"));
    EXPECT_EQ("SYSTEM.SETTINGS.CURRENT.PUREBLACK",
              run.descriptions["/colorproperties/SYSTEM.SETTINGS.CURRENT.PUREBLACK"]);
    EXPECT_EQ("success:color properties retrieved", run.reckoning["/colorproperties"]);
    books.expectBalanced();
}

TEST(ColorPropertiesReader, TheApplySidesBackupCallWithoutMaps)
{
    ReaderRun run;
    Poco::Dynamic::Var data;
    ASSERT_TRUE(run.engine.RetrieveColorProperties(&run.status, "debugging", run.session, "colorproperties", {},
                                                   run.package.zip(), nullptr, nullptr, &data));
    EXPECT_GT(CVelmarSync::Extract<Poco::JSON::Object::Ptr>(data)->size(), 10u);
}

TEST(ColorPropertiesReader, Failures)
{
    const struct {
        const char* function;
        const char* reckoning;
    } cases[] = {
        {"ostrel_COLR_openSession", "failed:unable to open session"},
        {"ostrel_COLR_getProperties", "failed:can't read current settings"},
    };
    for (const auto& c : cases) {
        ReaderRun run;
        session_test::Books books;
        run.faults(c.function);
        EXPECT_FALSE(run(&CVelmarSync::RetrieveColorProperties, "/colorproperties"));
        EXPECT_EQ(c.reckoning, run.reckoning["/colorproperties"]) << c.function;
        EXPECT_TRUE(run.data.isEmpty());
        books.expectBalanced();
    }
}

TEST(TrayAssociationsReader, EveryTrayAsTexts)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveTrayAssociations, "/trayassociations"));
    Poco::JSON::Object::Ptr trays = run.object();
    ASSERT_TRUE(trays);
    EXPECT_EQ(4u, trays->size());
    EXPECT_EQ("3", member(trays, "3", "trayno"));
    EXPECT_EQ("Tray3", member(trays, "3", "trayname"));
    EXPECT_EQ("Tray 3", member(trays, "3", "traydisp"));
    EXPECT_EQ("13", member(trays, "3", "MID"));
    EXPECT_TRUE(trays->getObject("3")->get("MID").isString());
    EXPECT_EQ("3", run.descriptions["/trayassociations/3"]);
    EXPECT_EQ("success:tray associations retrieved", run.reckoning["/trayassociations"]);
    books.expectBalanced();
}

TEST(TrayAssociationsReader, SelectionAndFailure)
{
    ReaderRun run;
    run.selection = {{"/trayassociations/2", "false"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrieveTrayAssociations, "/trayassociations"));
    EXPECT_FALSE(run.object()->has("2"));
    EXPECT_EQ(3u, run.object()->size());

    ReaderRun failing;
    failing.faults("PCAT_getAllTrayInfo");
    EXPECT_FALSE(failing(&CVelmarSync::RetrieveTrayAssociations, "/trayassociations"));
    EXPECT_EQ("failed:can't read current settings", failing.reckoning["/trayassociations"]);
    ASSERT_TRUE(failing.object());
    EXPECT_EQ(0u, failing.object()->size());
}

TEST(MediaAssociationsReader, FrontAndBackProfilesByMedium)
{
    ReaderRun run;
    session_test::Books books;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveMediaAssociations, "/mediaassociations"));
    Poco::JSON::Object::Ptr media = run.object();
    ASSERT_TRUE(media);
    // Medium 22 holds the profiles %3 and %4; ids lose their "%".
    EXPECT_EQ(0u, member(media, "22", "name").rfind("Photo Gloss", 0));
    EXPECT_EQ("3", member(media, "22", "front"));
    EXPECT_EQ("4", member(media, "22", "back"));
    // Medium 1 has no profile: its name only.
    EXPECT_EQ(1u, media->getObject("1")->size());
    EXPECT_EQ("success:profile associations retrieved", run.reckoning["/mediaassociations"]);
    EXPECT_TRUE(run.descriptions.empty());
    books.expectBalanced();
}

TEST(MediaAssociationsReader, Failures)
{
    const struct {
        const char* function;
        const char* reckoning;
    } cases[] = {
        {"PCAT_getMIDs", "failed:can't read current settings"},
        {"ostrel_COLR_openSession", "failed:unable to acquire color session handle"},
    };
    for (const auto& c : cases) {
        ReaderRun run;
        session_test::Books books;
        run.faults(c.function);
        EXPECT_FALSE(run(&CVelmarSync::RetrieveMediaAssociations, "/mediaassociations"));
        EXPECT_EQ(c.reckoning, run.reckoning["/mediaassociations"]) << c.function;
        books.expectBalanced();
    }
}
