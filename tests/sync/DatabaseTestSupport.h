// A fixture for the printer database and its sessions: the reporting
// library's database lock on a file of the test's own, the SQLite connector,
// and the log lines the operations write.
#pragma once

#include "platform/brimlet/Brimlet.h"
#include "tests/support/CaptureChannel.h"
#include "tests/support/TestFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace db_test {

class DatabaseTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Poco::Data::SQLite::Connector::registerConnector(); }
    void SetUp() override
    {
        std::string text;
        const std::string config = R"({"Brimlet":{"LockFile":")" + lockFile() + R"("}})";
        ASSERT_TRUE(Initialize_ILocalInterface(config.c_str(), text));
        capture = new kvt_test::CaptureChannel;
        Poco::Logger::root().setChannel(capture);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    }
    void TearDown() override
    {
        Poco::Logger::root().setChannel(nullptr);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
        Terminate_ILocalInterface();
    }

    std::string lockFile() const { return dir.file("db.lock"); }
    // The texts logged at one priority, in order.
    std::vector<std::string> lines(Poco::Message::Priority priority) const
    {
        std::vector<std::string> out;
        for (const auto& m : capture->messages)
            if (m.getPriority() == priority)
                out.push_back(m.getText());
        return out;
    }
    // No one holds the database lock: another process would get it at once.
    bool lockFree() const
    {
        const int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    }

    kvt_test::TempDir dir;
    std::string path = dir.file("printers.db");
    Poco::AutoPtr<kvt_test::CaptureChannel> capture;
};

} // namespace db_test
