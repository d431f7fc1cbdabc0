// A fresh simulator root per test program, servers seeded from fixtures, and
// the journal as JSON lines.
#ifndef TAVIK_TEST_SUPPORT_H
#define TAVIK_TEST_SUPPORT_H

#include "platform/quorl/QuorlConnect.h"
#include "platform/tavik/TavikInit.h"
#include "tools/printsim/Fixture.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tavik_test {

// Set before the first framework call of the program.
inline const std::string& simRoot()
{
    static const std::string root = [] {
        std::string dir = Poco::TemporaryFile::tempName() + "-tavik";
        Poco::File(dir).createDirectories();
        Poco::TemporaryFile::registerForDeletion(dir);
        ::setenv("OSTREL_SIM_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// A new server of the fixture kind; every call gives a new address.
inline std::string seedServer(const std::string& kind)
{
    simRoot();
    static int n = 0;
    std::string address = kind + "-" + std::to_string(++n) + ".test";
    Poco::File(osim::serverDir(address)).createDirectories();
    osim::Server server(address);
    printsim::FixtureSpec fixture;
    fixture.kind = kind;
    fixture.address = address;
    printsim::seedServerInfo(server, fixture);
    return address;
}

inline OstrelServerHandle* connectTo(const std::string& address)
{
    OstrelServerHandle* h = nullptr;
    EXPECT_EQ(0, QORM_connectUTF8(address.c_str(), "admin", "test", "", -1, -1, &h, nullptr));
    return h;
}

// A connection with one open sub-session of a family, ended with the object.
template <OstrelStatus (*Open)(OstrelServerHandle*, OstrelSessionHandle*, void*),
          OstrelStatus (*Close)(OstrelSessionHandle*, void*)>
struct WithSession {
    explicit WithSession(const std::string& address) : h(connectTo(address))
    {
        EXPECT_EQ(0, Open(h, &s, nullptr));
    }
    ~WithSession()
    {
        Close(&s, nullptr);
        INIT_disconnect(h, nullptr);
    }
    OstrelServerHandle* h;
    OstrelSessionHandle s{};
};

// Journal lines of a function (all when empty).
inline std::vector<osim::Json> journal(const std::string& address, const std::string& function = "")
{
    std::vector<osim::Json> lines;
    std::ifstream in(osim::serverDir(address) + "/journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        osim::Json j = osim::parse(line);
        if (function.empty() || j->getValue<std::string>("fn") == function)
            lines.push_back(j);
    }
    return lines;
}

// Writes the server's faults.json.
inline void setFaults(const std::string& address, const std::string& json)
{
    osim::Server(address).write("faults.json", osim::parse(json));
}

// Runs fn in a child process; its exit code (fn's result).
inline int inChild(const std::function<int()>& fn)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tavik_test

#endif
