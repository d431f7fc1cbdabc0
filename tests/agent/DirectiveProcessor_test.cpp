// Packets of a command process turned into cloud calls and replies.
#include "agent/monitor/DirectiveProcessor.h"
#include "common/JSONSugar.h"
#include "tests/support/RecordingCloud.h"
#include "tests/support/StatusRecorder.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;
using kvt_test::RecordingCloud;
typedef CommandMonitorManager::CloudInterfacePtr CloudPtr;

typedef kvt_test::StatusRecorder Statuses;

CommandMonitor::Msg PacketMsg(const std::string& json)
{
    CommandMonitor::Msg msg;
    msg.category = StatusUpdate::other;
    msg.streamMode = "Packet";
    EXPECT_TRUE(kvt_common::JSONSugar::ParseJSON(json, msg.packet)) << json;
    return msg;
}

class DirectiveProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        event += Poco::delegate(&statuses, &Statuses::On);
        root.book()->result = 5;
    }
    void TearDown() override { event -= Poco::delegate(&statuses, &Statuses::On); }

    StatusUpdate::eStatCat Run(const std::string& json, bool withCloud, std::string* reply)
    {
        DirectiveProcessor processor(event);
        std::ostringstream out;
        CloudPtr cloud;
        if (withCloud)
            cloud = CloudPtr(&root);
        StatusUpdate result = processor.ProcessPackagePacket(cloud, PacketMsg(json), &out);
        *reply = out.str();
        return result.category;
    }

    CommandMonitor::StatusEventType event;
    Statuses statuses;
    RecordingCloud root;
};

struct TypedCase
{
    const char* name;
    const char* packet;
    bool withCloud;
    std::vector<std::string> operations;
    const char* reply;
    StatusUpdate::eStatCat category;
    const char* failure;  // a text the reported failure holds, or ""
};

TEST_F(DirectiveProcessorTest, TypedPacketsBecomeCloudCallsWithTheirReplies)
{
    const std::vector<TypedCase> cases = {
        {"status update", R"({"type":"updatedirectiveresponse","workorder":"wo1","replyid":"r1","content":"{\"id\":\"d1\",\"status\":\"done\",\"msg\":\"ok\"}"})",
         true, {"root|UpdateDirectiveStatus|d1|done|ok"}, R"({"payload":"","replyid":"r1","result":5})",
         StatusUpdate::other, ""},
        {"information update", R"({"type":"updateinformation","workorder":"wo1","replyid":"r1","content":"{\"command\":\"c\",\"timestamp\":12.5,\"payload\":{\"a\":1},\"extra\":\"x\",\"version\":3}"})",
         true, {R"(root|UpdateInformation|3|12.5|c|{"a":1}|"x")"}, R"({"payload":"","replyid":"r1","result":5})",
         StatusUpdate::other, ""},
        {"information update without optional members", R"({"type":"updateinformation","workorder":"wo1","replyid":"r1","content":"{\"command\":\"c\",\"timestamp\":1}"})",
         true, {"root|UpdateInformation|0|1|c||"}, R"({"payload":"","replyid":"r1","result":5})",
         StatusUpdate::other, ""},
        {"upload", R"({"type":"uploadfileusingpath","workorder":"wo1","replyid":"r1","content":"{\"file\":\"DATA\",\"commandname\":\"cn\",\"path\":\"/p\",\"filename\":\"f.txt\",\"mediaType\":\"text/plain\",\"hash\":\"h\",\"manifest\":\"m\",\"timestamp\":2}"})",
         true, {"root|UploadFileUsingPath|DATA|/p|cn|f.txt|text/plain|h|m|2"},
         R"({"payload":"{\"stored\":true}","replyid":"r1","result":5})", StatusUpdate::other, ""},
        {"upload without hash", R"({"type":"uploadfileusingpath","workorder":"wo1","replyid":"r1","content":"{\"file\":\"DATA\",\"commandname\":\"cn\",\"path\":\"/p\",\"filename\":\"f.txt\",\"mediaType\":\"text/plain\",\"manifest\":\"m\",\"timestamp\":2}"})",
         true, {}, R"({"payload":"","replyid":"r1","result":2})", StatusUpdate::other,
         "missing 'hash' property in package 'upload' packet"},
        {"censor", R"({"type":"censorpayload","workorder":"wo1","replyid":"r1","content":"{\"command\":\"c\",\"payload\":\"secret\",\"other\":1}"})",
         true, {"root|CensorPayload|c|secret"},
         R"({"payload":"{\"command\":\"c\",\"other\":1,\"payload\":\"[censored]\"}","replyid":"r1","result":0})",
         StatusUpdate::other, ""},
        {"post", R"({"type":"postdirective","workorder":"wo1","replyid":"r1","cmdactions":4,"content":"{\"x\":1}"})",
         true, {R"(root|PostDirective|{"x":1}|4)"}, R"({"payload":"","replyid":"r1","result":5})",
         StatusUpdate::other, ""},
        {"connection status replaces the member", R"({"type":"connectionstatus","workorder":"wo1","replyid":"r1","content":"{\"keep\":\"k\",\"connectionstatus\":1}"})",
         true, {"root|GetConnectionStatus"},
         R"({"payload":"{\"connectionstatus\":7,\"keep\":\"k\"}","replyid":"r1","result":0})", StatusUpdate::other, ""},
        {"maximum payload size", R"({"type":"maximumpayloadsize","workorder":"wo1","replyid":"r1"})", true,
         {"root|GetMaximumPayloadSize"}, R"({"payload":"{\"maximumpayloadsize\":4096}","replyid":"r1","result":0})",
         StatusUpdate::other, ""},
        {"complete", R"({"type":"complete","workorder":"wo1","replyid":"r1"})", true, {},
         R"({"payload":"","replyid":"r1","result":2})", StatusUpdate::complete, ""},
        {"complete without reply identifier", R"({"type":"complete","workorder":"wo1"})", true, {}, "",
         StatusUpdate::complete, ""},
        {"incomplete", R"({"type":"incomplete","workorder":"wo1","replyid":"r1"})", true, {},
         R"({"payload":"","replyid":"r1","result":2})", StatusUpdate::incomplete, ""},
        {"type without handler", R"({"type":"bogus","workorder":"wo1","replyid":"r1"})", true, {},
         R"({"payload":"","replyid":"r1","result":2})", StatusUpdate::other, ""},
        {"numeric reply identifier comes back as text", R"({"type":"complete","workorder":"wo1","replyid":42})", true,
         {}, R"({"payload":"","replyid":"42","result":2})", StatusUpdate::complete, ""},
        {"null reply identifier", R"({"type":"complete","workorder":"wo1","replyid":null})", true, {}, "",
         StatusUpdate::other, "invalid 'replyid' property in package packet"},
        {"missing workorder", R"({"type":"complete","replyid":"r1"})", true, {}, "", StatusUpdate::other,
         "missing 'workorder' property in package packet"},
        {"content of the wrong kind", R"({"type":"complete","workorder":"wo1","replyid":"r1","content":null})", true,
         {}, "", StatusUpdate::other, "missing 'content' property in package packet"},
        {"malformed content", R"({"type":"complete","workorder":"wo1","replyid":"r1","content":"not json"})", true,
         {}, "", StatusUpdate::other, "malformed 'content' property in package packet: not json"},
        {"handler without its members", R"({"type":"updatedirectiveresponse","workorder":"wo1","replyid":"r1"})",
         true, {}, R"({"payload":"","replyid":"r1","result":2})", StatusUpdate::other,
         "missing 'id' property in package 'information' packet"},
        {"caching mode out of range", R"({"type":"complete","workorder":"wo1","replyid":"r1","CachingOp":4})", true,
         {}, "", StatusUpdate::other, "invalid caching mode"},
        {"no cloud interface", R"({"type":"complete","workorder":"wo1","replyid":"r1","content":"{\"a\":1}"})", false,
         {}, "", StatusUpdate::other, "no web interface available: {\"a\":1}"},
    };

    for (const TypedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingCloud cloud;
        cloud.book()->result = 5;
        DirectiveProcessor processor(event);
        std::ostringstream out;
        CloudPtr held;
        if (c.withCloud)
            held = CloudPtr(&cloud);
        const StatusUpdate result = processor.ProcessPackagePacket(held, PacketMsg(c.packet), &out);
        held = nullptr;
        EXPECT_EQ(c.operations, cloud.Operations());
        EXPECT_EQ(c.reply, out.str());
        EXPECT_EQ(c.category, result.category);
        if (*c.failure)
        {
            EXPECT_TRUE(statuses.Has(c.failure));
        }
    }
}

TEST_F(DirectiveProcessorTest, CensorThatFailsStillCarriesTheCensoredContent)
{
    root.book()->censorResult = false;
    std::string reply;
    Run(R"({"type":"censorpayload","workorder":"wo1","replyid":"r1","content":"{\"command\":\"c\",\"payload\":\"p\"}"})",
        true, &reply);
    EXPECT_EQ(R"({"payload":"{\"command\":\"c\",\"payload\":\"[censored]\"}","replyid":"r1","result":2})", reply);
}

TEST_F(DirectiveProcessorTest, CachingModeSendsThePacketsCallsToAClonedInstanceReleasedAfterwards)
{
    std::string reply;
    Run(R"({"type":"connectionstatus","workorder":"wo1","replyid":"r1","CachingOp":2})", true, &reply);
    const std::vector<std::string> calls = root.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ("root|CloneInterfaceWithCaching|2|0|0", calls[0]);
    EXPECT_EQ("cache2|GetConnectionStatus", calls[1]);
    EXPECT_EQ("cache2|Release", calls[2]);
    EXPECT_EQ(0, root.book()->liveClones);

    Run(R"({"type":"connectionstatus","workorder":"wo1","replyid":"r1","CachingOp":-1})", true, &reply);
    EXPECT_EQ("root|GetConnectionStatus", root.Operations().back());
}

TEST_F(DirectiveProcessorTest, UnknownTypeIsRaisedAsAStatus)
{
    std::string reply;
    Run(R"({"type":"bogus","workorder":"wo1"})", true, &reply);
    std::lock_guard<std::mutex> lock(statuses.mutex);
    ASSERT_EQ(1u, statuses.seen.size());
    EXPECT_EQ(StatusUpdate::other, statuses.seen[0].category);
    ASSERT_FALSE(statuses.seen[0].packet.isNull());
    EXPECT_EQ("bogus", statuses.seen[0].packet->getValue<std::string>("type"));
}

struct BareCase
{
    const char* name;
    const char* packet;
    std::vector<std::string> operations;
    const char* failure;
};

TEST_F(DirectiveProcessorTest, BarePacketsBecomeStatusOrInformationUpdatesWithoutReply)
{
    const std::vector<BareCase> cases = {
        {"short form", R"({"dt":"ping","ts":5,"pl":{"a":1}})", {R"(root|UpdateInformation|0|5|ping|{"a":1}|)"}, ""},
        {"short form with version", R"({"dv":2,"dt":"ping","ts":5,"ed":"e"})", {R"(root|UpdateInformation|2|5|ping||"e")"},
         ""},
        {"version as numeric text", R"({"dv":"3","dt":"ping","ts":5})", {"root|UpdateInformation|3|5|ping||"}, ""},
        {"long form", R"({"dv":"x","command":"c","timestamp":1,"pl":"t","ed":[1]})",
         {R"(root|UpdateInformation|0|1|c|"t"|[1])"}, ""},
        {"long form needs its command", R"({"dv":"x","dt":"ping","ts":5})", {}, "Invalid directive packet"},
        {"directive update", R"({"dt":"directiveupdate","ts":1,"pl":{"id":"i","status":"s"}})",
         {"root|UpdateDirectiveStatus|i|s|"}, ""},
        {"directive update with a text payload", R"({"dt":"directiveupdate","ts":1,"pl":"t"})", {},
         "invalid 'directiveupdate' payload in directive packet"},
        {"directive update with a null identifier", R"({"dt":"directiveupdate","ts":1,"pl":{"id":null}})", {},
         "invalid 'id' property in 'directiveupdate' packet"},
        {"null payload, short form", R"({"dt":"ping","ts":1,"pl":null})", {}, "invalid 'pl' property in directive packet"},
        {"null payload, long form", R"({"dv":{},"command":"c","timestamp":1,"pl":null})", {},
         "invalid 'payload' property in directive packet"},
        {"null extra data", R"({"dt":"ping","ts":1,"ed":null})", {}, "invalid 'ed' property in directive packet"},
        {"numeric message identifier", R"({"dt":"ping","ts":1,"msgid":7})", {"root|UpdateInformation|0|1|ping||"}, ""},
        {"null message identifier", R"({"dt":"ping","ts":1,"msgid":null})", {},
         "invalid 'msgid' property in directive packet"},
        {"missing timestamp", R"({"dt":"ping"})", {}, "missing 'ts' property in directive packet"},
        {"missing command", R"({"ts":1})", {}, "missing 'dt' property in directive packet"},
    };

    for (const BareCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingCloud cloud;
        DirectiveProcessor processor(event);
        std::ostringstream out;
        const CommandMonitor::Msg msg = PacketMsg(c.packet);
        const StatusUpdate result = processor.ProcessPackagePacket(CloudPtr(&cloud), msg, &out);
        EXPECT_EQ(c.operations, cloud.Operations());
        EXPECT_EQ("", out.str());
        EXPECT_EQ(msg.category, result.category);
        EXPECT_EQ(msg.packet.get(), result.packet.get());
        if (*c.failure)
        {
            EXPECT_TRUE(statuses.Has(c.failure));
        }
    }
}

TEST_F(DirectiveProcessorTest, RequestHandlersCloneTheirInterfaceAndReadTheirMembers)
{
    DirectiveProcessor processor(event);
    auto request = [](const std::string& json) {
        Poco::JSON::Object::Ptr object;
        EXPECT_TRUE(kvt_common::JSONSugar::ParseJSON(json, object));
        return object;
    };

    std::ostringstream reply;
    EXPECT_EQ(5, processor.HandleHTTPUploadRequest(
                     request(R"({"command":"c","payload":"P","filename":"f","mediatype":"m","timestamp":"1,500,000"})"),
                     CloudPtr(&root), "read", &reply));
    EXPECT_EQ("cache1|UploadFileUsingPath|P||c|f|m|||1.5", root.Operations().back());
    EXPECT_EQ(root.book()->uploadReply, reply.str());

    EXPECT_EQ(5, processor.HandleHTTPUploadRequest(
                     request(R"({"command":"c","payload":"P","filename":"f","mediatype":"m"})"), CloudPtr(&root),
                     "bogus", nullptr));
    EXPECT_EQ("clone|UploadFileUsingPath|P||c|f|m|||0", root.Operations().back());

    EXPECT_EQ(5, processor.HandleInformationRequest(
                     request(R"({"command":"c","payload":"p","extra":"e","timestamp":"1500000","version":2})"),
                     CloudPtr(&root), ""));
    EXPECT_EQ("clone|UpdateInformation|2|1.5e+06|c|p|e", root.Operations().back());

    EXPECT_EQ(5, processor.HandleHTTPStreamRequest(request(R"({"command":"c","payload":"S","mediatype":"m","path":"/x"})"),
                                                   CloudPtr(&root), "", nullptr));
    EXPECT_EQ("clone|StreamUsingPath|S|/x|m", root.Operations().back());

    EXPECT_EQ(5, processor.HandleUpdateRequest(request(R"({"ID":"i","status":"s","message":"m"})"), CloudPtr(&root), ""));
    EXPECT_EQ("clone|UpdateDirectiveStatus|i|s|m", root.Operations().back());

    const size_t before = root.Operations().size();
    EXPECT_EQ(2, processor.HandleUpdateRequest(request(R"({"ID":"i","status":"s"})"), CloudPtr(&root), ""));
    EXPECT_TRUE(statuses.Has("update request failed"));
    EXPECT_TRUE(statuses.Has("update request packet missing 'message' property"));
    EXPECT_EQ(2, processor.HandleInformationRequest(nullptr, CloudPtr(&root), ""));
    EXPECT_TRUE(statuses.Has("invalid information request packet"));
    EXPECT_EQ(2, processor.HandleUpdateRequest(request("{}"), CloudPtr(), ""));
    EXPECT_TRUE(statuses.Has("invalid cloud interface"));
    EXPECT_EQ(before, root.Operations().size());
    EXPECT_EQ(0, root.book()->liveClones);
}

}  // namespace
