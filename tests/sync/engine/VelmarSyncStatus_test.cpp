// Status reporting and the reckoning of item results, stream comparison and
// the typed extraction of JSON objects.
#include "sync/engine/VelmarSync.h"
#include "tests/sync/engine/ReaderTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using reader_test::StatusLines;
using reader_test::TextMap;

// Collects the messages of the root logger (the engine's logger outside an
// application).
class Recorder : public Poco::Channel
{
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

class Reckoning : public ::testing::Test {
protected:
    void SetUp() override
    {
        Poco::Logger::root().setChannel(recorder);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_DEBUG);
    }
    void TearDown() override { Poco::Logger::root().setChannel(nullptr); }
    int overwritten() const
    {
        int n = 0;
        for (const auto& l : recorder->lines)
            n += l.rfind("StatusMsgUpdate: Status has been overwritten", 0) == 0;
        return n;
    }
    Poco::AutoPtr<Recorder> recorder = new Recorder;
};

TEST_F(Reckoning, MoreSeriousResultsReplaceAndOnlyRealReplacementsAreLogged)
{
    struct Case {
        const char* stored;
        const char* status;
        const char* expected;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"success:a", "warning", "warning:new", true},
        {"success:a", "failed", "failed:new", true},
        {"warning:a", "failed", "failed:new", true},
        {"warning:a", "success", "warning:a", false},
        {"failed:a", "failed", "failed:a", false},  // the first of equals stays
        {"failed:a", "warning", "failed:a", false},
        {"information:a", "success", "success:new", true},  // a stored word without rank
        {"success:a", "information", "success:a", false},   // a new word without rank
        {"Failed:a", "warning", "warning:new", true},       // words are compared exactly
        {" : warning :a", "warning", " : warning :a", false}, // empty pieces skipped, words trimmed
        {" : warning :a", "failed", "failed:new", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " <- " + c.status);
        recorder->lines.clear();
        TextMap reckoning{{"/presets/a", c.stored}};
        StatusLines iface;
        CVelmarSync::StatusMsgUpdate(&iface, "debugging", &reckoning, "/presets/a", "Op", c.status, "new");
        EXPECT_EQ(reckoning["/presets/a"], c.expected);
        EXPECT_EQ(overwritten(), c.replaced ? 1 : 0);
        // The status line is sent whatever the reckoning did.
        ASSERT_EQ(iface.lines.size(), 1u);
        EXPECT_EQ(iface.lines[0], std::string("debugging|") + c.status + ":new (/presets/a)|processing");
    }
}

TEST_F(Reckoning, NewPathsAreInsertedAndLogLinesFollowTheWord)
{
    TextMap reckoning;
    CVelmarSync::StatusMsgUpdate(nullptr, "debugging", &reckoning, "/x", "Op", "information", "note");
    EXPECT_EQ(reckoning["/x"], "information:note");
    recorder->lines.clear();
    CVelmarSync::StatusMsgUpdate(nullptr, "debugging", nullptr, "/y", "Op", "success", "done");
    CVelmarSync::StatusMsgUpdate(nullptr, "debugging", nullptr, "/y", "Op", "warning", "hmm");
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"Op:done", "Op:hmm (/y)"}));
}

TEST_F(Reckoning, LinesStayUTF8WhileTheReckoningKeepsTheServersPath)
{
    const std::string path = "/logicalprinters/B\x9fro";  // a server name in MacRoman
    TextMap reckoning;
    StatusLines iface;
    CVelmarSync::StatusMsgUpdate(&iface, "d", &reckoning, path, "Op", "failed", "m");
    EXPECT_EQ(reckoning.count(path), 1u);
    ASSERT_EQ(iface.lines.size(), 1u);
    EXPECT_EQ(iface.lines[0], "d|failed:m (/logicalprinters/B\xEF\xBF\xBDro)|processing");
    EXPECT_EQ(recorder->lines.back(), "Op:m (/logicalprinters/B\xEF\xBF\xBDro)");
}

TEST_F(Reckoning, AStoredTextWithoutPiecesIsARangeErrorBeforeAnyOutput)
{
    TextMap reckoning{{"/x", " : "}};
    StatusLines iface;
    EXPECT_THROW(CVelmarSync::StatusMsgUpdate(&iface, "d", &reckoning, "/x", "Op", "failed", "m"),
                 Poco::RangeException);
    EXPECT_TRUE(iface.lines.empty());
}

TEST(CompareStreams, ComparesBytesAcrossBlockBoundaries)
{
    const std::string block(8192, 'x');
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {block, block, true},
        {block, block + "y", false},
        {block + "a", block + "b", false},
        {"abc", "abd", false},
        {"abc", "", false},
    };
    for (const auto& c : cases) {
        std::istringstream a(c.a), b(c.b);
        EXPECT_EQ(CVelmarSync::CompareStreams(a, b), c.equal) << c.a.size() << " vs " << c.b.size();
    }
}

TEST(Extract, GivesObjectsOnlyAndHasResourcesWantsMembers)
{
    Poco::JSON::Object::Ptr empty = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr full = new Poco::JSON::Object;
    full->set("a", 1);
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    EXPECT_FALSE(CVelmarSync::Extract<Poco::JSON::Object::Ptr>(Poco::Dynamic::Var()));
    EXPECT_FALSE(CVelmarSync::Extract<Poco::JSON::Object::Ptr>(Poco::Dynamic::Var("text")));
    EXPECT_FALSE(CVelmarSync::Extract<Poco::JSON::Object::Ptr>(Poco::Dynamic::Var(array)));
    EXPECT_EQ(CVelmarSync::Extract<Poco::JSON::Object::Ptr>(Poco::Dynamic::Var(full)), full);
    EXPECT_FALSE(CVelmarSync::HasResources(Poco::Dynamic::Var(empty)));
    EXPECT_FALSE(CVelmarSync::HasResources(Poco::Dynamic::Var(Poco::JSON::Object::Ptr())));
    EXPECT_TRUE(CVelmarSync::HasResources(Poco::Dynamic::Var(full)));
}

TEST(Engine, ANullSessionBuildsNothing)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    EXPECT_THROW(CVelmarSync(nullptr, "x", 0, *config), Poco::NullPointerException);
}

} // namespace
