// A color manager that stays busy: Ombrix tries for a minute, then reports
// the failure and still writes a package holding only its manifest entry.
#include "tests/e2e/OmbrixHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/Timestamp.h>

namespace {

using kvt_test::OmbrixHarness;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OmbrixRetrieveBusy, ColorManagerThatNeverOpensFailsTheRetrievalAfterSixTries)
{
    OmbrixHarness h;
    const std::string address = "127.0.0.41";
    OmbrixHarness::CreateServer("colour", address);
    OmbrixHarness::PrintSim({"fault", address, "ostrel_CLDF_openSession", "--status", "-5"});
    const std::string package = h.dir.file("full.zip");

    const Poco::Timestamp start;
    kvt_test::RunResult r = h.Run({address, "--ImportPath=" + package});
    const double seconds = double(start.elapsed()) / 1e6;
    const std::string out = r.out + r.err;
    EXPECT_EQ(r.exitCode, 0) << out;
    EXPECT_GE(seconds, 59.0);
    EXPECT_EQ(OmbrixHarness::CallCount(address, "ostrel_CLDF_openSession"), 6);
    EXPECT_THAT(out, HasSubstr("Failure: Color manager could not be opened"));
    EXPECT_THAT(out, Not(HasSubstr("Success:")));
    // Nothing was read from the server's sections.
    EXPECT_EQ(OmbrixHarness::CallCount(address, "ostrel_ICCM_readProfile"), 0);
    kvt_test::RunResult list = kvt_test::RunProcess("unzip", {"-Z1", package});
    EXPECT_EQ(list.out, "manifest\n");
    kvt_test::RunResult manifest = kvt_test::RunProcess("unzip", {"-p", package, "manifest"});
    EXPECT_EQ(manifest.out, "null");
    OmbrixHarness::ExpectCleanUnload(address);
}

} // namespace
