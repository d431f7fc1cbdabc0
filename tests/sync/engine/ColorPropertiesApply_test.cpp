// Applying the colour-properties section: the three groups, profile
// references translated to the target's ids, equal values skipped, the
// tolerant write mode and the separation count.
#include "tests/sync/engine/ColourApplyTestSupport.h"

#include "platform/glimmet/GlimmetColor.h"

#include <gtest/gtest.h>

#include <cstring>

using colour_test::ColourRun;
using colour_test::parseObject;
using colour_test::swapped;
using colour_test::TextMap;

namespace {

const char* const kGroups[] = {"SYSTEM.ARCH.APP.ICCM.SIMULATION.ASSOC.", "SYSTEM.ARCH.APP.ICCM.OUTPUT.ASSOC.",
                               "SYSTEM.SETTINGS.CURRENT."};

// Settings that hold only the spot members of a package.
Poco::JSON::Object::Ptr spotOnly(const Poco::JSON::Object::Ptr& colour)
{
    Poco::JSON::Object::Ptr out(new Poco::JSON::Object);
    for (const auto& member : *colour) {
        if (member.first.compare(0, 5, "SPOT.") == 0)
            out->set(member.first, member.second);
    }
    return out;
}

} // namespace

TEST(ColorPropertiesApply, GroupsAndSpotMapsReachTheTargetWithTranslatedIds)
{
    session_test::Books books;
    ColourRun run;
    const Poco::JSON::Object::Ptr a = run.colour();
    const TextMap factoryBefore = run.propertiesB("SYSTEM.SETTINGS.FACTORY.");
    run.useSwappedLookup();

    EXPECT_TRUE(run.applyColour());
    EXPECT_EQ(run.reckoning["/colorproperties"], "success:color properties applied");

    // Every property of the three groups now holds A's value, ids translated.
    std::size_t compared = 0;
    for (const char* group : kGroups) {
        const TextMap b = run.propertiesB(group);
        for (const auto& member : *a) {
            if (member.first.compare(0, std::strlen(group), group) != 0)
                continue;
            ++compared;
            EXPECT_EQ(b.at(member.first), swapped(member.second.convert<std::string>())) << member.first;
        }
    }
    EXPECT_GE(compared, 10u);
    EXPECT_EQ(run.propertiesB("SYSTEM.SETTINGS.FACTORY."), factoryBefore);
    EXPECT_EQ(run.propertiesB("SYSTEM.ARCH.APP.ICCM.VERSION"), (TextMap{{"SYSTEM.ARCH.APP.ICCM.VERSION", "4.3"}}));

    // Separation maps: A's names and maps, profiles translated.
    const TextMap seps = run.separationsB();
    for (const char* sep : {"SEP1", "SEP2"}) {
        const std::string base = std::string("SPOT.MULTICOLORMAP.SEPARATIONS.") + sep + ".";
        EXPECT_EQ(seps.at(std::string(sep) + ".NAME"), a->getValue<std::string>(base + "NAME"));
        EXPECT_EQ(seps.at(std::string(sep) + ".MAP"), a->getValue<std::string>(base + "MAP"));
        EXPECT_EQ(seps.at(std::string(sep) + ".PROFILE"), swapped(a->getValue<std::string>(base + "PROFILE")));
    }
    EXPECT_EQ(run.spotCallsB(), (std::vector<std::string>{"SEP2", "SEP1"}));

    // Values written became the defaults where offered (profiles without "%").
    EXPECT_EQ(run.defaultB("RENDERINGINTENT"), "Perceptual");
    EXPECT_EQ(run.defaultB("SIMULATIONPROFILE"), "NONE");

    // Applying again writes nothing.
    const std::size_t writes = run.callsB("ostrel_COLR_setProperty");
    run.reckoning.clear();
    EXPECT_TRUE(run.applyColour());
    EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), writes);
    std::size_t already = 0;
    for (const auto& entry : run.reckoning) {
        if (entry.first.compare(0, 17, "/colorproperties/") == 0) {
            EXPECT_EQ(entry.second, "success:color property already applied") << entry.first;
            ++already;
        }
    }
    EXPECT_EQ(already, compared);
    run.expectSessionsClosed();
    books.expectBalanced();
}

TEST(ColorPropertiesApply, ServerTextWithByteOrderMarkCountsAsEqual)
{
    ColourRun run;
    run.useSwappedLookup();
    const std::string key = "SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT";
    const std::string bom = "\xEF\xBB\xBF";
    run.setPropertyB(key, bom + run.colour()->getValue<std::string>(key));
    run.serverB().update("colour/defaults.json", [&](osim::Json& doc) {
        doc->getObject("keys")->getObject("RENDERINGINTENT")->set("default", run.colour()->getValue<std::string>(key));
        return true;
    });
    // The package's text may carry the mark as well.
    const std::string black = "SYSTEM.SETTINGS.CURRENT.PUREBLACK";
    Poco::JSON::Object::Ptr settings = run.colour();
    settings->set(black, bom + run.propertiesB(black).at(black));

    EXPECT_TRUE(run.applyColour(settings));
    for (const std::string& k : {key, black}) {
        EXPECT_EQ(run.reckoning["/colorproperties/" + k], "success:color property already applied");
        for (const auto& line : session_test::journal(run.addressB, "ostrel_COLR_setProperty"))
            EXPECT_NE(line->getObject("args")->getValue<std::string>("key"), k);
    }
    EXPECT_EQ(run.propertiesB(key).at(key), bom + "Perceptual"); // left as it was
}

TEST(ColorPropertiesApply, WithoutProfileLookupNothingIsWritten)
{
    session_test::Books books;
    ColourRun run;
    EXPECT_FALSE(run.applyColour());
    EXPECT_EQ(run.reckoning["/colorproperties"], "failed:profile lookup table unavailable");
    EXPECT_TRUE(run.lookups.count("profilelookup") && !run.lookups["profilelookup"]);
    EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), 0u);
    EXPECT_EQ(run.callsB("ostrel_SPOT_updateMultiColorMapping"), 0u);
    books.expectBalanced();
}

TEST(ColorPropertiesApply, ProfileReferencesTranslate)
{
    OstrelSessionHandle handle{};
    handle.opaque[0] = 1;
    const Poco::JSON::Object::Ptr table = parseObject(R"({"1":"7","2":"%8","two":"four","gone":""})");
    struct Case {
        std::string value;
        bool ok;
        std::string result;
    };
    const Case ids[] = {
        {"%1", true, "%7"},  {"1", true, "7"},        {"%2", true, "%8"}, {"2", true, "8"},
        {"%9", true, "%9"},  {"NONE", true, "NONE"}, {"", true, ""},     {"%gone", false, "(kept)"},
        {"gone", false, "(kept)"},
    };
    for (const Case& c : ids) {
        std::string result = "(kept)";
        EXPECT_EQ(CVelmarSync::LookupProfileXFERID(&handle, table, c.value, &result), c.ok) << c.value;
        EXPECT_EQ(result, c.result) << c.value;
    }
    std::string same = "%1";
    EXPECT_TRUE(CVelmarSync::LookupProfileXFERID(&handle, table, same, &same));
    EXPECT_EQ(same, "%7");
    std::string untouched = "(kept)";
    EXPECT_FALSE(CVelmarSync::LookupProfileXFERID(nullptr, table, "%1", &untouched));
    EXPECT_TRUE(CVelmarSync::LookupProfileXFERID(&handle, nullptr, "%1", &untouched));
    EXPECT_EQ(untouched, "%1");

    const Case keys[] = {
        {"one.two.three", true, "one.four.three"},
        {"ICC.OUTPUT.%1.GCR", true, "ICC.OUTPUT.%7.GCR"},
        {"a..b", true, "a..b"},
        {"ICC.OUTPUT.%gone.GCR", false, "(kept)"},
    };
    for (const Case& c : keys) {
        std::string result = "(kept)";
        EXPECT_EQ(CVelmarSync::LookupProfileXFERKey(&handle, table, c.value, &result), c.ok) << c.value;
        EXPECT_EQ(result, c.result) << c.value;
    }
}

TEST(ColorPropertiesApply, UnresolvableProfileFailsThatPropertyOnly)
{
    ColourRun run;
    run.lookups["profilelookup"] = parseObject(R"({"1":"","2":"1","3":"3","4":"4","5":"5"})");
    EXPECT_FALSE(run.applyColour());
    const std::string output = "/colorproperties/SYSTEM.SETTINGS.CURRENT.OUTPUTPROFILE";
    EXPECT_EQ(run.reckoning[output], "failed:Setting uses an invalid profile");
    EXPECT_EQ(run.reckoning["/colorproperties"], "failed:can't update all color properties");
    // The others were applied; the unresolved one keeps B's value.
    EXPECT_EQ(run.propertiesB("SYSTEM.SETTINGS.CURRENT.OUTPUTPROFILE").begin()->second, "%2");
    EXPECT_EQ(run.propertiesB("SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT").begin()->second, "Perceptual");
    // SEP1 names profile %1 as well and is not written.
    EXPECT_EQ(run.spotCallsB(), (std::vector<std::string>{"SEP2"}));
}

TEST(ColorPropertiesApply, SeparationCount)
{
    struct Case {
        const char* count; // null: no member
        bool result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"3", true, {"SEP3", "SEP2", "SEP1"}},
        {"2", true, {"SEP2", "SEP1"}},
        {nullptr, true, {}},
        {"", true, {}},
        {"-1", true, {}},
        {"0", false, {}},
        {"three", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count ? c.count : "(absent)");
        ColourRun run;
        run.useSwappedLookup();
        Poco::JSON::Object::Ptr settings = spotOnly(run.colour());
        const std::string sep3 = "SPOT.MULTICOLORMAP.SEPARATIONS.SEP3.";
        settings->set(sep3 + "NAME", "Gold");
        settings->set(sep3 + "MAP", "Y100M20");
        settings->set(sep3 + "MODE", "SPOT");
        settings->set(sep3 + "PROFILE", "%2");
        if (c.count)
            settings->set("SPOT.MULTICOLORMAP.NSEPARATIONS", std::string(c.count));
        else
            settings->remove("SPOT.MULTICOLORMAP.NSEPARATIONS");

        EXPECT_EQ(run.applyColour(settings), c.result);
        EXPECT_EQ(run.spotCallsB(), c.calls);
        EXPECT_EQ(run.reckoning["/colorproperties"], c.result ? "success:color properties applied"
                                                              : "failed:spot color separations unavailable");
        EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), 0u); // no group in these settings
        run.expectSessionsClosed();
    }
}

TEST(ColorPropertiesApply, SeparationsWrittenLastFirstExtendAShorterTable)
{
    ColourRun run("colour", "bw");
    run.lookups["profilelookup"] = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr settings(new Poco::JSON::Object);
    for (int n = 1; n <= 3; ++n) {
        const std::string base = "SPOT.MULTICOLORMAP.SEPARATIONS.SEP" + std::to_string(n) + ".";
        settings->set(base + "NAME", "Ink " + std::to_string(n));
        settings->set(base + "MAP", "C" + std::to_string(n * 10));
        settings->set(base + "MODE", "SPOT");
        settings->set(base + "PROFILE", "NONE");
    }
    settings->set("SPOT.MULTICOLORMAP.NSEPARATIONS", "3");
    EXPECT_TRUE(run.applyColour(settings));
    const TextMap seps = run.separationsB();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(seps.at("SEP" + std::to_string(n) + ".NAME"), "Ink " + std::to_string(n));
}

TEST(ColorPropertiesApply, OneSeparationMap)
{
    struct Case {
        const char* what;
        TextMap changes; // member -> value ("(remove)" removes it)
        std::string lookup;
        int frameworkStatus;
        std::string reckoning;
        std::string name; // B's SEP1 name afterwards
    };
    const std::string own = "SPOT.MULTICOLORMAP.SEPARATIONS.SEP1.", factory = "SPOT.MULTICOLORMAP.FACTORY.SEP1.";
    const Case cases[] = {
        {"written", {}, R"({"1":"2"})", 0, "success:color properties applied", "House Red"},
        {"empty setting from factory", {{own + "NAME", ""}}, R"({"1":"2"})", 0, "success:color properties applied",
         "Red"},
        {"setting missing in both", {{own + "MODE", "(remove)"}, {factory + "MODE", "(remove)"}}, R"({"1":"2"})", 0,
         "failed:Exception: missing separation settings", "Corporate Green"},
        {"profile unavailable", {}, R"({"1":""})", 0, "failed:Exception: Setting uses an invalid profile",
         "Corporate Green"},
        {"framework refuses", {}, R"({"1":"2"})", -3, "failed:Exception: request to update multicolor map rejected",
         "Corporate Green"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_test::Books books;
        ColourRun run;
        Poco::JSON::Object::Ptr settings = run.colour();
        for (const auto& change : c.changes) {
            if (change.second == "(remove)")
                settings->remove(change.first);
            else
                settings->set(change.first, change.second);
        }
        if (c.frameworkStatus)
            run.faultB("ostrel_SPOT_updateMultiColorMapping", c.frameworkStatus);
        CVelmarSync::ReckoningMap reckoning;
        const bool ok = run.engine.UpdateTwoColorMapping(&run.status, "d", run.session, "/colorproperties", "SEP1",
                                                         parseObject(c.lookup), settings, &reckoning);
        EXPECT_EQ(ok, c.reckoning.compare(0, 8, "success:") == 0);
        EXPECT_EQ(reckoning["/colorproperties"], c.reckoning);
        EXPECT_EQ(run.separationsB().at("SEP1.NAME"), c.name);
        run.expectSessionsClosed();
        books.expectBalanced();
    }

    ColourRun run;
    CVelmarSync::ReckoningMap reckoning;
    Poco::SharedPtr<kvt_common::OstrelSession> detached(new kvt_common::OstrelSession(nullptr, false));
    EXPECT_FALSE(run.engine.UpdateTwoColorMapping(&run.status, "d", detached, "/colorproperties", "SEP1", nullptr,
                                                  run.colour(), &reckoning));
    EXPECT_EQ(reckoning["/colorproperties"], "failed:Exception: invalid Ostrel session");
    EXPECT_THROW(run.engine.UpdateTwoColorMapping(&run.status, "d", nullptr, "/colorproperties", "SEP1", nullptr,
                                                  run.colour(), &reckoning),
                 Poco::NullPointerException);
    EXPECT_EQ(run.callsB("ostrel_SPOT_updateMultiColorMapping"), 0u);
}

TEST(ColorPropertiesApply, RefusedWritesAndTheTolerantMode)
{
    struct Case {
        const char* what;
        int status; // injected into every write; 0: none (the server's own answer)
        std::string group, subKey;
        bool tolerant;
        std::string reckoning;
    };
    const Case cases[] = {
        {"-9 tolerant", ostrel_color_skipped, "SYSTEM.SETTINGS", "CURRENT", true, "success:color property skipped"},
        {"-6 tolerant", ostrel_color_unsupported, "SYSTEM.SETTINGS", "CURRENT", true,
         "success:color property skipped"},
        {"-9 strict", ostrel_color_skipped, "SYSTEM.SETTINGS", "CURRENT", false, "failed:unable to set color property"},
        {"other refusal tolerant", -3, "SYSTEM.SETTINGS", "CURRENT", true, "failed:unable to set color property"},
        {"locked profile tolerant", 0, "ICC.SIMULATION", "%3", true, "success:color property skipped"},
        {"locked profile strict", 0, "ICC.SIMULATION", "%3", false, "failed:unable to set color property"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_test::Books books;
        ColourRun run;
        // B's values under the group, one of them changed, as the source.
        Poco::JSON::Object::Ptr source(new Poco::JSON::Object);
        const std::string prefix = c.group + "." + c.subKey + ".";
        kvt_common::OstrelSession::PropertyList pairs;
        ASSERT_TRUE(run.session->RetrieveColorProperties(run.session->ColorHandle(), c.group + "." + c.subKey, &pairs));
        for (const auto& pair : pairs)
            source->set(prefix + pair.first, pair.second);
        const std::string changed = c.subKey == "CURRENT" ? "PUREBLACK" : "PAPERWHITE";
        source->set(prefix + changed, "ON");
        if (c.status)
            run.faultB("ostrel_COLR_setProperty", c.status);

        const bool ok = CVelmarSync::UpdateColorProperties(&run.status, "d", run.session, "/x", c.group, c.subKey,
                                                           c.group + "." + c.subKey, nullptr, nullptr, source,
                                                           c.tolerant, &run.reckoning);
        EXPECT_EQ(run.reckoning["/x/" + prefix + changed], c.reckoning);
        EXPECT_EQ(ok, c.reckoning.compare(0, 8, "success:") == 0);
        EXPECT_EQ(run.reckoning["/x"], ok ? "success:color properties applied" : "");
        run.expectSessionsClosed();
        books.expectBalanced();
    }
}

TEST(ColorPropertiesApply, ADefaultOfferedForTheValueIsPartOfIt)
{
    struct Case {
        const char* what;
        std::string serverValue, serverDefault; // B's before the call
        bool refuseDefault;
        std::string reckoning, valueAfter, defaultAfter;
    };
    // The package's total ink limit is 320; B offers 280, 300, 320 and 340.
    const Case cases[] = {
        {"value and default right", "320", "320", false, "success:color property already applied", "320", "320"},
        {"value right, default not", "320", "300", false, "success:color property applied", "320", "320"},
        {"both to change", "300", "300", false, "success:color property applied", "320", "320"},
        {"default refused", "300", "300", true, "failed:unable to set color default value", "320", "300"},
        {"default refused, value right", "320", "300", true, "failed:unable to set color default value", "320",
         "300"},
    };
    const std::string key = "SYSTEM.SETTINGS.CURRENT.TOTALINKLIMIT";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_test::Books books;
        ColourRun run;
        run.useSwappedLookup();
        run.setPropertyB(key, c.serverValue);
        run.serverB().update("colour/defaults.json", [&](osim::Json& doc) {
            doc->getObject("keys")->getObject("TOTALINKLIMIT")->set("default", c.serverDefault);
            return true;
        });
        if (c.refuseDefault)
            run.faultB("ostrel_CLDF_setCurrentKey_setDefaultValue", -3);
        ASSERT_EQ(run.colour()->getValue<std::string>(key), "320");

        EXPECT_EQ(run.applyColour(), !c.refuseDefault);
        EXPECT_EQ(run.reckoning["/colorproperties/" + key], c.reckoning);
        EXPECT_EQ(run.propertiesB(key).at(key), c.valueAfter);
        EXPECT_EQ(run.defaultB("TOTALINKLIMIT"), c.defaultAfter);
        run.expectSessionsClosed();
        books.expectBalanced();
    }
}

TEST(ColorPropertiesApply, WorkerRefusals)
{
    session_test::Books books;
    ColourRun run;
    const Poco::JSON::Object::Ptr source = run.colour();
    auto update = [&](const std::string& group) {
        run.reckoning.clear();
        return CVelmarSync::UpdateColorProperties(&run.status, "d", run.session, "/x", group, "CURRENT",
                                                  group + ".CURRENT", nullptr, nullptr, source, false, &run.reckoning);
    };

    EXPECT_FALSE(update("NO.SUCH.GROUP"));
    EXPECT_EQ(run.reckoning["/x"], "failed:unable to retrieve color keys.");

    run.faultB("ostrel_COLR_openSession", -3);
    EXPECT_FALSE(update("SYSTEM.SETTINGS"));
    EXPECT_EQ(run.reckoning["/x"], "failed:unable to acquire color session handle");
    run.clearFaultsB();

    run.faultB("ostrel_CLDF_openSession", -3);
    EXPECT_FALSE(update("SYSTEM.SETTINGS"));
    EXPECT_EQ(run.reckoning["/x"], "failed:unable to open color default session");
    run.clearFaultsB();

    run.reckoning.clear();
    EXPECT_FALSE(CVelmarSync::UpdateColorProperties(&run.status, "d", run.session, "/x", "SYSTEM.SETTINGS", "CURRENT",
                                                    "SYSTEM.SETTINGS.CURRENT", nullptr, nullptr, nullptr, false,
                                                    &run.reckoning));
    EXPECT_EQ(run.reckoning["/x"], "failed:malformed manifest");
    EXPECT_THROW(CVelmarSync::UpdateColorProperties(&run.status, "d", nullptr, "/x", "SYSTEM.SETTINGS", "CURRENT",
                                                    "SYSTEM.SETTINGS.CURRENT", nullptr, nullptr, source, false,
                                                    &run.reckoning),
                 Poco::NullPointerException);

    // A group the source does not hold is left alone without a call.
    const std::size_t lists = run.callsB("ostrel_COLR_getList");
    EXPECT_TRUE(CVelmarSync::ApplySelectedColorProperties(&run.status, "d", run.session, "/x", source, nullptr,
                                                          nullptr, &run.reckoning, "SYSTEM.NOTHING", "CURRENT",
                                                          "CURRENT"));
    EXPECT_EQ(run.callsB("ostrel_COLR_getList"), lists);
    EXPECT_FALSE(CVelmarSync::ApplySelectedColorProperties(nullptr, "d", run.session, "/x", source, nullptr, nullptr,
                                                           &run.reckoning, "SYSTEM.SETTINGS", "CURRENT", "CURRENT"));

    // A failing group is reported under the caller's path and operation.
    run.faultB("ostrel_COLR_setProperty", -3);
    run.reckoning.clear();
    EXPECT_FALSE(CVelmarSync::ApplySelectedColorProperties(&run.status, "d", run.session, "/colorproperties", source,
                                                           nullptr, nullptr, &run.reckoning, "SYSTEM.SETTINGS",
                                                           "CURRENT", "CURRENT"));
    EXPECT_EQ(run.reckoning["/colorproperties"], "failed:can't update all color properties");
    run.clearFaultsB();
    run.expectSessionsClosed();
    books.expectBalanced();
}
