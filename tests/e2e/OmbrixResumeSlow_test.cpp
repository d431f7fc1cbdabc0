// An apply killed while it waits for an idle server is resumed by the next
// run of any kind, here an inventory run, which says what it resumes: the
// package and when its apply began.
#include "tests/e2e/OmbrixFaultsSupport.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kvt_test::OmbrixHarness;
using ::testing::HasSubstr;

TEST(OmbrixResumeSlow, KilledApplyIsResumedByAnInventoryRunThatNamesItsPackageAndStart)
{
    OmbrixHarness h;
    h.config["VUPath"] = TROVANE_PATH;
    const std::string target = "127.0.0.74";
    const std::string package = h.dir.file("pkg.zip");
    ASSERT_TRUE(h.ColourPackageAndTarget("127.0.0.73", target, package));

    // Killed once the idle wait watches the server: the session is saved by then.
    const Poco::Timestamp begun;
    bool hit = false;
    const std::string first = kvt_test::RunAndActWhen(
        h, {target, "--ExportPath=" + package}, [&] { return kvt_test::JournalHas(target, "JOBM_getEventsEx"); },
        [](Poco::ProcessHandle& child) { Poco::Process::kill(child); }, &hit);
    ASSERT_TRUE(hit) << first;
    ASSERT_EQ(h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate NOT IN ('', '{}')").size(), 1u);

    const kvt_test::RunResult r = h.Run({target, "--ImportManifestPath=" + h.dir.file("inv.zip"),
                                         "--LogLevel=information"});
    ASSERT_EQ(r.exitCode, 0) << kvt_test::Output(r);
    const std::string out = kvt_test::Output(r);
    const std::string prefix = "Resuming the interrupted apply of " + package + " begun ";
    const auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    int zone = 0;
    const Poco::DateTime started = Poco::DateTimeParser::parse(
        Poco::DateTimeFormat::ISO8601_FORMAT, out.substr(at + prefix.size(), out.find(' ', at + prefix.size()) - at - prefix.size()),
        zone);
    EXPECT_LE(std::abs(started.timestamp() - begun), Poco::Timestamp::TimeDiff(5) * 1000000);
    // Its result lines follow (the target lacks presets and tray associations).
    EXPECT_THAT(out, HasSubstr("Warning: unable to resume and apply all items in the configuration"));
    EXPECT_THAT(out, HasSubstr("Success: current manifest retrieved"));
    EXPECT_TRUE(h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate NOT IN ('', '{}')").empty());
    OmbrixHarness::ExpectCleanUnload(target);
}

} // namespace
