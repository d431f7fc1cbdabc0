// Waiting for work handed to the server's updater: cycles that re-open the
// portal (the server may be restarting), forward the updater's messages and
// decide completion from its installations and installed patches.
#include "sync/updater/VUGuard.h"
#include "sync/updater/VUWrapper.h"
#include "sync/ProgressLog.h"

#include <Poco/Clock.h>
#include <Poco/String.h>
#include <Poco/Thread.h>

#include <algorithm>

namespace QORPrinterPluginLib {

namespace {

using Clock = Poco::Clock;

// The clock of one wait: the pause before each cycle, the deadline that new
// status messages push back, and the bound nothing pushes back.
class Cycles
{
public:
    explicit Cycles(const VUWrapper::MonitorTiming& timing)
        : m_timing(timing), m_deadline(m_start + timing.idleDeadline.totalMicroseconds()),
          m_bound(m_start + timing.overallBound.totalMicroseconds()),
          m_target(m_start + timing.cycle.totalMicroseconds())
    {
    }
    bool over() const
    {
        Clock now;
        return now >= m_deadline || now >= m_bound;
    }
    // Begins a cycle: returns the pause before it and the seconds left.
    void begin(long& pauseMs, int& secondsLeft)
    {
        Clock now;
        pauseMs = long((m_target - now) / 1000);
        secondsLeft = int(std::max<Clock::ClockDiff>(0, (std::min(m_deadline, m_bound) - now) / 1000000));
        m_target = now + m_timing.cycle.totalMicroseconds();
    }
    void pushDeadline() { m_deadline = Clock() + m_timing.idleDeadline.totalMicroseconds(); }

private:
    VUWrapper::MonitorTiming m_timing;
    Clock m_start;
    Clock m_deadline;
    Clock m_bound;
    Clock m_target;
};

// The start every cycle shares: the waiting text to the callback, the pause,
// and a fresh portal (false when the server does not answer yet).
struct CycleStart
{
    int secondsLeft = 0;
    int completions = 0;
    bool completionCycle = false;

    template <class Refresh>
    bool run(Cycles& cycles, VUProgressCallback callback, void* context, Refresh refresh)
    {
        long pauseMs = 0;
        cycles.begin(pauseMs, secondsLeft);
        const std::string waiting =
            Poco::format("waiting for portal to become responsive (%?d seconds remaining)", secondsLeft);
        if (!completionCycle) {
            completions = 0;
        }
        completionCycle = false;
        if (callback) {
            callback("", IVelmarUpdatePortal::Installing, 0, waiting.c_str(), context);
        }
        if (pauseMs > 0) {
            Ombrix::Progress().Pause(pauseMs, waiting);
        }
        vu::log().debug("establishing new portal");
        if (!refresh()) {
            vu::log().debug("unabled to re-establish portal");
            return false;
        }
        return true;
    }
};

} // namespace

bool VUWrapper::MonitorUpdate(const std::vector<std::string>& ids, VUProgressCallback callback, void* context,
                              std::string* lockId)
{
    bool result = false;
    vu::guarded("failed VU monitoring : %s", "failed VU monitoring", [&] {
        Cycles cycles(m_timing);
        CycleStart cycle;
        std::int64_t lastSeen = 0;
        while (!cycles.over()) {
            if (!cycle.run(cycles, callback, context, [&] { return RefreshPortal(m_server, m_simulation); })) {
                continue;
            }
            int err = 0;
            // Only the caller's lock is re-taken: a lock under an id of the
            // monitor's own would outlive a run that is cut short here.
            if (lockId) {
                m_portal->AcquireLock(*lockId, &err);
            }

            std::vector<std::string> installations;
            if (!PatchInstallations(&installations)) {
                vu::log().debug("unable to retrieve patch installations yet");
                continue;
            }
            const std::string current = installations.empty() ? std::string() : installations.front();

            err = 0;
            const auto* messages = m_portal->GetStatusMessages(1000, &err);
            if (!messages || messages->empty()) {
                vu::log().debug("no status messages available yet");
            } else {
                if (callback) {
                    for (const auto& m : *messages) {
                        if (m.sequence < lastSeen) {
                            break;
                        }
                        callback(current.c_str(), IVelmarUpdatePortal::Installing, cycle.secondsLeft, m.message.c_str(),
                                 context);
                    }
                }
                if (messages->back().sequence != lastSeen) {
                    cycles.pushDeadline();
                    lastSeen = messages->back().sequence;
                }
            }

            if (current.empty() && PatchingStatus(ids)) {
                if (cycle.completions >= 2) {
                    vu::log().debug("no patches remaining to be installed");
                    result = true;
                    return true;
                }
                vu::log().debug("repeating completion test");
                ++cycle.completions;
                cycle.completionCycle = true;
            } else {
                vu::log().debug(
                    Poco::format("still installing patches (%?d): %s", installations.size(), current));
            }
        }
        return false;
    });
    return result;
}

bool VUWrapper::MonitorArbitraryUpdate(VUProgressCallback callback, void* context)
{
    bool result = false;
    vu::guarded("failed VU arbitrary update monitoring : %s", "failed VU arbitrary update monitoring", [&] {
        Cycles cycles(m_timing);
        CycleStart cycle;
        while (!cycles.over()) {
            if (!cycle.run(cycles, callback, context, [&] { return RefreshPortal(m_server, m_simulation); })) {
                continue;
            }
            int err = 0;
            const auto* messages = m_portal->GetStatusMessages(1000, &err);
            if (!messages || messages->empty()) {
                vu::log().debug("no status messages available yet");
            } else if (callback) {
                for (const auto& m : *messages) {
                    if (m.sequence < 0) {
                        break;
                    }
                    callback("Zelto", IVelmarUpdatePortal::Installing, cycle.secondsLeft, m.message.c_str(), context);
                }
            }
            err = 0;
            if (m_portal->IsPatchingInProgress(&err) || err != 0) {
                vu::log().debug("still installing patches");
                continue;
            }
            if (cycle.completions >= 3) {
                vu::log().debug("Velmar API has been updated");
                result = true;
                return true;
            }
            vu::log().debug("repeating completion test");
            ++cycle.completions;
            cycle.completionCycle = true;
        }
        return false;
    });
    return result;
}

bool VUWrapper::PatchInstallations(std::vector<std::string>* list)
{
    IVelmarUpdatePortal& portal = Portal();
    int err = 0;
    const auto* current = portal.GetCurrentInstallations(&err);
    std::vector<std::string> all = current ? *current : std::vector<std::string>();
    if (err != 0) {
        vu::log().debug("unable to retrieve patch installations yet");
        return false;
    }
    err = 0;
    const auto* scheduled = portal.GetScheduledInstallations(&err);
    if (err != 0) {
        vu::log().debug("unable to retrieve scheduled patch installations yet");
        return false;
    }
    if (scheduled) {
        all.insert(all.end(), scheduled->begin(), scheduled->end());
    }
    if (list) {
        *list = std::move(all);
    }
    return true;
}

bool VUWrapper::PatchingStatus(const std::vector<std::string>& ids)
{
    vu::log().debug("starting check for patching status");
    int err = 0;
    if (Portal().IsPatchingInProgress(&err) || err != 0) {
        vu::log().debug("updater is still installing patches");
        return false;
    }
    InstalledMap installed;
    if (!GetInstalledPatches(&installed)) {
        vu::log().debug("failed to get a current list of installed patches");
        return false;
    }
    std::vector<std::string> missing;
    for (const auto& id : ids) {
        if (!installed.count(id)) {
            missing.push_back(id);
        }
    }
    if (missing.empty()) {
        vu::log().debug("no patchin' left to do");
        return true;
    }
    vu::log().debug(Poco::format("patches left to install: %s", Poco::cat(std::string(" ,"), missing.begin(),
                                                                          missing.end())));
    return false;
}

} // namespace QORPrinterPluginLib
