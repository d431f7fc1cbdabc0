// The wait for a restarting server: attempts ten seconds apart until it
// accepts a connection again.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(PrepareToResumeSyncSlow, ServerBackAfterAFewSecondsIsTakenAtTheNextAttempt)
{
    const std::string address = session_test::seedServer("colour");
    session_test::setUnreachable(address, true);
    std::thread back([&] {
        Poco::Thread::sleep(3000);
        session_test::setUnreachable(address, false);
    });
    reader_test::StatusLines iface;
    const Poco::Timestamp start;
    const bool ok = CVelmarSync::PrepareToResumeSync(&iface, address, "d");
    const double seconds = session_test::secondsSince(start);
    back.join();
    EXPECT_TRUE(ok);
    // One refused attempt, one pause of 10 s, then the accepted one.
    EXPECT_GE(seconds, 10.0);
    EXPECT_LT(seconds, 15.0);
}

} // namespace
