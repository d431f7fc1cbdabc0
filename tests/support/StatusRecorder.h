// Collects the status updates raised on an event, from any thread.
#pragma once

#include "common/StatusUpdate.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kvt_test {

struct StatusRecorder
{
    std::mutex mutex;
    std::vector<CmdPackages::StatusUpdate> seen;

    void On(const void*, CmdPackages::StatusUpdate& update)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(update);
    }

    // How many messages hold the text.
    int Count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const CmdPackages::StatusUpdate& update) {
            return update.message.find(text) != std::string::npos;
        }));
    }

    bool Has(const std::string& text) { return Count(text) > 0; }

    std::vector<CmdPackages::StatusUpdate> Category(CmdPackages::StatusUpdate::eStatCat category)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<CmdPackages::StatusUpdate> out;
        for (const CmdPackages::StatusUpdate& update : seen)
            if (update.category == category)
                out.push_back(update);
        return out;
    }
};

}  // namespace kvt_test
