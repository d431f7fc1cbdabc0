// The colour settings around the section loop: backed up and reset to
// factory only when the package will set them again, and put back whenever
// the colour-properties row did not end with success.
#include "tests/sync/engine/ColourApplyTestSupport.h"

#include "sync/SaveSyncState.h"
#include "sync/engine/ProfileReplace.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using colour_test::ColourRun;
using colour_test::swapped;
using colour_test::TextMap;

namespace {

const std::string kCurrent = "SYSTEM.SETTINGS.CURRENT.";

struct LoopRun : ColourRun {
    ~LoopRun() { engine.UsePatchSession(nullptr, false); }
    // The engine resumes a saved session that names the section to go on at.
    void resumeAt(const std::string& section)
    {
        state.reset(new VelmarSync::SaveSyncState("S1", addressB, dir.file("printers.db")));
        state->UpdateSyncSession(colour_test::parseObject(R"({"sectionname": ")" + section + R"("})"));
        engine.UsePatchSession(state.get(), true);
    }
    bool backUp() { return engine.BackupColorSettings(&status, "d", session, features, lookups, &reckoning, &backup); }
    void restore() { engine.RestoreColorSettings(&status, "d", session, features, lookups, &reckoning, backup); }
    bool sawLine(const std::string& text) const
    {
        return std::any_of(status.lines.begin(), status.lines.end(), [&](const std::string& line) {
            return line.size() > text.size() + 1 && line.compare(line.size() - text.size() - 1, std::string::npos,
                                                                 text + "|") == 0;
        });
    }
    // Only the colour-properties section in the manifest the loop runs.
    void onlyColourSection()
    {
        Poco::JSON::Object::Ptr only(new Poco::JSON::Object);
        only->set("colorproperties", manifest->get("colorproperties"));
        manifest = only;
    }
    Poco::JSON::Object::Ptr backup;
    kvt_test::TempDir dir;
    std::unique_ptr<VelmarSync::SaveSyncState> state;
};

} // namespace

TEST(ColorSettingsBackup, NothingIsResetWhenThePackageSetsNoColour)
{
    struct Case {
        const char* what;
        std::function<void(LoopRun&)> setUp;
    };
    const Case cases[] = {
        {"section deselected", [](LoopRun& run) { run.prepare({{"/colorproperties", "false"}}); }},
        {"section absent", [](LoopRun& run) { run.lookups.erase("colorproperties"); }},
        {"server without colour properties",
         [](LoopRun& run) { run.features &= ~static_cast<int32_t>(CVelmarSync::kColorProperties); }},
        {"apply resumes", [](LoopRun& run) { run.resumeAt("patchlog"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_test::Books books;
        LoopRun run;
        c.setUp(run);
        const TextMap before = run.propertiesB(kCurrent);
        const std::size_t reads = run.callsB("ostrel_COLR_getProperties");

        EXPECT_TRUE(run.backUp());
        ASSERT_TRUE(run.backup);
        EXPECT_EQ(run.backup->size(), 0u);
        run.restore();
        EXPECT_EQ(run.callsB("ostrel_COLR_getProperties"), reads);
        EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), 0u);
        EXPECT_FALSE(run.sawLine("Retrieving current color settings..."));
        EXPECT_FALSE(run.sawLine("restoring color settings..."));
        EXPECT_EQ(run.propertiesB(kCurrent), before);
        EXPECT_TRUE(run.reckoning.empty());
        books.expectBalanced();
    }
}

TEST(ColorSettingsBackup, DeselectedColourThroughTheWholeLoopLeavesCurrentSettings)
{
    session_test::Books books;
    LoopRun run;
    run.prepare({{"/colorproperties", "false"}});
    // Deselected: an empty section, or none at all.
    const Poco::JSON::Object::Ptr deselected = run.manifest->getObject("colorproperties");
    EXPECT_TRUE(!deselected || deselected->size() == 0);
    const TextMap before = run.propertiesB(kCurrent);
    run.applySettings(); // every other section of the package as well
    EXPECT_EQ(run.propertiesB(kCurrent), before);
    EXPECT_FALSE(run.sawLine("Retrieving current color settings..."));
    for (const auto& line : session_test::journal(run.addressB, "ostrel_COLR_setProperty"))
        EXPECT_NE(line->getObject("args")->getValue<std::string>("key").compare(0, kCurrent.size(), kCurrent), 0);
    run.expectSessionsClosed();
    books.expectBalanced();
}

TEST(ColorSettingsBackup, BackupResetsToFactoryAndAnAppliedSectionStays)
{
    session_test::Books books;
    LoopRun run;
    const TextMap original = run.propertiesB(kCurrent);
    const TextMap factory = run.propertiesB("SYSTEM.SETTINGS.FACTORY.");
    ASSERT_NE(original.at(kCurrent + "RENDERINGINTENT"), factory.at("SYSTEM.SETTINGS.FACTORY.RENDERINGINTENT"));

    EXPECT_TRUE(run.backUp());
    EXPECT_TRUE(run.sawLine("Retrieving current color settings..."));
    EXPECT_TRUE(run.sawLine("setting factory settings..."));
    ASSERT_TRUE(run.backup);
    EXPECT_EQ(run.backup->getObject("settings")->getValue<std::string>(kCurrent + "RENDERINGINTENT"), "Relative");
    // The profiles the settings name, by description.
    EXPECT_EQ(run.backup->getObject("profiles")->getValue<std::string>("%2"), "House Uncoated Press v3");
    for (const auto& entry : run.propertiesB(kCurrent))
        EXPECT_EQ(entry.second, factory.at("SYSTEM.SETTINGS.FACTORY." + entry.first.substr(kCurrent.size())))
            << entry.first;
    EXPECT_TRUE(run.reckoning.empty()); // the reset reports into a map of its own

    run.useSwappedLookup();
    EXPECT_TRUE(run.applyColour());
    run.restore();
    EXPECT_FALSE(run.sawLine("restoring color settings..."));
    const Poco::JSON::Object::Ptr a = run.colour();
    for (const auto& entry : run.propertiesB(kCurrent))
        EXPECT_EQ(entry.second, swapped(a->getValue<std::string>(entry.first))) << entry.first;
    run.expectSessionsClosed();
    books.expectBalanced();
}

TEST(ColorSettingsBackup, BackupComesBackUnlessTheSettingsGroupApplied)
{
    struct Case {
        const char* what;
        std::function<bool(LoopRun&)> handler; // null: the row never ran (or threw)
        bool restored;
    };
    const Case cases[] = {
        {"row never finished", nullptr, true},
        {"write fails inside the settings group",
         [](LoopRun& run) {
             // Writes 1-3 are associations, 4 and 5 settings (OUTPUTPROFILE, SPOTCOLORMATCHING).
             run.faultB("ostrel_COLR_setProperty", -3, 5, 1);
             const bool ok = run.applyColour();
             EXPECT_EQ(run.reckoning["/colorproperties/" + kCurrent + "SPOTCOLORMATCHING"],
                       "failed:unable to set color property");
             // Found equal after the factory reset, which the restore undoes.
             EXPECT_EQ(run.reckoning["/colorproperties/" + kCurrent + "RENDERINGINTENT"],
                       "success:color property already applied");
             return ok;
         },
         true},
        {"package without system settings",
         [](LoopRun& run) {
             Poco::JSON::Object::Ptr settings = run.colour();
             std::vector<std::string> current;
             for (const auto& member : *settings)
                 if (member.first.compare(0, kCurrent.size(), kCurrent) == 0)
                     current.push_back(member.first);
             for (const auto& key : current)
                 settings->remove(key);
             return run.applyColour(settings);
         },
         true},
        {"separation fails after the settings applied",
         [](LoopRun& run) {
             run.faultB("ostrel_SPOT_updateMultiColorMapping", -3);
             return run.applyColour();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_test::Books books;
        LoopRun run;
        const TextMap original = run.propertiesB(kCurrent);
        ASSERT_TRUE(run.backUp());
        ASSERT_NE(run.propertiesB(kCurrent), original);
        if (c.handler) {
            run.useSwappedLookup();
            EXPECT_EQ(c.handler(run), std::string(c.what) == "package without system settings");
        }
        run.clearFaultsB();
        run.restore();
        EXPECT_EQ(run.sawLine("restoring color settings..."), c.restored);
        if (c.restored) {
            EXPECT_EQ(run.propertiesB(kCurrent), original);
            // What the group had applied before it failed was put back with the rest.
            if (run.reckoning.count("/colorproperties/" + kCurrent + "RENDERINGINTENT")) {
                EXPECT_EQ(run.reckoning["/colorproperties/" + kCurrent + "RENDERINGINTENT"],
                          "failed:not applied: the current color settings were put back");
            }
        } else {
            const Poco::JSON::Object::Ptr a = run.colour();
            for (const auto& entry : run.propertiesB(kCurrent))
                EXPECT_EQ(entry.second, swapped(a->getValue<std::string>(entry.first))) << entry.first;
        }
        EXPECT_EQ(run.reckoning.count("/"), 0u);
        run.expectSessionsClosed();
        books.expectBalanced();
    }
}

TEST(ColorSettingsBackup, RestoreThatCannotWriteWarns)
{
    LoopRun run;
    ASSERT_TRUE(run.backUp());
    run.faultB("ostrel_COLR_setProperty", -3);
    run.restore();
    EXPECT_EQ(run.reckoning["/"], "warning:not all color properties could be restored");
    run.expectSessionsClosed();
}

TEST(ColorSettingsBackup, UnreadableSettingsAreReportedAndNothingReset)
{
    session_test::Books books;
    LoopRun run;
    const TextMap original = run.propertiesB(kCurrent);
    run.faultB("ostrel_COLR_getProperties", -3);
    EXPECT_FALSE(run.backUp());
    EXPECT_EQ(run.reckoning["/colorproperties"], "failed:Unable to retrieve current color settings");
    EXPECT_EQ(run.backup->size(), 0u);
    run.clearFaultsB();
    run.restore();
    EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), 0u);
    EXPECT_EQ(run.propertiesB(kCurrent), original);
    run.expectSessionsClosed();
    books.expectBalanced();
}

TEST(ColorSettingsBackup, FailedColourRowInTheLoopRestores)
{
    session_test::Books books;
    LoopRun run;
    run.onlyColourSection(); // no profile section, so no profile lookup table
    const TextMap original = run.propertiesB(kCurrent);
    EXPECT_FALSE(run.applySettings());
    EXPECT_EQ(run.reckoning["/colorproperties"], "failed:profile lookup table unavailable");
    EXPECT_GT(run.callsB("ostrel_COLR_setProperty"), 0u); // reset, then put back
    EXPECT_TRUE(run.sawLine("restoring color settings..."));
    EXPECT_EQ(run.propertiesB(kCurrent), original);
    run.expectSessionsClosed();
    books.expectBalanced();
}

namespace {

const std::string kKept = "SYSTEM.SETTINGS.CURRENT";

// A run whose engine writes a saved session of printer "S1".
struct KeptRun : LoopRun {
    KeptRun() : saved(new VelmarSync::SaveSyncState("S1", addressB, db.path)) { engine.UsePatchSession(saved.get(), false); }
    ~KeptRun() { engine.UsePatchSession(nullptr, false); }
    // What the stored session keeps of the colour settings (null when nothing).
    Poco::JSON::Object::Ptr kept() const
    {
        return VelmarSync::SaveSyncState("S1", addressB, db.path).Restores("colour")->getObject(kKept);
    }
    apply_test::PrinterDatabase db;
    std::unique_ptr<VelmarSync::SaveSyncState> saved;
};

} // namespace

TEST(ColorSettingsBackup, TheBackupIsKeptUntilTheServerHoldsTheOldOrThePackagesSettings)
{
    struct Case {
        const char* what;
        std::function<void(KeptRun&)> act;
        bool kept;
    };
    const Case cases[] = {
        {"killed before the colour row", [](KeptRun&) {}, true},
        {"settings group applied",
         [](KeptRun& run) {
             run.useSwappedLookup();
             EXPECT_TRUE(run.applyColour());
         },
         false},
        {"put back after the loop", [](KeptRun& run) { run.restore(); }, false},
        {"put back refused",
         [](KeptRun& run) {
             run.faultB("ostrel_COLR_setProperty", -3);
             run.restore();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeptRun run;
        ASSERT_TRUE(run.backUp());
        ASSERT_TRUE(run.kept());
        EXPECT_EQ(run.kept()->getObject("settings")->getValue<std::string>(kCurrent + "OUTPUTPROFILE"), "%2");
        c.act(run);
        EXPECT_EQ(static_cast<bool>(run.kept()), c.kept);
        run.expectSessionsClosed();
    }
}

TEST(ColorSettingsBackup, SettingsKeptByAnEarlierRunStayWhatComesBack)
{
    // That run reset them to factory and could not put them back.
    KeptRun run;
    Poco::JSON::Object::Ptr earlier = colour_test::parseObject(
        R"({"settings": {"SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT": "Saturation"}, "profiles": {}})");
    ASSERT_TRUE(run.saved->KeepForRestore("colour", kKept, earlier));
    ASSERT_TRUE(run.backUp());
    EXPECT_EQ(run.kept()->getObject("settings")->size(), 1u);
    run.restore();
    EXPECT_EQ(run.propertiesB(kCurrent + "RENDERINGINTENT").at(kCurrent + "RENDERINGINTENT"), "Saturation");
    EXPECT_FALSE(run.kept());
}

TEST(ColorSettingsBackup, TheNextRunPutsKeptSettingsBackFindingReplacedProfilesByDescription)
{
    session_test::Books books;
    KeptRun run;
    const TextMap original = run.propertiesB(kCurrent);
    ASSERT_EQ(original.at(kCurrent + "OUTPUTPROFILE"), "%2");
    ASSERT_TRUE(run.backUp());
    ASSERT_NE(run.propertiesB(kCurrent), original);
    // The run ends (killed) after the profile apply replaced %2 by a profile
    // of its description, and took %4's description away.
    std::string replacement;
    {
        std::string oldData;
        ASSERT_TRUE(CVelmarSync::UploadProfile(run.session, "%2", oldData));
        OstrelSessionHandle storage{};
        OstrelSessionHandle* color = run.session->AcquireColorICCMHandle(&storage);
        velmar_profiles::ProfileReferences references(run.session, color);
        references.ReadAssociations("SYSTEM.ARCH.APP.ICCM.OUTPUT");
        std::string newData;
        ASSERT_TRUE(CVelmarSync::UploadProfile(run.session, "%1", newData));
        std::istringstream data(newData);
        const velmar_profiles::Replacement replaced =
            velmar_profiles::ReplaceProfile(run.session, references, "OUTPUT", "%2", oldData,
                                            "House Uncoated Press v3", "House Uncoated Press v3", data);
        run.session->ReleaseColorICCMHandle(color);
        ASSERT_EQ(replaced.result, velmar_profiles::ReplaceResult::Replaced);
        replacement = "%" + replaced.profileId;
        ASSERT_NE(replacement, "%2");
    }
    Poco::JSON::Object::Ptr kept = run.kept();
    kept->getObject("profiles")->set("%4", "A description no profile has");
    ASSERT_TRUE(run.saved->KeepForRestore("colour", kKept, kept));
    run.engine.UsePatchSession(nullptr, false);
    run.saved.reset();

    // The next run, of any kind, puts them back first.
    VelmarSync::SaveSyncState next("S1", run.addressB, run.db.path);
    CVelmarSync engine(run.session, run.addressB, 1, *run.config);
    EXPECT_TRUE(engine.PutBackRemoved(run.session, next));
    TextMap expected = original;
    expected[kCurrent + "OUTPUTPROFILE"] = replacement;
    expected[kCurrent + "RGBSOURCEPROFILE"] = "NONE";
    EXPECT_EQ(run.propertiesB(kCurrent), expected);
    EXPECT_EQ(run.defaultB("OUTPUTPROFILE"), replacement.substr(1));
    EXPECT_FALSE(run.kept());
    // Nothing left to put back: a later run does nothing.
    const std::size_t writes = run.callsB("ostrel_COLR_setProperty");
    EXPECT_TRUE(engine.PutBackRemoved(run.session, next));
    EXPECT_EQ(run.callsB("ostrel_COLR_setProperty"), writes);
    run.expectSessionsClosed();
    books.expectBalanced();
}
