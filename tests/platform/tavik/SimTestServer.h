// One seeded simulated server with a connection, for the stand-in tests.
#pragma once

#include "platform/quorl/QuorlConnect.h"
#include "platform/tavik/TavikInit.h"
#include "tests/support/SimRoot.h"
#include "tools/printsim/Fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kvt_test {

class SimTestServer {
public:
    // kind: a fixture kind; encoding: the server's default encoding.
    explicit SimTestServer(const std::string& kind = "colour", const std::string& encoding = "UTF-8",
                           const std::string& address = "10.1.2.3")
        : m_address(address)
    {
        m_root.addServer(address);
        m_server = osim::findServer(address);
        printsim::FixtureSpec fixture;
        fixture.kind = kind;
        fixture.address = address;
        printsim::seedPrinters(*m_server, fixture);
        osim::Json info = new Poco::JSON::Object;
        info->set("encoding", encoding);
        m_server->write("server.json", info);
        m_handle = connect();
    }
    ~SimTestServer()
    {
        if (m_handle) {
            INIT_disconnect(m_handle, nullptr);
        }
    }
    SimTestServer(const SimTestServer&) = delete;
    SimTestServer& operator=(const SimTestServer&) = delete;

    OstrelServerHandle* connect() const
    {
        OstrelServerHandle* h = nullptr;
        EXPECT_EQ(QORM_connectUTF8(m_address.c_str(), "admin", "test", "", -1, -1, &h, nullptr), 0);
        return h;
    }

    OstrelServerHandle* handle() const { return m_handle; }
    osim::Server& server() const { return *m_server; }
    const std::string& address() const { return m_address; }

    // The journal lines of one function.
    std::vector<osim::Json> journal(const std::string& function) const
    {
        std::vector<osim::Json> lines;
        std::ifstream in(m_server->dir() + "/journal.jsonl");
        for (std::string line; std::getline(in, line);) {
            osim::Json j = osim::parse(line);
            if (j->optValue<std::string>("fn", "") == function) {
                lines.push_back(j);
            }
        }
        return lines;
    }

private:
    SimRoot m_root;
    std::string m_address;
    std::shared_ptr<osim::Server> m_server;
    OstrelServerHandle* m_handle = nullptr;
};

// Runs fn in a child process with its own connection; the child's exit
// status is fn's result (0 for success).
inline int inOtherProcess(const SimTestServer& sim, const std::function<int(OstrelServerHandle*)>& fn)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        OstrelServerHandle* h = nullptr;
        int rc = QORM_connectUTF8(sim.address().c_str(), "admin", "child", "", -1, -1, &h, nullptr);
        if (rc == 0) {
            rc = fn(h);
            INIT_disconnect(h, nullptr);
        }
        ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process's allocation books when made; expectBalanced() checks that
// nothing more is outstanding and no bad release happened since.
struct AllocationBooks {
    std::size_t blocks = osim::outstandingBlocks();
    std::size_t bad = osim::badReleases();
    void expectBalanced() const
    {
        EXPECT_EQ(osim::outstandingBlocks(), blocks);
        EXPECT_EQ(osim::badReleases(), bad);
    }
};

// A framework attribute list's top level as name -> value.
inline std::map<std::string, std::string> attributeMap(const OstrelAttributes* a)
{
    std::map<std::string, std::string> m;
    for (int32_t i = 0; a && i < a->count; ++i) {
        m[a->names[i]] = a->values[i];
    }
    return m;
}

// Waits until pred holds or the time is up; returns pred's last value.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kvt_test
