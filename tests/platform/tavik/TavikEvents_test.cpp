// Events of the server, device and attribute families: on the framework's
// thread, on the server's schedule, never after their cancellation.
#include "TavikTestSupport.h"

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikServer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace tavik_test;

namespace {

struct Seen {
    std::atomic<int> count{0};
    std::atomic<bool> otherThread{false};
    std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> texts;
    void note(const std::string& text)
    {
        otherThread = otherThread || std::this_thread::get_id() != caller;
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
        ++count;
    }
};

void onDevice(OstrelDeviceEvent* e, void* user)
{
    static_cast<Seen*>(user)->note(std::to_string(e->eventId) + ":" + (e->message ? e->message : "<null>") + "@" +
                                   e->deviceName);
}

void onServerDown(char* user)
{
    reinterpret_cast<Seen*>(user)->note("down");
}

void onScope(OstrelScopeEvent* e, void* user)
{
    static_cast<Seen*>(user)->note(std::to_string(e->scope) + ":" + e->name + "=" + e->value);
}

void writeEvents(const std::string& address, const std::string& json)
{
    osim::Server(address).write("events.json", osim::parse(json));
}

} // namespace

TEST(TavikEvents, DeviceEventsArriveOnAnotherThreadUntilCancelled)
{
    std::string address = seedServer("colour2");
    writeEvents(address, R"({"DEV": [{"after": 0.05, "event": {"id": 29, "message": "Jam", "device": "dev1"}},
                                    {"after": 0.1, "event": {"id": 0, "device": "dev0"}},
                                    {"every": 0.05, "start": 0.2, "for": 30, "event": {"id": 39}}]})");
    OstrelServerHandle* h = connectTo(address);
    Seen all, dev1;
    OstrelNotificationBlock a{}, b{};
    ASSERT_EQ(0, DEV_getEvents2(h, onDevice, &all, nullptr, &a));
    ASSERT_EQ(0, DEV_getEvents2(h, onDevice, &dev1, "dev1", &b));
    while (all.count < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, NB_cancel_block_destroy(&a));
    int atCancel = all.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atCancel, all.count.load());
    EXPECT_TRUE(all.otherThread);
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        EXPECT_EQ("29:Jam@dev1", all.texts[0]);
        EXPECT_EQ("0:<null>@dev0", all.texts[1]);
    }
    EXPECT_EQ(0, NB_cancel_block_destroy(&b));
    {
        // Events for dev0 do not reach a registration for dev1; those naming no device do.
        std::lock_guard<std::mutex> lock(dev1.mutex);
        ASSERT_GE(dev1.texts.size(), 1u);
        EXPECT_EQ("29:Jam@dev1", dev1.texts[0]);
        for (const auto& t : dev1.texts)
            EXPECT_EQ(std::string::npos, t.find("@dev0"));
    }
    EXPECT_NE(0, NB_cancel_block_destroy(&a)); // once only
    INIT_disconnect(h, nullptr);
}

TEST(TavikEvents, ServerDownAndScopeEvents)
{
    std::string address = seedServer("macroman");
    writeEvents(address, R"({"SERVERDOWN": [{"after": 0.05}],
                             "ATTR": [{"after": 0.05, "event": {"scope": 0, "name": "NickName", "value": "Café"}}]})");
    OstrelServerHandle* h = connectTo(address);
    Seen down, scope;
    OstrelNotificationBlock a{}, b{}, c{};
    ASSERT_EQ(0, INIT_monitorServer(h, onServerDown, &down, &a));
    ASSERT_EQ(0, ATTR_getScopeEvents(h, onScope, &scope, &b));
    ASSERT_EQ(0, INIT_monitorServer(h, nullptr, nullptr, &c)); // registered, nothing to call
    while (down.count < 1 || scope.count < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("down", down.texts[0]);
    EXPECT_EQ("0:NickName=Caf\x8E", scope.texts[0]); // in the server's encoding
    for (auto* block : {&a, &b, &c})
        EXPECT_EQ(0, NB_cancel_block_destroy(block));
    EXPECT_EQ(OSTREL_E_ARGUMENT, DEV_getEvents2(h, nullptr, nullptr, nullptr, &a));
    INIT_disconnect(h, nullptr);
}
