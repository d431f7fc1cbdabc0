// The idle wait before an apply registers for the server's events and
// cancels every registration as the wait ends, before the apply writes
// anything, as the server's journal shows.
#include "tests/e2e/OmbrixHarness.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

using kvt_test::Json;
using kvt_test::OmbrixHarness;

struct Line {
    std::size_t index;
    std::string fn;
    Json args;
    int status;
};

// The server's journal as printsim prints it.
std::vector<Line> journal(const std::vector<std::string>& options)
{
    std::vector<Line> lines;
    std::istringstream in(OmbrixHarness::PrintSim(options).out);
    for (std::string text; std::getline(in, text);) {
        try {
            const Json o = Poco::JSON::Parser().parse(text).extract<Json>();
            lines.push_back({lines.size(), o->getValue<std::string>("fn"), o->getObject("args"),
                             o->getValue<int>("status")});
        } catch (const Poco::Exception&) {
            // a text in the server's own encoding
        }
    }
    return lines;
}

TEST(OmbrixEventRegistrationsSlow, IdleWaitCancelsEachRegistrationBeforeTheApplyWrites)
{
    OmbrixHarness h;
    h.config["VUPath"] = TROVANE_PATH;
    const std::string source = "127.0.0.241", target = "127.0.0.242";
    const std::string package = h.dir.file("pkg.zip");
    ASSERT_TRUE(h.ColourPackageAndTarget(source, target, package));
    ASSERT_EQ(h.Run({target, "--ExportPath=" + package}).exitCode, 0);

    const std::map<std::string, std::string> families{
        {"INIT_monitorServer", "SERVERDOWN"}, {"ACCT_getEventsEx", "ACCT"}, {"JOBM_getEventsEx", "JOBM"}};
    std::map<std::string, Line> registered; // by registration number
    std::size_t firstWrite = 0;
    for (const Line& line : journal({"journal", target})) {
        if (families.count(line.fn) && line.status == 0)
            registered.emplace(line.args->getValue<std::string>("registration"), line);
        if (line.fn == "LP_create" && firstWrite == 0)
            firstWrite = line.index;
    }
    ASSERT_GT(firstWrite, 0u) << "the apply wrote no logical printer";

    std::multiset<std::string> cancelledFamilies;
    const std::vector<Line> cancels = journal({"journal", target, "--fn", "NB_cancel_block_destroy"});
    ASSERT_EQ(registered.size(), cancels.size()) << "a registration outlived the run or was cancelled twice";
    std::size_t beforeWrites = 0;
    for (const Line& all : journal({"journal", target})) {
        if (all.fn != "NB_cancel_block_destroy")
            continue;
        EXPECT_EQ(all.status, 0);
        const auto it = registered.find(all.args->getValue<std::string>("registration"));
        ASSERT_NE(it, registered.end()) << "a cancel of no registration";
        EXPECT_EQ(families.at(it->second.fn), all.args->getValue<std::string>("family"));
        EXPECT_LT(it->second.index, all.index);
        cancelledFamilies.insert(families.at(it->second.fn));
        beforeWrites += all.index < firstWrite;
        registered.erase(it);
    }
    EXPECT_TRUE(registered.empty());
    EXPECT_EQ((std::multiset<std::string>{"ACCT", "JOBM", "SERVERDOWN"}), cancelledFamilies);
    // The wait's monitor is gone before the apply's first write.
    EXPECT_EQ(3u, beforeWrites);
    OmbrixHarness::ExpectCleanUnload(target);
}

} // namespace
