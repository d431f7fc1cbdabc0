// Connecting to a simulated server: the session's fields, the time budget of
// the retry, reconnecting a session whose handle went bad.
#include "sync/session/OstrelSession.h"
#include "tests/sync/session/SessionTestSupport.h"

#include "platform/tavik/TavikInit.h"

#include <Poco/Thread.h>

#include <thread>

using kvt_common::OstrelConnect;
using kvt_common::OstrelSession;
using namespace session_test;

TEST(OstrelConnect, SessionKnowsDeviceQueueEncodingAndLocale)
{
    Books books;
    struct Case {
        const char* kind;
        const char* device;
        const char* queue;
        const char* encoding;
        const char* locale;
    } cases[] = {
        {"colour", "Colour Press 1", "Proof_hold", "UTF-8", "en_US"},
        {"bw", "Mono Press 1", "Mono_hold", "UTF-8", "en_US"},
        // The device name stays in the server's encoding: it goes back to the server.
        {"macroman", "Presse Couleur \xD0 Z\x9Frich", "Dr\x9F" "cken_hold", "MacRoman", "fr_FR"},
    };
    for (const auto& c : cases) {
        const std::string address = seedServer(c.kind);
        OstrelConnect connect(address, "admin", "Ombrix");
        Poco::SharedPtr<OstrelSession> s = connect(2);
        ASSERT_TRUE(s) << c.kind;
        EXPECT_TRUE(s->ServerHandle()) << c.kind;
        EXPECT_TRUE(s->IsOwner());
        EXPECT_EQ(c.device, s->DeviceName().substr(0, std::string(c.device).size())) << c.kind;
        EXPECT_EQ(c.queue, s->QueueName()) << c.kind;
        EXPECT_EQ("hold", s->QueueKind()) << c.kind;
        EXPECT_EQ(c.encoding, s->Encoding()) << c.kind;
        EXPECT_EQ(c.locale, s->Locale()) << c.kind;
        EXPECT_TRUE(s->ColorSessionOpen()) << c.kind;
        EXPECT_EQ(0, s->LocalisationSelector());
        // A held, valid session is handed out again.
        EXPECT_EQ(s.get(), connect(2).get());
        ASSERT_EQ(1u, journal(address, "QORM_connectUTF8").size());
        EXPECT_EQ("Ombrix", journal(address, "QORM_connectUTF8")[0]->getObject("args")->optValue<std::string>(
                                "application", "Ombrix"));
    }
    books.expectBalanced();
}

TEST(OstrelConnect, EmptyEncodingAndLocaleBecomeMacRomanAndEn)
{
    const std::string address = seedServer("colour");
    server(address).update("server.json", [](osim::Json& doc) {
        doc->set("encoding", "");
        doc->set("locale", "");
        return true;
    });
    auto s = OstrelConnect::ConnectToVelmar(address, "admin", "Ombrix", Poco::Timespan(2, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ("MacRoman", s->Encoding());
    EXPECT_EQ("en", s->Locale());
}

TEST(OstrelConnect, ServerWithoutDevicesGivesSessionWithoutHandle)
{
    const std::string address = seedServer("colour");
    server(address).update("server.json", [](osim::Json& doc) {
        doc->set("devices", osim::JsonArray(new Poco::JSON::Array));
        return true;
    });
    auto s = OstrelConnect::ConnectToVelmar(address, "admin", "Ombrix", Poco::Timespan(2, 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(nullptr, s->ServerHandle());
    EXPECT_TRUE(s->QueueName().empty());
    EXPECT_FALSE(s->ColorSessionOpen());
    // The connection it could not use is not left open.
    EXPECT_EQ(1u, journal(address, "INIT_disconnect").size());
}

TEST(OstrelConnect, UnreachableServerGivesNullAfterTheBudgetWithPausedAttempts)
{
    Books books;
    const std::string address = seedServer("colour");
    setUnreachable(address, true);
    OstrelConnect connect(address, "admin", "Ombrix");
    const Poco::Timestamp start;
    EXPECT_FALSE(connect(1));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LT(elapsed, 2.0);
    // Paused between attempts: about five in one second, not thousands.
    const std::size_t attempts = journal(address, "QORM_connectUTF8").size();
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 8u);

    // An unknown server fails the same way.
    EXPECT_FALSE(OstrelConnect::ConnectToVelmar("nowhere.test", "admin", "Ombrix", Poco::Timespan(0, 300000)));
    EXPECT_FALSE(OstrelConnect::ConnectToVelmar("nowhere.test", "admin", "Ombrix"));
    books.expectBalanced();
}

TEST(OstrelConnect, ServerReachableDuringTheRetryWindowIsConnected)
{
    const std::string address = seedServer("colour");
    setUnreachable(address, true);
    std::thread wake([&] {
        Poco::Thread::sleep(700);
        setUnreachable(address, false);
    });
    const Poco::Timestamp start;
    auto s = OstrelConnect::ConnectToVelmar(address, "admin", "Ombrix", Poco::Timespan(5, 0));
    wake.join();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ServerHandle());
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(OstrelConnect, InvalidHandleIsReplacedByANewSession)
{
    Books books;
    const std::string address = seedServer("colour");
    OstrelConnect connect(address, "admin", "Ombrix");
    Poco::SharedPtr<OstrelSession> first = connect(2);
    ASSERT_TRUE(first);
    // A short reboot after the connection was made invalidates its handle.
    Poco::Thread::sleep(20);
    server(address).update("faults.json", [](osim::Json& doc) {
        osim::Json reboot = new Poco::JSON::Object;
        reboot->set("at", static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6);
        reboot->set("seconds", 0.2);
        osim::Json c = new Poco::JSON::Object;
        c->set("reboot", reboot);
        doc->set("conditions", c);
        return true;
    });
    Poco::Thread::sleep(300);
    EXPECT_NE(0, INIT_handleIsValid(first->ServerHandle(), nullptr));
    Poco::SharedPtr<OstrelSession> second = connect(2);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(0, INIT_handleIsValid(second->ServerHandle(), nullptr));
    // The old session never disconnects a handle that is no longer valid.
    OstrelServerHandle* stale = first->ServerHandle();
    first = nullptr;
    EXPECT_EQ(0u, journal(address, "INIT_disconnect").size());
    // The stand-in keeps the stale handle until it is ended; end it here.
    INIT_disconnect(stale, nullptr);
    books.expectBalanced();
}

TEST(OstrelConnect, OnlyTheOwnerDisconnects)
{
    const std::string address = seedServer("colour");
    auto owner = OstrelConnect::ConnectToVelmar(address, "admin", "Ombrix", Poco::Timespan(2, 0));
    ASSERT_TRUE(owner);
    {
        OstrelSession borrowed(owner->ServerHandle(), false);
        EXPECT_EQ(owner->DeviceName(), borrowed.DeviceName());
    }
    EXPECT_EQ(0, INIT_handleIsValid(owner->ServerHandle(), nullptr));
    owner = nullptr;
    EXPECT_EQ(1u, journal(address, "INIT_disconnect").size());
}

TEST(OstrelSession, FindQueuePicksTheFirstNameWithTheEnding)
{
    struct Case {
        std::set<std::string> names;
        const char* ending;
        const char* expected; // null: none
    } cases[] = {
        {{"b_print", "a_print"}, "print", "a_print"},
        {{"hold"}, "hold", "hold"},
        {{"old", "x_HOLD"}, "hold", nullptr},
        {{}, "direct", nullptr},
    };
    for (const auto& c : cases) {
        auto it = OstrelSession::FindQueue(c.names, c.ending);
        if (c.expected)
            EXPECT_EQ(c.expected, it == c.names.end() ? "<none>" : *it);
        else
            EXPECT_TRUE(it == c.names.end());
    }
}

TEST(OstrelSession, ValidateStringDropsTheMarkAndBlanksControlBytes)
{
    EXPECT_EQ("a\tb c\r\n", OstrelSession::ValidateString("\xEF\xBB\xBF" "a\tb\x01" "c\r\n"));
    EXPECT_EQ("caf\xC3\xA9\b\f", OstrelSession::ValidateString("caf\xC3\xA9\b\f"));
}
