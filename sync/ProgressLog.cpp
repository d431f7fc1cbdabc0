#include "sync/ProgressLog.h"
#include "sync/SyncLog.h"

#include <Poco/Format.h>
#include <Poco/Thread.h>

#include <algorithm>

namespace Ombrix {

ProgressLog::ProgressLog(long intervalMs, Poco::Logger* logger) : m_intervalMs(intervalMs), m_logger(logger) {}

void ProgressLog::Begin(const std::string& step)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_step = step;
    m_stepStart.update();
    m_lastLine.update(); // a step quicker than the interval shows none
    m_results = 0;
}

void ProgressLog::Result(const std::string& line)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    ++m_results;
    Line(line);
}

void ProgressLog::Note(const std::string& what)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    Line(what);
}

void ProgressLog::Pause(long ms, const std::string& what)
{
    Poco::Clock start;
    for (;;) {
        const long left = ms - long(start.elapsed() / 1000);
        if (left <= 0) {
            return;
        }
        long nap = left;
        {
            Poco::FastMutex::ScopedLock lock(m_mutex);
            Line(Poco::format("%s; %?d s to wait", what, (left + 999) / 1000));
            // Awake again when the next line is due, so that none comes late.
            if (Log().information()) {
                nap = std::min(left, std::max(1L, m_intervalMs - long(m_lastLine.elapsed() / 1000)));
            }
        }
        Poco::Thread::sleep(nap);
    }
}

void ProgressLog::Line(const std::string& what)
{
    // Called with the mutex held.
    Poco::Logger& log = Log();
    if (m_lastLine.elapsed() < Poco::Clock::ClockDiff(m_intervalMs) * 1000 || !log.information()) {
        return;
    }
    m_lastLine.update();
    log.information(Poco::format("Progress: %s, %?d s, %?d results: %s", m_step,
                                 Poco::Clock::ClockDiff(m_stepStart.elapsed() / 1000000), m_results, what));
}

Poco::Logger& ProgressLog::Log() const
{
    return m_logger ? *m_logger : AppLogger();
}

ProgressLog& Progress()
{
    static ProgressLog shared;
    return shared;
}

} // namespace Ombrix
