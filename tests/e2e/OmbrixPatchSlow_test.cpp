// Ombrix bringing server B's patches up to A's patch log through the
// simulated updater module, on the updater's own clock (30-second monitor
// cycles): the installation under the patching lock with a reboot window
// waited out, and a run killed during the support installation or during
// the patch installation, finished by the next run from the saved session.
#include "tests/e2e/OmbrixHarness.h"

#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Stopwatch.h>
#include <Poco/Thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace {

using kvt_test::Json;
using kvt_test::OmbrixHarness;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

const char* const kA = "10.18.0.1"; // history P1, P2
const char* const kB = "10.18.0.2"; // history P1

std::string SimFile(const std::string& address, const std::string& name)
{
    return std::string(::getenv("OSTREL_SIM_ROOT")) + "/" + address + "/" + name;
}

Json ReadJson(const std::string& path)
{
    return Poco::JSON::Parser().parse(kvt_test::ReadFile(path)).extract<Json>();
}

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

// Changes B's updater state while no program runs.
void SetUpdates(const std::string& address, const std::function<void(Json&)>& change)
{
    Json doc = ReadJson(SimFile(address, "updates.json"));
    change(doc);
    std::ostringstream out;
    doc->stringify(out);
    kvt_test::WriteFile(SimFile(address, "updates.json"), out.str());
}

Lines Installed(const std::string& address)
{
    Lines ids;
    Poco::JSON::Array::Ptr list = ReadJson(SimFile(address, "updates.json"))->getArray("installed");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        ids.push_back(list->getObject(unsigned(i))->getValue<std::string>("update_id"));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string LockId(const std::string& address)
{
    Json lock = ReadJson(SimFile(address, "updates.json"))->getObject("lock");
    return lock ? lock->getValue<std::string>("id") : std::string();
}

bool Installing(const std::string& address, const std::string& kind)
{
    Poco::JSON::Array::Ptr work = ReadJson(SimFile(address, "updates.json"))->getArray("installations");
    for (std::size_t i = 0; work && i < work->size(); ++i) {
        if (work->getObject(unsigned(i))->optValue<std::string>("kind", "") == kind) {
            return true;
        }
    }
    return false;
}

// The "RKNG" text of an item path in a summary manifest ("(none)" when absent).
std::string Reckoning(const std::string& zip, const Lines& path)
{
    kvt_test::RunResult r = kvt_test::RunProcess("unzip", {"-p", zip, "manifest"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Json node = Poco::JSON::Parser().parse(r.out).extract<Json>();
    for (const auto& part : path) {
        Json children = node ? node->getObject("RSCS") : nullptr;
        node = children ? children->getObject(part) : nullptr;
    }
    return node && node->has("RKNG") ? node->getValue<std::string>("RKNG") : std::string("(none)");
}

class OmbrixPatchSlow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OmbrixHarness::CreateServer("colour2", kA);
        OmbrixHarness::CreateServer("colour", kB);
        ASSERT_EQ(h.Run({kA, "--ImportPath=" + package}).exitCode, 0);
    }

    // The saved sync session in the printer database ("{}" when cleared).
    Json Saved()
    {
        const Lines rows = h.Sql("SELECT syncstate FROM VelmarPrinterInformation");
        for (const auto& row : rows) {
            if (!row.empty() && row != "{}") {
                return Poco::JSON::Parser().parse(row).extract<Json>();
            }
        }
        return new Poco::JSON::Object;
    }
    std::string SavedText()
    {
        const Lines rows = h.Sql("SELECT syncstate FROM VelmarPrinterInformation");
        return rows.empty() ? std::string() : rows.front();
    }

    // Applies the package to B and kills the program (SIGKILL, by its id) once
    // ready() holds; false when it never did within the limit.
    bool ApplyAndKillWhen(const std::function<bool()>& ready, std::string* output)
    {
        std::string properties;
        for (const auto& kv : h.config) {
            properties += kv.first + " = " + kv.second + "\n";
        }
        kvt_test::WriteFile(h.dir.file("bin/Ombrix.properties"), properties);
        Poco::Pipe outPipe, errPipe;
        Poco::Process::Env env{{"TMPDIR", h.dir.file("tmp")}};
        Poco::ProcessHandle child = Poco::Process::launch(
            h.program(), {kB, "--ExportPath=" + package, "--ExportManifestPath=" + summary}, h.dir.path(), nullptr,
            &outPipe, &errPipe, env);
        std::string out, err;
        std::thread outReader([&] {
            Poco::PipeInputStream in(outPipe);
            Poco::StreamCopier::copyToString(in, out);
        });
        std::thread errReader([&] {
            Poco::PipeInputStream in(errPipe);
            Poco::StreamCopier::copyToString(in, err);
        });
        bool hit = false;
        Poco::Stopwatch clock;
        clock.start();
        while (!hit && clock.elapsedSeconds() < 150 && Poco::Process::isRunning(child)) {
            Poco::Thread::sleep(100);
            try {
                hit = ready();
            } catch (const Poco::Exception&) {
                // A document being written right now; look again.
            }
        }
        if (Poco::Process::isRunning(child)) {
            Poco::Process::kill(child);
        }
        child.wait();
        outReader.join();
        errReader.join();
        *output = out + err;
        return hit;
    }

    // What the finishing run must leave: the summary at the saved path, the
    // session cleared, its files gone, B patched and its lock free.
    void ExpectFinished(const std::string& syncfile, const std::string& tempdir)
    {
        EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch0"}), "success:already installed");
        EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:patch applied");
        EXPECT_EQ(Reckoning(summary, {"patchlog"}), "success:patches applied");
        EXPECT_NE(Reckoning(summary, {"logicalprinters"}), "(none)") << "the reckoning from before the kill";
        EXPECT_EQ(Saved()->size(), 0u);
        EXPECT_FALSE(Poco::File(syncfile).exists()) << syncfile;
        EXPECT_FALSE(Poco::File(tempdir).exists()) << tempdir;
        EXPECT_EQ(Installed(kB), (Lines{"P1", "P2"}));
        EXPECT_EQ(LockId(kB), "");
        OmbrixHarness::ExpectCleanUnload(kB);
    }

    OmbrixHarness h;
    std::string package = h.dir.file("a.zip");
    std::string summary = h.dir.file("summary.zip");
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
    SetUpdates(kB, [](Json& doc) {
        doc->set("supported", false);
        doc->set("supportSeconds", 60);
    });
    const std::map<std::string, std::string> original = CurrentSettings(kB);
    std::string output;
    ASSERT_TRUE(ApplyAndKillWhen(
        [&] { return Installing(kB, "support") && Saved()->optValue<std::string>("patchop", "") == "applyingzelto"; },
        &output))
        << output;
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
    SetUpdates(kB, [](Json& doc) { doc->set("installSeconds", 20); });
    std::string output;
    ASSERT_TRUE(ApplyAndKillWhen(
        [&] { return Installing(kB, "patches") && Saved()->optValue<std::string>("patchop", "") == "applyingpatches"; },
        &output))
        << output;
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

} // namespace
