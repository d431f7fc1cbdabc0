#include "platform/ostrelsim/OstrelSim.h"
#include "tests/support/RunProcess.h"
#include "tests/support/SimRoot.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class PrintsimTest : public ::testing::Test {
protected:
    kvt_test::RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--root", root.path()};
        all.insert(all.end(), args.begin(), args.end());
        return kvt_test::RunProcess(PRINTSIM_BIN, all);
    }
    kvt_test::SimRoot root;
};

TEST_F(PrintsimTest, FixturesCompareEqualToThemselvesAndTheColourServersDifferEverywhere)
{
    for (const std::string kind : {"colour", "colour2", "bw", "macroman", "factory"}) {
        ASSERT_EQ(run({"create", kind, "a-" + kind}).exitCode, 0) << kind;
        ASSERT_EQ(run({"create", kind, "b-" + kind}).exitCode, 0) << kind;
        auto same = run({"compare", "a-" + kind, "b-" + kind});
        EXPECT_EQ(same.exitCode, 0) << kind << same.out;
        EXPECT_NE(same.out.find("equal"), std::string::npos);
    }
    auto differ = run({"compare", "a-colour", "a-colour2"});
    EXPECT_EQ(differ.exitCode, 1);
    std::set<std::string> sections;
    std::istringstream lines(differ.out);
    for (std::string line; std::getline(lines, line);) {
        sections.insert(line.substr(0, line.find('/')));
    }
    for (const char* section : {"server", "printers", "catalog", "colour", "updates"}) {
        EXPECT_TRUE(sections.count(section)) << section;
    }
    EXPECT_EQ(run({"compare", "a-colour", "a-bw"}).exitCode, 1);

    // The factory server is the colour model as delivered: the same server
    // and updater state, only the configuration differs (a logical printer's
    // preflight rules file is part of it).
    auto factory = run({"compare", "a-colour", "a-factory"});
    EXPECT_EQ(factory.exitCode, 1);
    std::istringstream factoryLines(factory.out);
    for (std::string line; std::getline(factoryLines, line);) {
        const bool rulesFile = line.rfind("server/files//not-scsi0/preflight/", 0) == 0;
        EXPECT_TRUE(rulesFile || (line.rfind("server/", 0) != 0 && line.rfind("updates/", 0) != 0)) << line;
    }
}

TEST_F(PrintsimTest, RefusesWhatItCannotDoWithAReason)
{
    ASSERT_EQ(run({"create", "colour", "s1"}).exitCode, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"create", "colour", "s1"}, "exists already"},
        {{"create", "sepia", "s2"}, "unknown fixture"},
        {{"show", "nowhere"}, "no simulated server"},
        {{"condition", "s1", "unreachable", "maybe"}, "expected true or false"},
        {{"fault", "s1", "LP_create", "--status", "x"}, "needs a number"},
        {{"explode"}, "unknown command"},
    };
    for (const auto& c : cases) {
        auto r = run(c.first);
        EXPECT_EQ(r.exitCode, 2) << c.second;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
    }
}

TEST_F(PrintsimTest, FaultsConditionsAndEventsReachTheServer)
{
    ASSERT_EQ(run({"create", "bw", "s1"}).exitCode, 0);
    ASSERT_EQ(run({"fault", "s1", "LP_create", "--status", "-3", "--from", "2", "--count", "1"}).exitCode, 0);
    ASSERT_EQ(run({"condition", "s1", "unreachable", "true"}).exitCode, 0);
    ASSERT_EQ(run({"events", "s1", "JOBM", "--every", "3", "--for", "130"}).exitCode, 0);
    auto server = osim::findServer("s1");
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->reachable());
    auto fault = server->read("faults.json")->getObject("functions")->getObject("LP_create");
    EXPECT_EQ(fault->getValue<int>("status"), -3);
    EXPECT_EQ(fault->getValue<int>("from"), 2);
    auto events = server->read("events.json")->getArray("JOBM");
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->getObject(0)->getValue<double>("every"), 3.0);

    ASSERT_EQ(run({"condition", "s1", "unreachable", "false"}).exitCode, 0);
    EXPECT_TRUE(server->reachable());
    {
        osim::Call call(server, "LP_create");
        call.done(call.fault);
    }
    auto journal = run({"journal", "s1", "--summary"});
    EXPECT_NE(journal.out.find("LP_create 1 calls, 0 failed"), std::string::npos) << journal.out;
    ASSERT_EQ(run({"fault", "s1", "--clear"}).exitCode, 0);
    EXPECT_FALSE(server->read("faults.json")->getObject("functions"));
}

} // namespace
