// Every status update raised on an event of its own, in order.
#pragma once

#include "common/StatusUpdate.h"

#include <Poco/Delegate.h>

#include <functional>
#include <string>
#include <vector>

namespace kvt_test {

class StatusLog
{
public:
    StatusLog() { event += Poco::delegate(this, &StatusLog::On); }
    ~StatusLog() { event -= Poco::delegate(this, &StatusLog::On); }
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;

    void On(const void*, CmdPackages::StatusUpdate& update) { updates.push_back(update); }

    // Messages of one category, in order.
    std::vector<std::string> Messages(CmdPackages::StatusUpdate::eStatCat category) const
    {
        std::vector<std::string> result;
        for (const CmdPackages::StatusUpdate& update : updates)
            if (update.category == category)
                result.push_back(update.message);
        return result;
    }

    CmdPackages::StatusEventType event;
    std::vector<CmdPackages::StatusUpdate> updates;
};

// Runs an action once, at the first update with the message (an attack
// made at a known step).
struct AtUpdate
{
    std::string message;
    std::function<void()> action;
    bool ran = false;

    void On(const void*, CmdPackages::StatusUpdate& update)
    {
        if (!ran && update.message == message)
        {
            ran = true;
            action();
        }
    }
};

}  // namespace kvt_test
