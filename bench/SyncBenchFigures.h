// Figures of the in-process sync benchmarks: the peak resident memory of a
// step and the framework calls a simulated server journalled meanwhile.
#pragma once

#include <unistd.h>

#include "bench/BenchFigures.h"
#include "platform/ostrelsim/OstrelSim.h"

#include <Poco/Stopwatch.h>

#include <fstream>
#include <functional>
#include <malloc.h>
#include <map>
#include <string>

namespace sync_bench {

inline long HighWaterKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Starts a new peak: freed memory goes back to the system and the
// high-water mark falls back to the resident set.
inline void ResetHighWater()
{
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Framework calls journalled on the server since the last take, by function.
class CallCounter
{
public:
    explicit CallCounter(osim::Server& server) : m_path(server.path("journal.jsonl")) { take(); }
    std::map<std::string, long> take()
    {
        std::map<std::string, long> calls;
        std::ifstream in(m_path);
        in.seekg(m_offset);
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find("\"fn\":\"");
            if (at != std::string::npos)
                ++calls[line.substr(at + 6, line.find('"', at + 6) - at - 6)];
        }
        in.clear();
        in.seekg(0, std::ios::end);
        m_offset = in.tellg();
        return calls;
    }

private:
    std::string m_path;
    std::streamoff m_offset = 0;
};

struct Step {
    std::string name;
    double seconds = 0;
    long peakKiB = 0; // above the resident set at the step's start
    std::map<std::string, long> calls;
    long totalCalls() const
    {
        long n = 0;
        for (const auto& c : calls)
            n += c.second;
        return n;
    }
};

inline Step Measure(const std::string& name, CallCounter& counter, const std::function<void()>& body)
{
    counter.take();
    // What earlier steps left for the disk is written first, so a step's time is its own.
    ::sync();
    ResetHighWater();
    const long start = bench::ResidentKiB();
    Poco::Stopwatch watch;
    watch.start();
    body();
    Step step;
    step.name = name;
    step.seconds = double(watch.elapsed()) / 1e6;
    step.peakKiB = HighWaterKiB() - start;
    step.calls = counter.take();
    return step;
}

} // namespace sync_bench
