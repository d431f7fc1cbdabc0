// Ombrix bringing server B's patches up to A's patch log through the
// simulated updater module, on the updater's own clock (30-second monitor
// cycles): the installation under the patching lock with a reboot window
// waited out, and a run killed during the support installation or during
// the patch installation, finished by the next run from the saved session;
// a resumed support installation whose patch step fails verifies nothing;
// a run killed as the patch section starts leaves nothing for good.
#include "tests/e2e/OmbrixPatchSupport.h"

#include <Poco/File.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using namespace kvt_test;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// A server's colour properties, key -> value.
std::map<std::string, std::string> ColourProperties(const std::string& address)
{
    std::map<std::string, std::string> out;
    Json properties = ReadJson(SimFile(address, "colour/properties.json"))->getObject("properties");
    for (const auto& member : *properties) {
        out[member.first] = member.second.toString();
    }
    return out;
}

// Its current colour settings.
std::map<std::string, std::string> CurrentSettings(const std::string& address)
{
    std::map<std::string, std::string> out;
    for (const auto& property : ColourProperties(address)) {
        if (property.first.rfind("SYSTEM.SETTINGS.CURRENT.", 0) == 0) {
            out.insert(property);
        }
    }
    return out;
}

class OmbrixPatchSlow : public OmbrixPatchRun
{
};

TEST_F(OmbrixPatchSlow, MissingPatchIsInstalledUnderTheLockAndARebootWindowIsWaitedOut)
{
    SetUpdates(kB, [](Json& doc) { doc->set("rebootSeconds", 40); });
    kvt_test::RunResult r = h.Run({kB, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("unabled to re-establish portal")) << "the reboot window was seen";

    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch0"}), "success:already installed");
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:patch applied");
    EXPECT_EQ(Reckoning(summary, {"patchlog"}), "success:patches applied");
    EXPECT_EQ(Installed(kB), (Lines{"P1", "P2"}));
    EXPECT_EQ(LockId(kB), "");

    Lines order;
    for (const auto& line : OmbrixHarness::SimJournal(kB)) {
        const std::string fn = line->getValue<std::string>("fn");
        if (fn == "VU_DownloadPatches" || fn == "VU_AcquireLock" || fn == "VU_ApplyPatches" ||
            fn == "VU_ReleaseLock") {
            order.push_back(fn);
        }
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(Lines(order.begin(), order.begin() + 3), (Lines{"VU_DownloadPatches", "VU_AcquireLock", "VU_ApplyPatches"}));
    EXPECT_EQ(order.back(), "VU_ReleaseLock");

    Lines progress;
    for (const auto& line : kvt_test::ReadJsonLines(h.config["Brimlet.StatusFile"])) {
        if (line->optValue<std::string>("state", "") == "progress") {
            progress.push_back(line->getValue<std::string>("line"));
        }
    }
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_NE(progress[i], progress[i - 1]) << "identical consecutive progress lines";
    }
    EXPECT_EQ(Saved()->size(), 0u);
    OmbrixHarness::ExpectCleanUnload(kB);
}

TEST_F(OmbrixPatchSlow, KilledDuringTheSupportInstallationTheNextRunFinishes)
{
    const std::map<std::string, std::string> original = CurrentSettings(kB);
    ASSERT_TRUE(KillWhileInstalling("support", 60));
    Json saved = Saved();
    EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");
    const std::string syncfile = saved->optValue<std::string>("syncfile", "");
    const std::string tempdir = saved->optValue<std::string>("tempdir", "");
    EXPECT_TRUE(Poco::File(syncfile).exists());
    EXPECT_TRUE(saved->getObject("reckoning")->has("/logicalprinters"));
    EXPECT_EQ(LockId(kB), "") << "the support wait holds no lock";
    // The package's current settings name A's locked simulation profile, which
    // B lacks: that group failed, and the killed run did not get to put B's
    // own settings back after the last row.
    EXPECT_NE(CurrentSettings(kB), original);
    std::map<std::string, std::string> colour = ColourProperties(kB);

    Poco::File(h.config["Brimlet.StatusFile"]).remove();
    kvt_test::RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectFinished(syncfile, tempdir);
    EXPECT_TRUE(ReadJson(SimFile(kB, "updates.json"))->getValue<bool>("supported"));
    // The next run puts them back first; the resume itself neither resets nor
    // restores them, and leaves every other colour property as it was.
    EXPECT_THAT(r.out + r.err, HasSubstr("put back color settings \"SYSTEM.SETTINGS.CURRENT\""));
    EXPECT_EQ(CurrentSettings(kB), original);
    for (const auto& setting : original) {
        colour[setting.first] = setting.second;
    }
    EXPECT_EQ(ColourProperties(kB), colour);
    const std::string status = kvt_test::ReadFile(h.config["Brimlet.StatusFile"]);
    EXPECT_THAT(status, Not(HasSubstr("setting factory settings")));
    EXPECT_THAT(status, Not(HasSubstr("logical printers applied"))) << "rows before the patch section are skipped";
}

TEST_F(OmbrixPatchSlow, KilledDuringThePatchInstallationIsLeftAloneWithoutResumeThenFinished)
{
    ASSERT_TRUE(KillWhileInstalling("patches", 20));
    Json saved = Saved();
    EXPECT_EQ(saved->optValue<std::string>("sectionname", ""), "patchlog");
    EXPECT_EQ(saved->optValue<std::string>("keytolock", ""), LockId(kB));
    EXPECT_FALSE(LockId(kB).empty());

    // Without resume the session and the lock stay as they are.
    const std::string before = SavedText();
    kvt_test::RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip"), "--AllowResume=false"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SavedText(), before);
    EXPECT_EQ(LockId(kB), saved->optValue<std::string>("keytolock", ""));

    r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectFinished(saved->optValue<std::string>("syncfile", ""), saved->optValue<std::string>("tempdir", ""));
}

TEST_F(OmbrixPatchSlow, ResumedSupportInstallationWhosePatchStepFailsEndsThereWithoutVerifying)
{
    ASSERT_TRUE(KillWhileInstalling("support", 20));
    Json saved = Saved();

    OmbrixHarness::PrintSim({"fault", kB, "VU_DownloadPatches", "--status", "-3"});
    RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Output(r), HasSubstr("Warning: unable to resume and apply all items in the configuration"));
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches"}), "failed:failed to download patches");
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch0"}), "success:already installed");
    EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "(none)") << "no verification ran";
    EXPECT_EQ(Reckoning(summary, {"patchlog"}), "failed:some patches not applied");

    // Nothing asked B for its installed patches after the failed download,
    // up to the inventory's own portal.
    Lines after;
    bool inSection = false;
    for (const auto& line : OmbrixHarness::SimJournal(kB)) {
        const std::string fn = line->getValue<std::string>("fn");
        if (fn == "VU_DownloadPatches") {
            after.clear();
            inSection = true;
        } else if (fn == "open_vu_portal_to_velmar") {
            inSection = false;
        }
        if (inSection) {
            after.push_back(fn);
        }
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "VU_DownloadPatches");
    EXPECT_EQ(std::count(after.begin(), after.end(), "VU_GetInstalledPatches"), 0);
    EXPECT_EQ(Installed(kB), (Lines{"P1"}));
    EXPECT_EQ(LockId(kB), "");
    EXPECT_EQ(Saved()->size(), 0u);
    EXPECT_FALSE(Poco::File(saved->optValue<std::string>("tempdir", "")).exists());
}

TEST_F(OmbrixPatchSlow, KilledAsThePatchSectionStartsTheNextRunRemovesWhatItLeft)
{
    // B takes three seconds to open the updater's portal: the section's work
    // folder exists by then, and the run is killed there.
    OmbrixHarness::PrintSim({"fault", kB, "open_vu_portal_to_velmar", "--status", "0", "--delay-ms", "3000"});
    auto leftover = [&] {
        std::vector<std::string> names;
        if (Poco::File(h.workFolder()).exists()) {
            Poco::File(h.workFolder()).list(names);
        }
        for (const auto& name : names) {
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "-patches") == 0) {
                return h.workFolder() + "/" + name;
            }
        }
        return std::string();
    };
    std::string output;
    ASSERT_TRUE(RunAndKillWhen([&] { return !leftover().empty(); }, &output)) << output;
    const std::string left = leftover();
    Json saved = Saved();
    const std::string syncfile = saved->optValue<std::string>("syncfile", "");
    ASSERT_TRUE(Poco::File(syncfile).exists());
    ASSERT_FALSE(saved->has("tempdir")) << "killed before the section recorded its work folder";
    OmbrixHarness::PrintSim({"fault", kB, "--clear"});

    // A run that leaves the session alone still removes what the killed run
    // left unrecorded, and only that.
    RunResult r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip"), "--AllowResume=false"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Poco::File(left).exists()) << left;
    EXPECT_TRUE(Poco::File(syncfile).exists()) << "the saved session still names it";

    r = h.Run({kB, "--ImportManifestPath=" + h.dir.file("inventory.zip")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectFinished(syncfile, left);
    std::vector<std::string> names;
    Poco::File(h.workFolder()).list(names);
    EXPECT_TRUE(names.empty()) << names.front();
}

} // namespace
