// The server-information, patch-log and job-defaults readers against seeded
// simulated servers.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

namespace {

using reader_test::ReaderRun;
using reader_test::TextMap;

void seedUpdates(ReaderRun& run, int installed)
{
    printsim::FixtureSpec fixture;
    fixture.kind = "colour";
    fixture.address = run.address;
    printsim::seedUpdates(session_test::server(run.address), fixture);
    session_test::server(run.address).update("updates.json", [&](osim::Json& doc) {
        osim::JsonArray list = doc->getArray("installed");
        while (static_cast<int>(list->size()) < installed) {
            osim::Json h = new Poco::JSON::Object;
            h->set("update_id", "X" + std::to_string(list->size()));
            list->add(h);
        }
        return true;
    });
}

std::vector<std::string> names(const Poco::JSON::Object::Ptr& o)
{
    std::vector<std::string> n;
    if (o)
        o->getNames(n);
    return n;
}

TEST(VelmarInfoReader, MembersAsCompactJSONWithDescriptionsAndSelection)
{
    ReaderRun run;
    run.selection = {{"/velmarinfo/devnames", "false"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrieveVelmarInfo, "/velmarinfo"));
    Poco::JSON::Object::Ptr data = run.object();
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->has("devnames"));
    ASSERT_TRUE(data->has("servername"));
    // A text member is its JSON form, quotes included.
    const std::string name = data->getValue<std::string>("servername");
    EXPECT_EQ(name.front(), '"');
    EXPECT_EQ(Poco::JSON::Parser().parse(data->getValue<std::string>("features")).type(),
              typeid(Poco::JSON::Object::Ptr));
    EXPECT_EQ(run.descriptions.at("/velmarinfo/servername"), "servername");
    EXPECT_EQ(run.descriptions.count("/velmarinfo/devnames"), 0u);
    EXPECT_EQ(run.reckoning.at("/velmarinfo"), "success:velmar information retrieved");

    // Everything deselected: an empty object, still a success.
    ReaderRun none;
    none.selection = {{"/velmarinfo", "false"}};
    EXPECT_TRUE(none(&CVelmarSync::RetrieveVelmarInfo, "/velmarinfo"));
    EXPECT_EQ(none.object()->size(), 0u);
}

TEST(PatchLogReader, ListsOfTheUpdaterAndTheServerWithSelection)
{
    ReaderRun run;
    seedUpdates(run, 3);
    run.config->setString("VUPath", TROVANE_MODULE);
    run.selection = {{"/patchlog/patches/patch1", "false"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrievePatchLog, "/patchlog"));
    Poco::JSON::Object::Ptr data = run.object();
    ASSERT_TRUE(data);
    EXPECT_EQ(names(data), (std::vector<std::string>{"allpatches", "patches", "pending"}));
    // The index counts every history entry, also the deselected one.
    EXPECT_EQ(names(data->getObject("patches")), (std::vector<std::string>{"patch0", "patch2"}));
    const auto history = Poco::JSON::Parser().parse(data->getObject("patches")->getValue<std::string>("patch0"));
    EXPECT_EQ(history.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("update_id"), "P1");
    ASSERT_TRUE(data->getObject("allpatches")->getObject("patch0"));
    EXPECT_TRUE(data->getObject("allpatches")->getObject("patch0")->has("update_id"));
    EXPECT_EQ(names(data->getObject("pending")), std::vector<std::string>{"patch0"});
    EXPECT_EQ(run.reckoning.at("/patchlog"), "success:patch log retrieved");
}

TEST(PatchLogReader, DeselectedSectionTouchesNeitherUpdaterNorServer)
{
    ReaderRun run;
    seedUpdates(run, 1);
    run.config->setString("VUPath", TROVANE_MODULE);
    run.selection = {{"/patchlog", "false"}};
    ASSERT_TRUE(run(&CVelmarSync::RetrievePatchLog, "/patchlog"));
    EXPECT_EQ(run.object()->size(), 0u);
    EXPECT_TRUE(session_test::journal(run.address, "UPDATE_openSession").empty());
    EXPECT_EQ(run.reckoning.at("/patchlog"), "success:patch log retrieved");
}

TEST(PatchLogReader, MissingUpdaterIsReckonedButTheServerListsStillCount)
{
    ReaderRun run;
    seedUpdates(run, 1);
    run.config->setString("VUPath", "/nonexistent/Trovane.so");
    ASSERT_TRUE(run(&CVelmarSync::RetrievePatchLog, "/patchlog"));
    EXPECT_FALSE(run.object()->has("allpatches"));
    EXPECT_TRUE(run.object()->has("patches"));
    EXPECT_EQ(run.reckoning.at("/patchlog"), "failed:can't retrieve comprehensive patch list");

    // Update session refused: false, data untouched.
    ReaderRun refused;
    seedUpdates(refused, 1);
    refused.config->setString("VUPath", TROVANE_MODULE);
    refused.faults("UPDATE_openSession");
    EXPECT_FALSE(refused(&CVelmarSync::RetrievePatchLog, "/patchlog"));
    EXPECT_TRUE(refused.data.isEmpty());
    EXPECT_EQ(refused.reckoning.at("/patchlog"), "failed:unable to open session");
    // A failing history list is a warning that outranks the closing success.
    ReaderRun noHistory;
    seedUpdates(noHistory, 1);
    noHistory.config->setString("VUPath", TROVANE_MODULE);
    noHistory.faults("UPDATE_getHistoryList");
    EXPECT_TRUE(noHistory(&CVelmarSync::RetrievePatchLog, "/patchlog"));
    EXPECT_FALSE(noHistory.object()->has("patches"));
    EXPECT_EQ(noHistory.reckoning.at("/patchlog"), "warning:unable to retrieve history list");
}

TEST(JobDefaultsReader, KeysWithTheirDefaultsAndFailuresReckonedFirst)
{
    ReaderRun run;
    ASSERT_TRUE(run(&CVelmarSync::RetrieveJobDefaults, "/jobproperties"));
    Poco::JSON::Object::Ptr data = run.object();
    ASSERT_TRUE(data);
    EXPECT_GT(data->size(), 0u);
    for (const auto& name : names(data))
        EXPECT_EQ(run.descriptions.at("/jobproperties/" + name), name);
    EXPECT_EQ(run.reckoning.at("/jobproperties"), "success:job defaults retrieved");

    for (const char* fn : {"ATTR_getAttributeKeys", "ATTR_getMultipleDefaults"}) {
        ReaderRun failing;
        failing.faults(fn);
        EXPECT_FALSE(failing(&CVelmarSync::RetrieveJobDefaults, "/jobproperties")) << fn;
        EXPECT_EQ(failing.reckoning.at("/jobproperties"),
                  std::string(fn) == "ATTR_getAttributeKeys" ? "failed:can't read current keys"
                                                             : "failed:can't read current settings");
        EXPECT_TRUE(failing.data.isEmpty());
    }
}

} // namespace
