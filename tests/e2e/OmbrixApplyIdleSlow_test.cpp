// Ombrix waiting for an idle server before it applies: a server kept busy
// past the maximum wait is left untouched, one that settles is applied once
// it has been quiet for the idle span. Both runs go side by side.
#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/File.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include <fcntl.h>
#include <unistd.h>

namespace {

using kvt_test::OmbrixHarness;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
    kvt_test::RunResult run;
    double seconds = 0;
};

TEST(OmbrixApplyIdleSlow, BusyServerIsLeftAloneAndASettlingOneIsApplied)
{
    OmbrixHarness h;
    h.config["VUPath"] = TROVANE_PATH;
    const std::string source = "127.0.0.61", busy = "127.0.0.62", settling = "127.0.0.63";
    for (const auto& s : {source, busy, settling})
        OmbrixHarness::CreateServer(s == source ? "colour" : "colour2", s);
    const std::string package = h.dir.file("pkg.zip");
    ASSERT_EQ(h.Run({source, "--ImportPath=" + package}).exitCode, 0);
    // Job events from the moment the program registers: every 3 s for 130 s,
    // or every 2 s for the first 10 s.
    OmbrixHarness::PrintSim({"events", busy, "JOBM", "--every", "3", "--for", "130", "--start", "0"});
    OmbrixHarness::PrintSim({"events", settling, "JOBM", "--every", "2", "--for", "10"});
    const std::string before = OmbrixHarness::PrintSim({"show", busy}).out;

    auto apply = [&](const std::string& server) {
        Outcome out;
        const Poco::Timestamp start;
        out.run = h.Run({server, "--ExportPath=" + package, "--ExportManifestPath=" + h.dir.file(server + ".zip")});
        out.seconds = static_cast<double>(start.elapsed()) / 1e6;
        return out;
    };
    auto busyRun = std::async(std::launch::async, apply, busy);
    Poco::Thread::sleep(200); // the runs share the configuration file written at the start
    auto settlingRun = std::async(std::launch::async, apply, settling);

    const Outcome settled = settlingRun.get();
    EXPECT_EQ(settled.run.exitCode, 0);
    EXPECT_THAT(settled.run.out + settled.run.err, HasSubstr("Velmar become idle after"));
    EXPECT_GE(settled.seconds, 25.0);
    EXPECT_LT(settled.seconds, 40.0);
    EXPECT_TRUE(Poco::File(h.dir.file(settling + ".zip")).exists());
    EXPECT_GT(OmbrixHarness::CallCount(settling, "LP_create"), 0);

    const Outcome waited = busyRun.get();
    EXPECT_EQ(waited.run.exitCode, 0);
    EXPECT_THAT(waited.run.out + waited.run.err, HasSubstr("Velmar did not become idle within 120 seconds"));
    EXPECT_THAT(waited.run.out + waited.run.err, HasSubstr("ApplyFullConfguration:Velmar is not idle (/)"));
    EXPECT_GE(waited.seconds, 120.0);
    EXPECT_LT(waited.seconds, 135.0);
    // No summary manifest: the result file holds null, and the line names the real cause.
    EXPECT_EQ(kvt_test::EntryBytes(h.dir.file(busy + ".zip"), "manifest"), "null");
    EXPECT_THAT(waited.run.out + waited.run.err, HasSubstr("Failure: unable to apply the full configuration"));
    EXPECT_EQ(OmbrixHarness::PrintSim({"show", busy}).out, before);
    // Every registration was cancelled and the sub-sessions closed.
    EXPECT_EQ(OmbrixHarness::CallCount(busy, "JOBM_openSession"), OmbrixHarness::CallCount(busy, "JOBM_closeSession"));
    EXPECT_EQ(OmbrixHarness::CallCount(busy, "ACCT_openSession"), OmbrixHarness::CallCount(busy, "ACCT_closeSession"));
    for (const auto& s : {busy, settling})
        OmbrixHarness::ExpectCleanUnload(s);
}

// A server that reboots during the wait (20 s, from 5 s into it) is waited for
// and applied once it has been quiet for the idle span after its return.
TEST(OmbrixApplyIdleSlow, ServerBackFromAShortRebootIsAppliedOnceQuiet)
{
    OmbrixHarness h;
    h.config["VUPath"] = TROVANE_PATH;
    const std::string target = "127.0.0.65";
    const std::string package = h.dir.file("pkg.zip"), summary = h.dir.file("summary.zip");
    ASSERT_TRUE(h.ColourPackageAndTarget("127.0.0.64", target, package));
    OmbrixHarness::PrintSim({"condition", target, "reboot", "20", "--in", "5"});
    const Poco::Timestamp start;
    const kvt_test::RunResult r = h.Run({target, "--ExportPath=" + package, "--ExportManifestPath=" + summary});
    const double seconds = static_cast<double>(start.elapsed()) / 1e6;
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_THAT(out, HasSubstr("Velmar came back: its events are watched again"));
    EXPECT_THAT(out, HasSubstr("Velmar become idle after"));
    EXPECT_THAT(out, Not(HasSubstr("did not become idle")));
    // Back at 25 s, quiet until 40 s; the apply itself takes a few seconds.
    EXPECT_GE(seconds, 39.0);
    EXPECT_LT(seconds, 70.0);
    EXPECT_THAT(out, HasSubstr("Warning: unable to apply all items in the configuration")); // colour2 lacks presets
    EXPECT_EQ(kvt_test::Tag(kvt_test::Node(kvt_test::Manifest(summary), {"logicalprinters"}), "RKNG"),
              "success:logical printers applied");
    EXPECT_GT(OmbrixHarness::CallCount(target, "LP_create"), 0);
    // The events were registered again after the reboot, and every watch ended.
    EXPECT_EQ(OmbrixHarness::CallCount(target, "JOBM_getEventsEx"), 2);
    EXPECT_EQ(OmbrixHarness::CallCount(target, "JOBM_openSession"),
              OmbrixHarness::CallCount(target, "JOBM_closeSession"));
    OmbrixHarness::ExpectCleanUnload(target);
}

// The package the program holds open is what it applies: a file renamed over
// its path during the wait changes nothing, while a change to the file
// itself (here cut to half its size) is seen by the apply after the wait,
// which then refuses it.
TEST(OmbrixApplyIdleSlow, PackageChangedDuringTheWaitIsTakenAsItStandsAfterIt)
{
    OmbrixHarness h;
    h.config["VUPath"] = TROVANE_PATH;
    const std::string source = "127.0.0.66", renamed = "127.0.0.67", cut = "127.0.0.68";
    OmbrixHarness::CreateServer("colour", source);
    for (const auto& s : {renamed, cut})
        OmbrixHarness::CreateServer("colour2", s);
    const std::string package = h.dir.file("pkg.zip");
    ASSERT_EQ(h.Run({source, "--ImportPath=" + package}).exitCode, 0);
    const std::string bytes = kvt_test::ReadFile(package);
    const std::string renamedPackage = h.dir.file("renamed.zip"), cutPackage = h.dir.file("cut.zip");
    kvt_test::WriteFile(renamedPackage, bytes);
    kvt_test::WriteFile(cutPackage, bytes);

    auto apply = [&](const std::string& server, const std::string& file) {
        return h.Run({server, "--ExportPath=" + file, "--ExportManifestPath=" + h.dir.file(server + ".zip")});
    };
    auto renamedRun = std::async(std::launch::async, apply, renamed, renamedPackage);
    Poco::Thread::sleep(200); // the runs share the configuration file written at the start
    auto cutRun = std::async(std::launch::async, apply, cut, cutPackage);
    // Well inside the 15 s of quiet both wait for.
    Poco::Thread::sleep(6000);
    const std::string other = h.dir.file("other.zip");
    kvt_test::WriteFile(other, "no package at all");
    ASSERT_EQ(std::rename(other.c_str(), renamedPackage.c_str()), 0);
    const int fd = ::open(cutPackage.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() / 2)), 0);
    ::close(fd);

    const kvt_test::RunResult r = renamedRun.get();
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_THAT(out, HasSubstr("Velmar become idle after"));
    EXPECT_THAT(out, HasSubstr("Warning: unable to apply all items in the configuration")); // colour2 lacks presets
    EXPECT_EQ(kvt_test::Tag(kvt_test::Node(kvt_test::Manifest(h.dir.file(renamed + ".zip")), {"logicalprinters"}),
                            "RKNG"),
              "success:logical printers applied");
    EXPECT_GT(OmbrixHarness::CallCount(renamed, "LP_create"), 0);

    const kvt_test::RunResult c = cutRun.get();
    const std::string cutOut = c.out + c.err;
    EXPECT_EQ(c.exitCode, 0) << cutOut;
    EXPECT_THAT(cutOut, HasSubstr("Velmar become idle after"));
    EXPECT_THAT(cutOut, HasSubstr("ApplyFullConfguration:Unable to extract manifest! (/)"));
    EXPECT_THAT(cutOut, HasSubstr("ApplyFullConfguration:malformed manifest (/)"));
    EXPECT_THAT(cutOut, HasSubstr("Failure: unable to apply the full configuration"));
    EXPECT_EQ(OmbrixHarness::CallCount(cut, "LP_create"), 0);
    for (const auto& s : {renamed, cut})
        OmbrixHarness::ExpectCleanUnload(s);
}

} // namespace
