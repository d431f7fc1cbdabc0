// Tests for status updates and reporters.

#include "common/StatusUpdate.h"
#include "tests/support/CaptureChannel.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Poco/AutoPtr.h"
#include "Poco/Channel.h"
#include "Poco/Delegate.h"
#include "Poco/Exception.h"
#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/Logger.h"
#include "Poco/Message.h"
#include "Poco/Timestamp.h"
#include "Poco/Util/Application.h"

using CmdPackages::StatusUpdate;
using CmdPackages::StatusUpdater;
typedef Poco::BasicEvent<StatusUpdate, Poco::FastMutex> Event;
typedef StatusUpdate::eStatCat Cat;

namespace {

// Collects every record raised on an event, with the raising thread.
struct Recorder
{
    std::mutex lock;
    std::vector<StatusUpdate> records;
    std::vector<std::thread::id> threads;
    std::vector<const void*> senders;

    void onStatus(const void* sender, StatusUpdate& update)
    {
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(update);
        threads.push_back(std::this_thread::get_id());
        senders.push_back(sender);
    }

    void attach(Event& ev) { ev += Poco::delegate(this, &Recorder::onStatus); }
    void detach(Event& ev) { ev -= Poco::delegate(this, &Recorder::onStatus); }
};

// Exposes the protected fields for the tests.
struct ProbeUpdater: public StatusUpdater
{
    ProbeUpdater() {}
    explicit ProbeUpdater(Event& ev): StatusUpdater(ev) {}
    bool ownsEvent() const { return !ownEvent.isNull(); }
    Event* target() const { return targetEvent; }
    void clearTarget() { targetEvent = nullptr; }
};

} // namespace

// ---------------------------------------------------------------------------
// Categories and texts
// ---------------------------------------------------------------------------

TEST(StatusUpdate, CategoryValuesAndTexts)
{
    const char* texts[14] = {"heartbeat", "started", "complete", "incomplete", "orphan", "failed", "warning",
                             "success", "information", "processing", "message", "errmessage", "terminated", "other"};
    for (int i = 0; i < 14; ++i)
    {
        EXPECT_EQ(texts[i], StatusUpdate::StatCatDesc(static_cast<Cat>(i))) << i;
        EXPECT_EQ(i, CmdPackagesStatusUpdateStatCatDesc::table[i].category);
        EXPECT_EQ(texts[i], CmdPackagesStatusUpdateStatCatDesc::table[i].text);
    }
    EXPECT_EQ(0, static_cast<int>(StatusUpdate::heartbeat));
    EXPECT_EQ(5, static_cast<int>(StatusUpdate::failed));
    EXPECT_EQ(10, static_cast<int>(StatusUpdate::eStatCat::message));
    EXPECT_EQ(10, static_cast<int>(StatusUpdate::msg));
    EXPECT_EQ(13, static_cast<int>(StatusUpdate::eStatCat::other));
    EXPECT_EQ(4u, sizeof(Cat));
}

TEST(StatusUpdate, StatCatDescOutOfRangeIsEmpty)
{
    EXPECT_EQ("", StatusUpdate::StatCatDesc(static_cast<Cat>(14)));
    EXPECT_EQ("", StatusUpdate::StatCatDesc(static_cast<Cat>(-1)));
    EXPECT_EQ("", StatusUpdate::StatCatDesc(static_cast<Cat>(1000)));
}

TEST(StatusUpdate, ConstructorTakesFieldsUnchanged)
{
    Poco::Timestamp before;
    StatusUpdate u(StatusUpdate::warning, "50% %s %d");
    Poco::Timestamp after;
    EXPECT_EQ(Cat::warning, u.category);
    EXPECT_EQ("50% %s %d", u.message);
    EXPECT_EQ("", u.text);
    EXPECT_EQ("", u.directiveId);
    EXPECT_TRUE(u.packet.isNull());
    EXPECT_LE(before, u.timestamp);
    EXPECT_GE(after, u.timestamp);
}

TEST(StatusUpdate, FormattedMsg)
{
    EXPECT_EQ("warning: abc", StatusUpdate(StatusUpdate::warning, "abc").FormattedMsg());
    EXPECT_EQ("failed: 100% %s", StatusUpdate(StatusUpdate::failed, "100% %s").FormattedMsg());
    EXPECT_EQ("message: m", StatusUpdate(StatusUpdate::eStatCat::message, "m").FormattedMsg());
    EXPECT_EQ("", StatusUpdate(static_cast<Cat>(14), "abc").FormattedMsg());
    EXPECT_EQ("", StatusUpdate(static_cast<Cat>(-3), "abc").FormattedMsg());
}

TEST(StatusUpdate, PacketFormatsAsCompactJSONWhateverCategory)
{
    Poco::JSON::Object::Ptr obj = new Poco::JSON::Object;
    obj->set("a", 1);
    Poco::JSON::Array::Ptr arr = new Poco::JSON::Array;
    arr->add(std::string("x y"));
    arr->add(true);
    obj->set("b", arr);

    StatusUpdate u = StatusUpdate::Packet(obj);
    EXPECT_EQ(Cat::other, u.category);
    EXPECT_EQ("", u.message);
    EXPECT_EQ("", u.text);
    EXPECT_EQ("", u.directiveId);
    EXPECT_EQ(obj.get(), u.packet.get()); // shared, not copied
    const std::string json = "{\"a\":1,\"b\":[\"x y\",true]}";
    EXPECT_EQ(json, u.FormattedJSON());
    EXPECT_EQ(json, u.FormattedMsg());

    u.category = static_cast<Cat>(99);
    EXPECT_EQ(json, u.FormattedMsg());
    u.category = StatusUpdate::failed;
    u.message = "ignored";
    EXPECT_EQ(json, u.FormattedMsg());

    // A copy shares the packet object.
    StatusUpdate copy(u);
    EXPECT_EQ(obj.get(), copy.packet.get());
}

TEST(StatusUpdate, FormattedJSONWithoutPacketIsEmpty)
{
    EXPECT_EQ("", StatusUpdate(StatusUpdate::success, "x").FormattedJSON());
}

TEST(StatusUpdate, ExceptionTextIsFilledOnce)
{
    Poco::FileNotFoundException exc("C:/100%/file %s %d");
    StatusUpdate u = StatusUpdate::Exception(exc, "reading 50% of %s");
    EXPECT_EQ(Cat::failed, u.category);
    EXPECT_EQ("reading 50% of %s\n\n    EXCEPTION: " + exc.displayText() + "\n", u.message);
    EXPECT_EQ("reading 50% of %s\n\n    EXCEPTION: File not found: C:/100%/file %s %d\n", u.message);
    EXPECT_EQ("", u.text);
    EXPECT_EQ("", u.directiveId);
    EXPECT_TRUE(u.packet.isNull());
}

TEST(StatusUpdate, ExceptionOfContextIsFormattedWithEmptyValues)
{
    StatusUpdate u = StatusUpdate::Exception("unexpected error");
    EXPECT_EQ(Cat::failed, u.category);
    EXPECT_EQ("unexpected error", u.message);
    // Passes through Poco::format once: "%%" becomes "%".
    EXPECT_EQ("100% sure", StatusUpdate::Exception("100%% sure").message);
}

TEST(StatusUpdate, UpdateDirectiveForms)
{
    StatusUpdate a = StatusUpdate::UpdateDirective(StatusUpdate::complete, "wo00000001", std::string("done 100% %s"));
    EXPECT_EQ(Cat::complete, a.category);
    EXPECT_EQ("wo00000001", a.directiveId);
    EXPECT_EQ("done 100% %s", a.message);
    EXPECT_EQ("", a.text);
    EXPECT_TRUE(a.packet.isNull());

    // A text literal takes the message form, not the flag form.
    StatusUpdate lit = StatusUpdate::UpdateDirective(StatusUpdate::started, "wo2", "literal");
    EXPECT_EQ("literal", lit.message);
    EXPECT_EQ(Cat::started, lit.category);

    StatusUpdate b = StatusUpdate::UpdateDirective(StatusUpdate::failed, "wo3", true);
    StatusUpdate c = StatusUpdate::UpdateDirective(StatusUpdate::failed, "wo3", false);
    for (const StatusUpdate* u : {&b, &c})
    {
        EXPECT_EQ(Cat::failed, u->category);
        EXPECT_EQ("wo3", u->directiveId);
        EXPECT_EQ("", u->message);
        EXPECT_EQ("", u->text);
        EXPECT_TRUE(u->packet.isNull());
    }

    StatusUpdate d = StatusUpdate::UpdateDirective(std::string("wo4"), std::string("txt %s"), std::string("msg %d"));
    EXPECT_EQ(Cat::other, d.category);
    EXPECT_EQ("wo4", d.directiveId);
    EXPECT_EQ("txt %s", d.text);
    EXPECT_EQ("msg %d", d.message);
    EXPECT_TRUE(d.packet.isNull());
    EXPECT_EQ("other: msg %d", d.FormattedMsg());
}

// ---------------------------------------------------------------------------
// StatusUpdater reporting operations
// ---------------------------------------------------------------------------

class UpdaterTest: public ::testing::Test
{
protected:
    Event event;
    Recorder rec;
    void SetUp() override { rec.attach(event); }
    void TearDown() override { rec.detach(event); }
};

TEST_F(UpdaterTest, FormattingOperationsCategoriesAndMessages)
{
    StatusUpdater up(event);
    up.Failed("cannot open %s", std::string("a.txt"));
    up.Warning("%d of %d", 3, 4);
    up.Success("plain text");
    up.Information("%s=%s (%d)", std::string("k"), std::string("v"), 7);
    up.Processing("step %s", std::string("x"));
    ASSERT_EQ(5u, rec.records.size());
    EXPECT_EQ(Cat::failed, rec.records[0].category);
    EXPECT_EQ("cannot open a.txt", rec.records[0].message);
    EXPECT_EQ(Cat::warning, rec.records[1].category);
    EXPECT_EQ("3 of 4", rec.records[1].message);
    EXPECT_EQ(Cat::success, rec.records[2].category);
    EXPECT_EQ("plain text", rec.records[2].message);
    EXPECT_EQ(Cat::information, rec.records[3].category);
    EXPECT_EQ("k=v (7)", rec.records[3].message);
    EXPECT_EQ(Cat::processing, rec.records[4].category);
    EXPECT_EQ("step x", rec.records[4].message);
    for (const StatusUpdate& u : rec.records)
    {
        EXPECT_EQ("", u.text);
        EXPECT_EQ("", u.directiveId);
        EXPECT_TRUE(u.packet.isNull());
    }
    for (const void* s : rec.senders) EXPECT_EQ(nullptr, s);
}

TEST_F(UpdaterTest, ValueWithPercentIsNotFormattedAgain)
{
    StatusUpdater up(event);
    up.Failed("path %s", std::string("C:/100%/%s%d"));
    up.Processing("url %s", std::string("http://h/a%20b"));
    ASSERT_EQ(2u, rec.records.size());
    EXPECT_EQ("path C:/100%/%s%d", rec.records[0].message);
    EXPECT_EQ("url http://h/a%20b", rec.records[1].message);
}

TEST_F(UpdaterTest, MismatchedFormatDoesNotThrow)
{
    StatusUpdater up(event);
    EXPECT_NO_THROW(up.Failed("missing %s"));
    EXPECT_NO_THROW(up.Warning("wrong type %d", std::string("x")));
    ASSERT_EQ(2u, rec.records.size());
    EXPECT_EQ(Cat::failed, rec.records[0].category);
    EXPECT_EQ(Cat::warning, rec.records[1].category);
}

TEST_F(UpdaterTest, IncompleteKeepsPercentUnchanged)
{
    StatusUpdater up(event);
    up.Incomplete("50% %s %d done");
    ASSERT_EQ(1u, rec.records.size());
    EXPECT_EQ(Cat::incomplete, rec.records[0].category);
    EXPECT_EQ("50% %s %d done", rec.records[0].message);
}

TEST_F(UpdaterTest, Terminated)
{
    StatusUpdater up(event);
    up.Terminated(-1);
    up.Terminated(0);
    up.Terminated(143);
    ASSERT_EQ(3u, rec.records.size());
    EXPECT_EQ(Cat::terminated, rec.records[0].category);
    EXPECT_EQ(12, static_cast<int>(rec.records[0].category));
    EXPECT_EQ("-1", rec.records[0].message);
    EXPECT_EQ("0", rec.records[1].message);
    EXPECT_EQ("143", rec.records[2].message);
    EXPECT_EQ("terminated: -1", rec.records[0].FormattedMsg());
}

TEST_F(UpdaterTest, ExceptionOperations)
{
    StatusUpdater up(event);
    Poco::IOException io("disk 100% full %s");
    up.Exception(io, "writing %s");
    up.Exception("plain context");
    ASSERT_EQ(2u, rec.records.size());
    EXPECT_EQ(Cat::failed, rec.records[0].category);
    EXPECT_EQ("writing %s\n\n    EXCEPTION: I/O error: disk 100% full %s\n", rec.records[0].message);
    EXPECT_EQ(StatusUpdate::Exception(io, "writing %s").message, rec.records[0].message);
    EXPECT_EQ(Cat::failed, rec.records[1].category);
    EXPECT_EQ("plain context", rec.records[1].message);
}

TEST_F(UpdaterTest, DelegatesRunSynchronouslyOnRaisingThread)
{
    StatusUpdater up(event);
    up.Information("main");
    ASSERT_EQ(1u, rec.records.size()); // already delivered when the call returns
    EXPECT_EQ(std::this_thread::get_id(), rec.threads[0]);

    std::thread::id workerId;
    bool seenBeforeReturn = false;
    std::thread worker([&]() {
        workerId = std::this_thread::get_id();
        up.Processing("worker");
        std::lock_guard<std::mutex> guard(rec.lock);
        seenBeforeReturn = (rec.records.size() == 2);
    });
    worker.join();
    EXPECT_TRUE(seenBeforeReturn);
    ASSERT_EQ(2u, rec.records.size());
    EXPECT_EQ(workerId, rec.threads[1]);
    EXPECT_EQ("worker", rec.records[1].message);
}

TEST_F(UpdaterTest, ManyThreadsReachListener)
{
    StatusUpdater up(event);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&up, t]() {
            for (int i = 0; i < 200; ++i) up.Information("t%d i%d", t, i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(1600u, rec.records.size());
}

TEST_F(UpdaterTest, DelegateExceptionPassesToCaller)
{
    struct Thrower
    {
        void onStatus(const void*, StatusUpdate&) { throw Poco::IllegalStateException("listener"); }
    } thrower;
    event += Poco::delegate(&thrower, &Thrower::onStatus);
    StatusUpdater up(event);
    EXPECT_THROW(up.Failed("x"), Poco::IllegalStateException);
    event -= Poco::delegate(&thrower, &Thrower::onStatus);
}

namespace {
struct Modifier
{
    void onStatus(const void*, StatusUpdate& u) { u.message = "changed"; u.directiveId = "wo99"; }
};
} // namespace

TEST(StatusUpdater, StatusConstCopiesNonConstShares)
{
    Event ev;
    Modifier mod;
    ev += Poco::delegate(&mod, &Modifier::onStatus);
    StatusUpdater up(ev);

    const StatusUpdate original(StatusUpdate::success, "original");
    up.Status(original);
    EXPECT_EQ("original", original.message);
    EXPECT_EQ("", original.directiveId);

    StatusUpdate mutableRec(StatusUpdate::success, "original");
    up.Status(mutableRec);
    EXPECT_EQ("changed", mutableRec.message);
    EXPECT_EQ("wo99", mutableRec.directiveId);

    ev -= Poco::delegate(&mod, &Modifier::onStatus);
}

TEST(StatusUpdater, OwnEventWhenBuiltWithoutEvent)
{
    ProbeUpdater up;
    EXPECT_TRUE(up.ownsEvent());
    EXPECT_EQ(up.target(), &up.StatusEvent());
    EXPECT_NE(&CmdPackages_StatusUpdater_StatusEvent::dummy, &up.StatusEvent());

    // Nobody listens: dropped silently.
    EXPECT_NO_THROW(up.Failed("lost %s", std::string("x")));

    // A caller may subscribe through StatusEvent().
    Recorder rec;
    rec.attach(up.StatusEvent());
    up.Warning("seen");
    ASSERT_EQ(1u, rec.records.size());
    EXPECT_EQ("seen", rec.records[0].message);
    rec.detach(up.StatusEvent());

    // Two updaters without events have distinct events.
    ProbeUpdater other;
    EXPECT_NE(&other.StatusEvent(), &up.StatusEvent());
}

TEST(StatusUpdater, GivenEventIsUsedAndNotOwned)
{
    Event ev;
    {
        ProbeUpdater up(ev);
        EXPECT_FALSE(up.ownsEvent());
        EXPECT_EQ(&ev, &up.StatusEvent());
    }
    // The event survives the updater and still works.
    Recorder rec;
    rec.attach(ev);
    StatusUpdater again(ev);
    again.Success("ok");
    EXPECT_EQ(1u, rec.records.size());
    rec.detach(ev);
}

TEST(StatusUpdater, DummyEventWhenTargetIsNull)
{
    ProbeUpdater up;
    up.clearTarget();
    EXPECT_EQ(&CmdPackages_StatusUpdater_StatusEvent::dummy, &up.StatusEvent());
    EXPECT_NO_THROW(up.Information("to nobody"));
}

TEST(StatusUpdater, StatusHandlerForwardsToOwnEvent)
{
    Event source;
    Event target;
    Recorder rec;
    rec.attach(target);

    StatusUpdater producer(source);
    StatusUpdater relay(target);
    source += Poco::Delegate<StatusUpdater, StatusUpdate, true>(&relay, &StatusUpdater::StatusHandler);

    producer.Failed("forwarded %s", std::string("100%"));
    ASSERT_EQ(1u, rec.records.size());
    EXPECT_EQ(Cat::failed, rec.records[0].category);
    EXPECT_EQ("forwarded 100%", rec.records[0].message);
    EXPECT_EQ(nullptr, rec.senders[0]);

    source -= Poco::Delegate<StatusUpdater, StatusUpdate, true>(&relay, &StatusUpdater::StatusHandler);
    rec.detach(target);
}

namespace {
struct Overrider: public StatusUpdater
{
    explicit Overrider(Event& ev): StatusUpdater(ev) {}
    int seen = 0;
    void StatusHandler(const void* sender, StatusUpdate& update) override
    {
        ++seen;
        update.directiveId = "relayed";
        StatusUpdater::StatusHandler(sender, update);
    }
};
} // namespace

TEST(StatusUpdater, StatusHandlerIsVirtual)
{
    Event source;
    Event target;
    Recorder rec;
    rec.attach(target);
    StatusUpdater producer(source);
    Overrider relay(target);
    StatusUpdater& base = relay;
    source += Poco::Delegate<StatusUpdater, StatusUpdate, true>(&base, &StatusUpdater::StatusHandler);
    producer.Information("x");
    EXPECT_EQ(1, relay.seen);
    ASSERT_EQ(1u, rec.records.size());
    EXPECT_EQ("relayed", rec.records[0].directiveId);
    source -= Poco::Delegate<StatusUpdater, StatusUpdate, true>(&base, &StatusUpdater::StatusHandler);
    rec.detach(target);
}

// ---------------------------------------------------------------------------
// LoggingUtil::LogExceptionMsg
// ---------------------------------------------------------------------------

namespace {

using kvt_test::CaptureChannel;

class TestApp: public Poco::Util::Application
{
public:
    explicit TestApp(Poco::Logger& logger) { setLogger(logger); }
};

} // namespace

TEST(LoggingUtil, LogExceptionMsg)
{
    Poco::AutoPtr<CaptureChannel> channel(new CaptureChannel);
    Poco::Logger& logger = Poco::Logger::get("kvt.test.statusupdate");
    // The application's constructor points every logger at the console, so
    // the channel is attached afterwards.
    TestApp app(logger);
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_TRACE);
    ASSERT_EQ(&logger, &Poco::Util::Application::instance().logger());

    // Code 0: display text, empty line, context, final line feed; error priority.
    Poco::Exception zero("bad 100% %s");
    LoggingUtil::LogExceptionMsg(zero, "reading config %d");
    ASSERT_EQ(1u, channel->messages.size());
    EXPECT_EQ("Exception: bad 100% %s\n\nreading config %d\n", channel->messages[0].getText());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, channel->messages[0].getPriority());
    EXPECT_EQ("kvt.test.statusupdate", channel->messages[0].getSource());

    // Code 6: only the exception's message, at priority 6, empty source.
    Poco::Exception six("only this", 6);
    LoggingUtil::LogExceptionMsg(six, "context unused");
    ASSERT_EQ(2u, channel->messages.size());
    EXPECT_EQ("only this", channel->messages[1].getText());
    EXPECT_EQ(6, static_cast<int>(channel->messages[1].getPriority()));
    EXPECT_EQ("", channel->messages[1].getSource());

    // Level below 6: dropped.
    logger.setLevel(Poco::Message::PRIO_NOTICE);
    LoggingUtil::LogExceptionMsg(six, "context unused");
    EXPECT_EQ(2u, channel->messages.size());
    // ... but an error still passes.
    LoggingUtil::LogExceptionMsg(std::string("plain 50%"));
    ASSERT_EQ(3u, channel->messages.size());
    EXPECT_EQ("plain 50%", channel->messages[2].getText());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, channel->messages[2].getPriority());

    // std::exception form.
    std::runtime_error rt("runtime %s");
    LoggingUtil::LogExceptionMsg(rt, "ctx");
    ASSERT_EQ(4u, channel->messages.size());
    EXPECT_EQ("runtime %s\n\nctx\n", channel->messages[3].getText());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, channel->messages[3].getPriority());

    // Below error: nothing.
    logger.setLevel(Poco::Message::PRIO_CRITICAL);
    LoggingUtil::LogExceptionMsg(zero, "x");
    LoggingUtil::LogExceptionMsg(std::string("x"));
    EXPECT_EQ(4u, channel->messages.size());

    logger.setChannel(nullptr);
}
