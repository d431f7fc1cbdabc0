// Seeded simulated servers in a private simulator root for the session-layer
// tests, and the books of framework memory.
#pragma once

#include "platform/ostrelsim/OstrelSim.h"
#include "sync/session/OstrelSession.h"
#include "tests/support/SimRoot.h"
#include "tools/printsim/Fixture.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace session_test {

// One simulator root per test program (servers are cached by the process).
inline kvt_test::SimRoot& simRoot()
{
    static kvt_test::SimRoot root;
    return root;
}

// A new server of the fixture kind; every call gives a new address.
inline std::string seedServer(const std::string& kind)
{
    static int n = 0;
    const std::string address = kind + "-" + std::to_string(++n) + ".test";
    simRoot().addServer(address);
    auto server = osim::findServer(address);
    printsim::FixtureSpec fixture;
    fixture.kind = kind;
    fixture.address = address;
    printsim::seedServerInfo(*server, fixture);
    printsim::seedPrinters(*server, fixture);
    printsim::seedCatalog(*server, fixture);
    printsim::seedColour(*server, fixture);
    return address;
}

inline osim::Server& server(const std::string& address)
{
    return *osim::findServer(address);
}

// Changes the server's faults.json (created when missing).
inline void setFaults(const std::string& address, const std::string& json)
{
    server(address).write("faults.json", osim::parse(json));
}

inline void setUnreachable(const std::string& address, bool unreachable)
{
    server(address).update("faults.json", [&](osim::Json& doc) {
        osim::Json c = doc->getObject("conditions");
        if (!c) {
            c = new Poco::JSON::Object;
            doc->set("conditions", c);
        }
        c->set("unreachable", unreachable);
        return true;
    });
}

// Journal lines of one function.
inline std::vector<osim::Json> journal(const std::string& address, const std::string& function)
{
    std::vector<osim::Json> lines;
    std::ifstream in(server(address).path("journal.jsonl"));
    const std::string tag = "\"fn\":\"" + function + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.find(tag) == std::string::npos)
            continue;
        try {
            lines.push_back(osim::parse(line));
        } catch (const Poco::Exception&) {
            // Texts in the server's encoding may not parse as JSON; the line still counts.
            lines.push_back(new Poco::JSON::Object);
        }
    }
    return lines;
}

// Nothing handed out by the frameworks may stay outstanding, nothing be released wrongly.
struct Books {
    std::size_t blocks = osim::outstandingBlocks();
    std::size_t bad = osim::badReleases();
    void expectBalanced() const
    {
        EXPECT_EQ(blocks, osim::outstandingBlocks()) << "framework memory left outstanding";
        EXPECT_EQ(bad, osim::badReleases()) << "bad releases";
    }
};

// A session as the program makes it.
inline Poco::SharedPtr<kvt_common::OstrelSession> connectTo(const std::string& address)
{
    auto s = kvt_common::OstrelConnect::ConnectToVelmar(address, "admin", "Ombrix", Poco::Timespan(2, 0));
    EXPECT_TRUE(s && s->ServerHandle());
    return s;
}

inline double secondsSince(const Poco::Timestamp& start)
{
    return static_cast<double>(start.elapsed()) / 1e6;
}

} // namespace session_test
