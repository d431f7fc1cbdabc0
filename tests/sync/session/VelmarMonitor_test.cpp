// Event registrations of every family: callbacks on the frameworks' threads
// reach the handler while the monitor lives, and nothing reaches it after;
// each registration is made once and cancelled, each sub-session closed.
#include "sync/session/VelmarMonitor.h"

#include <cstdint>
#include <map>
#include <set>

#include "tests/sync/session/EventTestSupport.h"

using kvt_common::OstrelConnect;
using namespace session_test;

namespace {

const char* const kEveryFamily = R"({
  "LP": [{"after": 0.1, "event": {"type": 1, "name": "Proof_hold"}}],
  "ATTR": [{"after": 0.1, "event": {"scope": 0, "name": "copies", "value": "2"}}],
  "JOBM": [{"every": 0.1, "for": 60, "event": {"type": 1, "job": "7"}}],
  "ACCT": [{"after": 0.1, "event": {"type": 0, "job": "7", "index": 1}}],
  "RESMAN": [{"after": 0.1, "event": {"type": 1, "resourceType": "preset", "name": "A"}}],
  "PCAT": [{"after": 0.1, "event": {"type": 1, "mid": 3, "name": "Plain"}}],
  "SERVER": [{"after": 0.1, "event": {"type": 1, "message": "x"}}],
  "DEV": [{"after": 0.1, "event": {"id": 29, "message": "jam"}}],
  "STATUS": [{"every": 0.1, "for": 60, "event": {"state": 1, "status": "busy", "progress": 5}}],
  "COLR": [{"after": 0.1, "event": {"type": 1, "key": "k", "value": "v"}}],
  "SERVERDOWN": [{"after": 0.1}]
})";

const char* const kSubSessionFamilies[] = {"LP", "ATTR", "JOBM", "ACCT", "RESMAN"};

// "family#registration" of the registrations the functions made, or of the
// cancels in the journal.
std::multiset<std::string> registrations(const std::string& address, const std::map<std::string, std::string>& made)
{
    std::multiset<std::string> out;
    for (const auto& fn : made)
        for (const auto& line : journal(address, fn.first))
            if (line->getValue<int>("status") == 0)
                out.insert(fn.second + "#" + line->getObject("args")->getValue<std::string>("registration"));
    return out;
}
std::multiset<std::string> cancels(const std::string& address)
{
    std::multiset<std::string> out;
    for (const auto& line : journal(address, "NB_cancel_block_destroy")) {
        EXPECT_EQ(0, line->getValue<int>("status"));
        const osim::Json args = line->getObject("args");
        out.insert(args->getValue<std::string>("family") + "#" + args->getValue<std::string>("registration"));
    }
    return out;
}

} // namespace

TEST(VelmarMonitor, EveryFamilyDeliversOnFrameworkThreadsUntilDestroyed)
{
    Books books;
    const std::string address = seedServer("colour");
    setEvents(address, kEveryFamily);
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    Poco::SharedPtr<RecordingHandler> handler = new RecordingHandler;
    auto monitor = std::make_unique<VelmarMonitor>(connection, handler);
    std::map<std::string, std::size_t> closed;
    for (const char* family : kSubSessionFamilies)
        closed[family] = journal(address, std::string(family) + "_closeSession").size();
    ASSERT_TRUE(monitor->TestConnection());
    EXPECT_TRUE(monitor->EnableLPEvent());
    EXPECT_TRUE(monitor->EnableATTREvent());
    EXPECT_TRUE(monitor->EnableJobEvent());
    EXPECT_TRUE(monitor->EnableAcctEvent());
    EXPECT_TRUE(monitor->EnableResmanEvent());
    EXPECT_TRUE(monitor->EnablePcatEvent());
    EXPECT_TRUE(monitor->EnableSrvrEvent());
    EXPECT_TRUE(monitor->EnableDeviceEvent());
    EXPECT_TRUE(monitor->EnableStatusEvent());
    EXPECT_TRUE(monitor->EnableColrEvent());
    EXPECT_TRUE(monitor->EnableServerDown());

    const char* const delivered[] = {"LP", "ATTR", "JOBM", "ACCT", "RESMAN", "PCAT", "SERVER", "DEV", "COLR", "SERVERDOWN"};
    EXPECT_TRUE(waitFor([&] {
        for (const char* family : delivered)
            if (handler->count(family) == 0)
                return false;
        return handler->count("JOBM") >= 3;
    })) << "families missing";
    // Status events carry no user pointer: no monitor hears them.
    EXPECT_EQ(0, handler->count("STATUS"));
    EXPECT_EQ(0u, handler->threadIds().count(std::this_thread::get_id()));
    // The server-down registration hands over the callback and the monitor.
    ASSERT_EQ(1u, journal(address, "INIT_monitorServer").size());

    monitor.reset();
    const auto made = registrations(
        address, {{"LP_getEventsEx", "LP"}, {"ATTR_getScopeEvents", "ATTR"}, {"JOBM_getEventsEx", "JOBM"},
                  {"ACCT_getEventsEx", "ACCT"}, {"RESMAN_getEventsEx", "RESMAN"}, {"PCAT_getEvents", "PCAT"},
                  {"SERVER_getEventsEx", "SERVER"}, {"DEV_getEvents2", "DEV"}, {"SERVER_getStatusEvents", "STATUS"},
                  {"ostrel_COLR_getEvents2", "COLR"}, {"INIT_monitorServer", "SERVERDOWN"}});
    EXPECT_EQ(11u, made.size());
    EXPECT_EQ(made, cancels(address));
    for (const char* family : kSubSessionFamilies)
        EXPECT_EQ(closed[family] + 1, journal(address, std::string(family) + "_closeSession").size()) << family;
    const int jobs = handler->count("JOBM");
    Poco::Thread::sleep(400);
    EXPECT_EQ(jobs, handler->count("JOBM")) << "an event arrived after the monitor went";
    books.expectBalanced();
}

TEST(VelmarMonitor, EnablingTwiceRegistersOnceAndTermEndsEverything)
{
    const std::string address = seedServer("colour");
    setEvents(address, R"({"JOBM": [{"every": 0.05, "for": 60}], "ACCT": [{"every": 0.05, "for": 60}]})");
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    Poco::SharedPtr<RecordingHandler> handler = new RecordingHandler;
    {
        VelmarMonitor monitor(connection, handler);
        EXPECT_TRUE(monitor.EnableJobEvent());
        EXPECT_TRUE(monitor.EnableJobEvent());
        EXPECT_TRUE(monitor.EnableAcctEvent());
        EXPECT_EQ(1u, journal(address, "JOBM_openSession").size());
        EXPECT_EQ(1u, journal(address, "JOBM_getEventsEx").size());
        EXPECT_TRUE(waitFor([&] { return handler->count("JOBM") > 0 && handler->count("ACCT") > 0; }));

        EXPECT_TRUE(cancels(address).empty());
        monitor.Term();
        EXPECT_EQ(1u, journal(address, "JOBM_closeSession").size());
        EXPECT_EQ(1u, journal(address, "ACCT_closeSession").size());
        // Each registration made was cancelled, once.
        const auto made = registrations(address, {{"JOBM_getEventsEx", "JOBM"}, {"ACCT_getEventsEx", "ACCT"}});
        EXPECT_EQ(2u, made.size());
        EXPECT_EQ(made, cancels(address));
        const auto counts = handler->counts();
        Poco::Thread::sleep(300);
        EXPECT_EQ(counts, handler->counts()) << "registrations outlived Term";
    }
    // Destruction after Term closes and cancels nothing twice.
    EXPECT_EQ(1u, journal(address, "JOBM_closeSession").size());
    EXPECT_EQ(1u, journal(address, "ACCT_closeSession").size());
    EXPECT_EQ(2u, journal(address, "NB_cancel_block_destroy").size());
}

TEST(VelmarMonitor, RegistryGuardsCallbacks)
{
    CapturedLog log;
    const std::string address = seedServer("bw");
    Poco::SharedPtr<OstrelConnect> connection = new OstrelConnect(address, "admin", "Ombrix");
    Poco::SharedPtr<RecordingHandler> handler = new RecordingHandler;
    std::string job = "1";
    OstrelJobEvent event{1, &job[0], 0, 0, nullptr};
    // Kept as a number the compiler cannot follow: only the address of a monitor
    // that is gone is passed on, never dereferenced.
    volatile std::uintptr_t staleAddress = 0;
    {
        VelmarMonitor monitor(connection, handler);
        staleAddress = reinterpret_cast<std::uintptr_t>(&monitor);
        EXPECT_EQ(&monitor, VelmarMonitor::CheckCallbackPtr(&monitor));
        VelmarMonitor::JobEventCB(&event, &monitor);
        EXPECT_EQ(1, handler->count("JOBM"));

        // A handler that throws stays on its side of the framework.
        handler->throwOnJob = true;
        VelmarMonitor::JobEventCB(&event, &monitor);
        handler->throwOnJob = false;
        EXPECT_EQ(2, handler->count("JOBM"));

        VelmarMonitor::UpdateMonitorPtr(&monitor, true);
        EXPECT_EQ(1, log.count("UpdateMonitorPtr: Monitor pointer already added"));
        VelmarMonitor::UpdateMonitorPtr(nullptr, true);
        EXPECT_EQ(1, log.count("UpdateMonitorPtr: NULL Monitor pointer!"));
    }
    // The monitor's address now names no monitor: the callback does nothing.
    void* stale = reinterpret_cast<void*>(staleAddress);
    EXPECT_EQ(nullptr, VelmarMonitor::CheckCallbackPtr(stale));
    VelmarMonitor::JobEventCB(&event, stale);
    VelmarMonitor::ServerDownCB(static_cast<char*>(stale));
    VelmarMonitor::JobEventCB(&event, nullptr);
    EXPECT_EQ(2, handler->count("JOBM"));
    EXPECT_EQ(0, handler->count("SERVERDOWN"));
    EXPECT_EQ(0, log.count("UpdateMonitorPtr: Monitor pointer already removed"));

    VelmarMonitor other(connection, handler);
    VelmarMonitor::UpdateMonitorPtr(&other, false);
    VelmarMonitor::UpdateMonitorPtr(&other, false);
    EXPECT_EQ(1, log.count("UpdateMonitorPtr: Monitor pointer already removed"));
    VelmarMonitor::UpdateMonitorPtr(&other, true); // its destructor removes it again
}

TEST(VelmarMonitor, WithoutConnectionEveryEnableFails)
{
    Poco::SharedPtr<RecordingHandler> handler = new RecordingHandler;
    VelmarMonitor byText(handler, "", "admin", "Ombrix");
    VelmarMonitor byConnection(Poco::SharedPtr<OstrelConnect>(), handler);
    for (VelmarMonitor* monitor : {&byText, &byConnection}) {
        EXPECT_EQ(monitor, VelmarMonitor::CheckCallbackPtr(monitor));
        EXPECT_FALSE(monitor->TestConnection());
        EXPECT_FALSE(monitor->GetSessionPtr());
        EXPECT_FALSE(monitor->EnableJobEvent());
        EXPECT_FALSE(monitor->EnableAcctEvent());
        EXPECT_FALSE(monitor->EnableServerDown());
        EXPECT_FALSE(monitor->EnableDeviceEvent());
        // Without a handler nothing is dispatched, even under a live pointer.
        VelmarMonitor::ServerDownCB(reinterpret_cast<char*>(monitor));
    }
    EXPECT_EQ(0, handler->count("SERVERDOWN"));
}

TEST(VelmarMonitor, ConnectOwnsItsSession)
{
    Books books;
    const std::string address = seedServer("colour");
    {
        Poco::SharedPtr<kvt_common::OstrelSession> session = VelmarMonitor::Connect(address, "admin", "Ombrix");
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->IsOwner());
        EXPECT_TRUE(VelmarMonitor::TestConnection(session));
        ASSERT_EQ(1u, journal(address, "INIT_setTimeout").size());
        EXPECT_EQ(300, journal(address, "INIT_setTimeout")[0]->getObject("args")->getValue<int>("seconds"));
    }
    EXPECT_EQ(1u, journal(address, "INIT_disconnect").size());
    EXPECT_FALSE(VelmarMonitor::Connect("nowhere.test", "admin", "Ombrix"));
    EXPECT_FALSE(VelmarMonitor::TestConnection(Poco::SharedPtr<kvt_common::OstrelSession>()));
    books.expectBalanced();
}
