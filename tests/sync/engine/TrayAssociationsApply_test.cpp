// Loading the server's trays with the package's media by way of the media id
// translation: after a merge, by hand-made entries, and on refusals.
#include "tests/sync/engine/MediaCatalogApplyTestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

using namespace catalog_test;
using apply_test::ApplyRun;

namespace {

const auto kTrays = &CVelmarSync::ApplyTrayAssociations;

Poco::JSON::Object::Ptr object(const std::string& json)
{
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// (tray number, media id) of the journal's assignments in call order; an
// injected failure is journalled without its arguments, as (0, 0).
std::vector<std::pair<int, int>> assignments(const std::string& address)
{
    std::vector<std::pair<int, int>> out;
    for (const auto& line : session_test::journal(address, "PCAT_assignTrayInTable")) {
        Poco::JSON::Object::Ptr args = line->getObject("args");
        out.emplace_back(args ? args->getValue<int>("tray") : 0, args ? args->getValue<int>("mid") : 0);
    }
    return out;
}

// The trays by the name of the medium they hold.
std::string traysOf(const std::string& address)
{
    std::ostringstream text;
    Poco::JSON::Stringifier::condense(
        printsim::compareCatalog(session_test::server(address))->getArray("trays"), text);
    return text.str();
}

} // namespace

TEST(TrayAssociationsApply, AfterTheMergeTraysHoldMediaOfTheSameNames)
{
    ApplyRun run("colour", "colour2");
    session_test::Books books;
    run(&CVelmarSync::ApplyMediaCatalog, "mediacatalogdesc");
    EXPECT_TRUE(run(kTrays, "trayassociations"));
    EXPECT_EQ(traysOf(run.addressA), traysOf(run.addressB));
    for (const char* tray : {"1", "2", "3", "4"})
        EXPECT_EQ("success:tray association applied", run.reckoning[std::string("/trayassociations/") + tray]);
    EXPECT_EQ("success:tray association applied", run.reckoning["/trayassociations"]);
    books.expectBalanced();
}

TEST(TrayAssociationsApply, EntriesAndTranslations)
{
    struct Case {
        const char* what;
        const char* settings;
        const char* idMap;
        bool result;
        std::map<std::string, std::string> reckoning;
        std::vector<std::pair<int, int>> calls; // (tray, media id) in order
        const char* unsettled = nullptr;         // what the merge leaves for package media a failure kept out
    };
    const Case cases[] = {
        {"no members: every tray is emptied", "{}", "{}", true,
         {{"/trayassociations", "success:tray association applied"}},
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}}},
        {"-1 is used as it is", R"({"4": {"MID": "-1"}})", "{}", true,
         {{"/trayassociations/4", "success:tray association applied"}},
         {{4, -1}, {1, -1}, {2, -1}, {3, -1}}},
        {"translated through the map, keys in byte order", R"({"2": {"MID": "7"}, "10": {"MID": "-1"}, "1": {"MID": "1,001"}})",
         R"({"7": 6, "1001": 12})", false,
         {{"/trayassociations/1", "success:tray association applied"},
          {"/trayassociations/2", "success:tray association applied"},
          {"/trayassociations/10", "failed:can't assign media to tray"},
          {"/trayassociations", "failed:could not update all tray associations"}},
         {{1, 12}, {10, -1}, {10, -1}, {2, 6}, {3, -1}, {4, -1}}},
        {"media the merge did not translate are never assigned",
         R"({"1": {"MID": "5"}, "2": {"MID": "6"}, "3": {"MID": "8"}})", R"({"6": 0, "8": ""})", false,
         {{"/trayassociations/1", "failed:can't cross-reference media catalog ID"},
          {"/trayassociations/2", "failed:can't cross-reference media catalog ID"},
          {"/trayassociations/3", "failed:can't cross-reference media catalog ID"}},
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}}},
        {"bad keys, values and members", R"({"A": {"MID": "-1"}, "1": "tray", "2": {"MID": "x"}, "3": {}})",
         R"({})", false,
         {{"/trayassociations/A", "failed:can't parse tray ID"},
          {"/trayassociations/1", "failed:malformed manifest"}},
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}}},
        {"a translation that is no number", R"({"1": {"MID": "3"}})", R"({"3": "abc"})", false,
         {{"/trayassociations/1", "failed:can't parse media ID"}},
         {{1, -1}, {2, -1}, {3, -1}, {4, -1}}},
        // On B's old entry of the name, the tray would keep it in use for the next apply.
        {"media a failure kept out leave the tray as it is", R"({"1": {"MID": "5"}, "2": {"MID": "7"}})",
         R"({"5": 2, "7": 6})", false,
         {{"/trayassociations/1", "failed:media not updated, tray keeps its media"},
          {"/trayassociations/2", "success:tray association applied"}},
         {{2, 6}, {3, -1}, {4, -1}}, R"({"5": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApplyRun run("colour", "colour2");
        run.mediaIdMap = object(c.idMap);
        if (c.unsettled)
            run.lookups[CVelmarSync::kUnsettledMedia] = object(c.unsettled);
        EXPECT_EQ(c.result, run.call(kTrays, "trayassociations", object(c.settings)));
        for (const auto& line : c.reckoning)
            EXPECT_EQ(line.second, run.reckoning[line.first]) << line.first;
        EXPECT_EQ(c.calls, assignments(run.addressB));
        if (!c.result) {
            EXPECT_EQ("failed:could not update all tray associations", run.reckoning["/trayassociations"]);
        }
    }
}

TEST(TrayAssociationsApply, RefusedAssignmentIsRetriedOnce)
{
    ApplyRun run("colour", "colour2");
    run.mediaIdMap = object(R"({"5": 6})");
    session_test::setFaults(run.addressB,
                            R"({"functions": {"PCAT_assignTrayInTable": {"status": -101, "from": 1, "count": 1}}})");
    EXPECT_TRUE(run.call(kTrays, "trayassociations", object(R"({"3": {"MID": "5"}})")));
    EXPECT_EQ("success:tray association applied", run.reckoning["/trayassociations/3"]);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {3, 6}, {1, -1}, {2, -1}, {4, -1}}),
              assignments(run.addressB));
    // The progress line names the tray.
    EXPECT_TRUE(std::any_of(run.status.lines.begin(), run.status.lines.end(), [](const std::string& l) {
        return l == "debugging|updating tray number association: 3|";
    }));
}

TEST(TrayAssociationsApply, UnreadableTraysChangeNothing)
{
    ApplyRun run("colour", "colour2");
    session_test::setFaults(run.addressB, R"({"functions": {"PCAT_getAllTrayInfo": {"status": -101}}})");
    EXPECT_FALSE(run(kTrays, "trayassociations"));
    EXPECT_EQ("failed:can't retrieve tray information", run.reckoning["/trayassociations"]);
    EXPECT_TRUE(assignments(run.addressB).empty());
    EXPECT_FALSE(run.call(kTrays, "trayassociations", nullptr));
    EXPECT_EQ("failed:can't retrieve tray information", run.reckoning["/trayassociations"]);
}
