// Runs of the program itself as a user starts it, for the sync benchmarks:
// its wall time, the idle wait inside it (read from the server's call
// journal) and its peak memory. A child started straight from a large
// benchmark inherits its peak figure, so the program is started through the
// benchmark itself (kMeasured), whose small fresh process forks it and
// reports the program's own peak.
#pragma once

#include "platform/ostrelsim/OstrelSim.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace sync_bench {

struct ProgramRun {
    double seconds = 0;     // the whole run
    double idleSeconds = 0; // of it, the wait for an idle server
    long peakKiB = 0;       // the process's peak resident set
    int exitCode = -1;
    // What a user waits for besides the idle wait, which is a constant of the program.
    double span() const { return seconds - idleSeconds; }
};

// The idle wait in the journal lines since offset: from the first event
// registration to the last of the cancels that first follow it.
inline double IdleWaitSeconds(const std::string& journal, std::streamoff offset)
{
    static const std::set<std::string> registrations{"INIT_monitorServer", "ACCT_getEventsEx", "JOBM_getEventsEx"};
    std::ifstream in(journal);
    in.seekg(offset);
    long long start = -1, end = -1;
    for (std::string line; std::getline(in, line);) {
        const bool cancel = line.find("\"NB_cancel_block_destroy\"") != std::string::npos;
        if (start < 0 && line.find("_getEventsEx\"") == std::string::npos &&
            line.find("\"INIT_monitorServer\"") == std::string::npos)
            continue;
        Poco::JSON::Object::Ptr o;
        try {
            o = Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
        } catch (...) {
            continue;
        }
        const long long t = o->optValue<long long>("t", 0);
        if (start < 0) {
            if (registrations.count(o->optValue<std::string>("fn", "")))
                start = t;
        } else if (cancel) {
            end = t;
        } else if (end >= 0) {
            break;
        }
    }
    return start >= 0 && end >= start ? double(end - start) / 1000 : 0;
}

// First argument of a benchmark started to run and measure a program.
constexpr const char* kMeasured = "--measured";
constexpr const char* kPeakLine = "peak resident KiB: ";

// The benchmark's part as the measuring process: argv[2] run with the rest,
// its peak written last on the output; returns the program's exit code.
inline int RunMeasured(char** argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (pid > 0 && ::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::cout << std::flush;
    std::printf("%s%ld\n", kPeakLine, usage.ru_maxrss);
    return pid < 0 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs program with args in folder (its output into folder/output.txt) and
// the environment given added to this one's.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& folder, const std::vector<std::string>& env,
                             const std::string& journal)
{
    std::ifstream probe(journal);
    probe.seekg(0, std::ios::end);
    const std::streamoff offset = probe ? std::streamoff(probe.tellg()) : 0;

    std::vector<std::string> words{"/proc/self/exe", kMeasured, program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e)
        vars.push_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = folder + "/output.txt";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream out(output);
    for (std::string line; std::getline(out, line);)
        if (line.compare(0, std::strlen(kPeakLine), kPeakLine) == 0)
            run.peakKiB = std::atol(line.c_str() + std::strlen(kPeakLine));
    posix_spawn_file_actions_destroy(&actions);
    run.idleSeconds = IdleWaitSeconds(journal, offset);
    return run;
}

} // namespace sync_bench
