// The application's own dump of a server and its direct connection.
#include "sync/Ombrix.h"
#include "tests/support/CaptureChannel.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/AutoPtr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

class OmbrixDump : public ::testing::Test {
protected:
    static Ombrix::Ombrix& app()
    {
        // The framework allows one application object per process.
        static Poco::AutoPtr<Ombrix::Ombrix> instance(new Ombrix::Ombrix);
        return *instance;
    }
    void SetUp() override
    {
        app().logger().setChannel(capture);
        app().logger().setLevel(Poco::Message::PRIO_DEBUG);
    }
    std::vector<std::string> lines(Poco::Message::Priority priority) const
    {
        std::vector<std::string> out;
        for (const auto& m : capture->messages) {
            if (m.getPriority() == priority) {
                out.push_back(m.getText());
            }
        }
        return out;
    }
    Poco::AutoPtr<kvt_test::CaptureChannel> capture = new kvt_test::CaptureChannel;
};

TEST_F(OmbrixDump, ShowsTheServerInUTF8AndGivesBackWhatItTook)
{
    const std::string address = session_test::seedServer("macroman");
    session_test::Books books;
    {
        auto session = Ombrix::Ombrix::ConnectToVelmar(nullptr, address, "admin", "Ombrix");
        ASSERT_TRUE(session);
        EXPECT_EQ(Ombrix::Ombrix::ConnectToVelmar(session, address, "admin", "Ombrix").get(), session.get());
        app().DumpVelmarInformation(session->ServerHandle());
    }
    books.expectBalanced();
    const auto dumps = lines(Poco::Message::PRIO_DEBUG);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string& text = dumps[0];
    EXPECT_THAT(text, HasSubstr("\nVelmar server information\n    servername    : Presse Café\n"
                                "    serialnumber  : SN-MR-7781\n"));
    EXPECT_THAT(text, HasSubstr("\nVelmar names\n    Presse Couleur – Zürich\n    dev0\n"));
    EXPECT_THAT(text, HasSubstr("    ModelName: VX 8800 Couleur – édition Zürich\n"));
    const std::string pc = "vx8800c.ppd";
    EXPECT_EQ(Ombrix::Ombrix::EncryptPCFilename(pc), kvt_common::OstrelSession::EncryptPCFilename(pc));
    EXPECT_THAT(text, HasSubstr("    PCFileName: " + pc + " (" + Ombrix::Ombrix::EncryptPCFilename(pc) + ")\n"));
    EXPECT_THAT(text, HasSubstr("\nVelmar features\n"));
    EXPECT_TRUE(lines(Poco::Message::PRIO_ERROR).empty());
}

TEST_F(OmbrixDump, ReportsWhatItCannotReadAndStillDumpsTheRest)
{
    const std::string address = session_test::seedServer("colour");
    session_test::setFaults(address, R"({"functions": {"DEV_getDeviceNameList": {"status": -1}}})");
    session_test::Books books;
    {
        auto session = Ombrix::Ombrix::ConnectToVelmar(nullptr, address, "admin", "Ombrix");
        ASSERT_TRUE(session);
        app().DumpVelmarInformation(session->ServerHandle());
    }
    books.expectBalanced();
    EXPECT_THAT(lines(Poco::Message::PRIO_ERROR), ::testing::ElementsAre("failed to load Velmar device names"));
    ASSERT_EQ(lines(Poco::Message::PRIO_DEBUG).size(), 1u);
    EXPECT_THAT(lines(Poco::Message::PRIO_DEBUG)[0], HasSubstr("serialnumber  : SN-4471-0091"));
    // No connection to a server that cannot be reached; nothing is logged.
    session_test::setUnreachable(address, true);
    EXPECT_FALSE(Ombrix::Ombrix::ConnectToVelmar(nullptr, address, "admin", "Ombrix"));
    EXPECT_EQ(lines(Poco::Message::PRIO_ERROR).size(), 1u);
}

} // namespace
