// An event handler that counts what reaches it per family and on which
// threads, and event schedules for simulated servers.
#pragma once

#include "sync/session/VelmarMonitor.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace session_test {

class RecordingHandler : public VelmarMonitor::VelmarEventHandler
{
public:
    void LP_Event(OstrelLpEvent*) override { note("LP"); }
    void ATTR_Event(OstrelScopeEvent*) override { note("ATTR"); }
    void ACCT_Event(OstrelAccountingEvent*) override { note("ACCT"); }
    void RESMAN_Event(OstrelResourceEvent*) override { note("RESMAN"); }
    void PCAT_Event(OstrelPCATEvent*) override { note("PCAT"); }
    void SRVR_Event(OstrelServerEvent*) override { note("SERVER"); }
    void DEV_Event(OstrelDeviceEvent*) override { note("DEV"); }
    void STATUS_Event(OstrelServerStatusInfoEvent*) override { note("STATUS"); }
    void COLR_Event(ostrel_OstrelExtendedColorEvent*) override { note("COLR"); }
    void SERVERDOWN_Event() override { note("SERVERDOWN"); }
    void JOB_Event(OstrelJobEvent*) override
    {
        note("JOBM");
        if (throwOnJob)
            throw std::runtime_error("handler fault");
    }

    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> g(mutex);
        return seen;
    }
    int count(const std::string& family) { return counts()[family]; }
    std::set<std::thread::id> threadIds()
    {
        std::lock_guard<std::mutex> g(mutex);
        return threads;
    }
    bool throwOnJob = false;

private:
    void note(const std::string& family)
    {
        std::lock_guard<std::mutex> g(mutex);
        ++seen[family];
        threads.insert(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::map<std::string, int> seen;
    std::set<std::thread::id> threads;
};

// Lines of the root logger (the application's logger outside the program), from information up.
// Callbacks and parallel waits log from several threads at once.
class LockedCapture : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override
    {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(msg.getText());
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

struct CapturedLog {
    CapturedLog() : channel(new LockedCapture), old(Poco::Logger::root().getChannel())
    {
        level = Poco::Logger::root().getLevel();
        Poco::Logger::root().setChannel(channel);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~CapturedLog()
    {
        Poco::Logger::root().setChannel(old);
        Poco::Logger::root().setLevel(level);
    }
    std::vector<std::string> texts() const { return channel->texts(); }
    // The lines but the progress ones, which any wait longer than their
    // interval adds.
    std::vector<std::string> ownTexts() const
    {
        std::vector<std::string> own;
        for (const auto& line : channel->texts())
            if (line.rfind("Progress: ", 0) != 0)
                own.push_back(line);
        return own;
    }
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& line : channel->texts())
            n += line == text;
        return n;
    }
    Poco::AutoPtr<LockedCapture> channel;
    Poco::Channel::Ptr old;
    int level = 0;
};

// Sets the server's event schedule (events.json).
inline void setEvents(const std::string& address, const std::string& json)
{
    server(address).write("events.json", osim::parse(json));
}

// Waits up to the time-out for the condition.
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 3000)
{
    Poco::Timestamp start;
    while (!condition()) {
        if (start.elapsed() > milliseconds * 1000LL)
            return false;
        Poco::Thread::sleep(20);
    }
    return true;
}

} // namespace session_test
