// The progress of the run's long steps (retrieval, apply, resume, the idle
// wait, patching) on the application logger at information priority, at most
// one line every few seconds: a long step is never silent for long, and many
// quick items do not flood the log.
#pragma once

#include <Poco/Clock.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>

#include <string>

namespace Ombrix {

class ProgressLog
{
public:
    static const long kIntervalMs = 3000;

    // A logger of its own, for tests; the run uses Progress().
    explicit ProgressLog(long intervalMs = kIntervalMs, Poco::Logger* logger = nullptr);
    ProgressLog(const ProgressLog&) = delete;
    ProgressLog& operator=(const ProgressLog&) = delete;

    // A new step: its time and its count of item results start again, and
    // its first line comes once the interval has passed.
    void Begin(const std::string& step);
    // An item's result was reported: counted, and shown when a line is due.
    void Result(const std::string& line);
    // Something else happened: shown when a line is due.
    void Note(const std::string& what);
    // Sleeps ms, showing what, with the seconds still to sleep, each time a
    // line is due meanwhile.
    void Pause(long ms, const std::string& what);

private:
    void Line(const std::string& what);
    Poco::Logger& Log() const;

    const long m_intervalMs;
    Poco::Logger* m_logger;
    Poco::FastMutex m_mutex;
    std::string m_step = "run";
    Poco::Clock m_stepStart;
    Poco::Clock m_lastLine;
    long m_results = 0;
};

// The run's one progress logger.
ProgressLog& Progress();

} // namespace Ombrix
