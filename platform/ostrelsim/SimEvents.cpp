// Event sources: one thread per registration, delivering on the server's schedule.
#include "platform/ostrelsim/OstrelSim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace osim {

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
    std::mutex mutex; // held while delivering, so a cancel waits for a delivery in flight
    std::condition_variable wake;
    bool cancelled = false;
    std::vector<std::pair<Clock::time_point, Json>> due; // in time order
    Deliver deliver;
    std::thread thread;
    std::shared_ptr<Server> server; // whose journal records the cancel
    std::string family;
};

std::mutex g_sourcesMutex;
std::atomic<std::uint64_t> g_nextSource{1};
const std::uint64_t kBlockMagic = 0x4e4f54494659ULL;
std::unordered_map<std::uint64_t, std::shared_ptr<Source>>& sources()
{
    static std::unordered_map<std::uint64_t, std::shared_ptr<Source>> m;
    return m;
}

// Times of the family's schedule from now, at most a day ahead and 100,000 events.
std::vector<std::pair<Clock::time_point, Json>> schedule(Server& server, const std::string& family)
{
    std::vector<std::pair<Clock::time_point, Json>> due;
    JsonArray entries = server.read("events.json")->getArray(family);
    const auto start = Clock::now();
    auto at = [&](double seconds) {
        return start + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
    };
    for (std::size_t i = 0; entries && i < entries->size(); ++i) {
        Json e = entries->getObject(unsigned(i));
        if (!e) {
            continue;
        }
        Json event = e->getObject("event");
        if (!event) {
            event = new Poco::JSON::Object;
        }
        if (e->has("after")) {
            due.emplace_back(at(e->getValue<double>("after")), event);
        }
        double every = e->optValue<double>("every", 0);
        if (every > 0) {
            double length = e->optValue<double>("for", 86400);
            double first = e->optValue<double>("start", every);
            for (double t = first; t <= length && due.size() < 100000; t += every) {
                due.emplace_back(at(t), event);
            }
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return due;
}

void run(std::shared_ptr<Source> source)
{
    std::unique_lock<std::mutex> lock(source->mutex);
    for (auto& item : source->due) {
        source->wake.wait_until(lock, item.first, [&] { return source->cancelled; });
        if (source->cancelled) {
            return;
        }
        try {
            source->deliver(item.second);
        } catch (...) {
            // a failing callback must not end the framework's thread
        }
    }
}

} // namespace

bool addEventSource(OstrelNotificationBlock* block, const std::shared_ptr<Server>& server,
                    const std::string& family, Deliver deliver)
{
    if (!block || !server || !deliver) {
        return false;
    }
    auto source = std::make_shared<Source>();
    source->deliver = std::move(deliver);
    source->server = server;
    source->family = family;
    source->due = schedule(*server, family);
    std::uint64_t id = g_nextSource++;
    std::memcpy(block->opaque, &id, 8);
    std::memcpy(block->opaque + 8, &kBlockMagic, 8);
    {
        std::lock_guard<std::mutex> g(g_sourcesMutex);
        sources()[id] = source;
    }
    source->thread = std::thread(run, source);
    return true;
}

std::uint64_t eventSourceId(const OstrelNotificationBlock* block)
{
    std::uint64_t id = 0, magic = 0;
    if (block) {
        std::memcpy(&id, block->opaque, 8);
        std::memcpy(&magic, block->opaque + 8, 8);
    }
    return magic == kBlockMagic ? id : 0;
}

bool cancelEventSource(OstrelNotificationBlock* block)
{
    const std::uint64_t id = eventSourceId(block);
    if (id == 0) {
        return false;
    }
    std::shared_ptr<Source> source;
    {
        std::lock_guard<std::mutex> g(g_sourcesMutex);
        auto it = sources().find(id);
        if (it == sources().end()) {
            return false;
        }
        source = it->second;
        sources().erase(it);
    }
    if (source->thread.get_id() == std::this_thread::get_id()) {
        // Cancelled from its own callback: the thread ends after this delivery.
        source->cancelled = true;
        source->thread.detach();
    } else {
        {
            std::lock_guard<std::mutex> g(source->mutex); // waits for a delivery in flight
            source->cancelled = true;
        }
        source->wake.notify_all();
        source->thread.join();
    }
    std::memset(block->opaque, 0, sizeof block->opaque);
    Json args = new Poco::JSON::Object;
    args->set("family", source->family);
    args->set("registration", static_cast<std::int64_t>(id));
    source->server->journal("NB_cancel_block_destroy", args, 0);
    return true;
}

} // namespace osim
