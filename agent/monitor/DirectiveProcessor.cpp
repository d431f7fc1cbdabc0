#include "agent/monitor/DirectiveProcessor.h"

#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>

#include <sstream>

namespace {

using CmdPackages::StatusUpdate;
using kvt_common::JSONSugar::GetValue;
typedef QORQuellisExt::ICloudInterface::eCaching eCaching;

const std::streamsize kCopyBlock = 8192;

// The member as text; a missing or unreadable one fails with the message.
std::string RequiredText(const Poco::JSON::Object& object, const std::string& name, const std::string& missing)
{
    std::string value;
    if (!GetValue(object, name, value))
        throw Poco::Exception(missing);
    return value;
}

// The member as text when present; empty when absent; unreadable fails.
std::string OptionalText(const Poco::JSON::Object& object, const std::string& name, const std::string& invalid)
{
    std::string value;
    if (object.has(name) && !GetValue(object, name, value))
        throw Poco::Exception(invalid);
    return value;
}

double RequiredNumber(const Poco::JSON::Object& object, const std::string& name, const std::string& missing)
{
    double value = 0;
    if (!GetValue(object, name, value))
        throw Poco::Exception(missing);
    return value;
}

// Any present member as compact JSON text; JSON null fails; absent is empty.
std::string OptionalJSON(const Poco::JSON::Object& object, const std::string& name, const std::string& invalid)
{
    if (!object.has(name))
        return std::string();
    const Poco::Dynamic::Var value = object.get(name);
    if (value.isEmpty())
        throw Poco::Exception(invalid);
    return kvt_common::JSONSugar::condense(value);
}

// A request's "timestamp" text; absent or unreadable gives 0.
double TimestampText(const std::string& text)
{
    double value = 0;
    if (!Poco::NumberParser::tryParseFloat(text, value, '.', ','))
        return 0;
    return value;
}

void CopyInBlocks(const std::string& text, std::ostream& out)
{
    for (std::string::size_type pos = 0; pos < text.size(); pos += kCopyBlock)
        out.write(text.data() + pos, std::min<std::streamsize>(kCopyBlock, text.size() - pos));
}

}  // namespace

DirectiveProcessor::DirectiveProcessor(StatusEventType& statusEvent):
    CmdPackages::StatusUpdater(statusEvent)
{
}

DirectiveProcessor::~DirectiveProcessor()
{
}

bool DirectiveProcessor::ReadCachingMode(const Poco::JSON::Object& packet, eCaching* mode)
{
    int value = -1;
    if (!GetValue(packet, "CachingOp", value))
        value = -1;
    if (value < 0)
        return false;
    if (value > 3)
        throw Poco::Exception("invalid caching mode");
    if (mode)
        *mode = static_cast<eCaching>(value);
    return true;
}

CmdPackages::StatusUpdate DirectiveProcessor::ProcessPackagePacket(CloudInterfacePtr cloud,
                                                                   const CommandMonitor::Msg& message,
                                                                   std::ostream* reply) const
{
    StatusUpdate result(message);
    try
    {
        Poco::JSON::Object::Ptr packet = message.packet;
        if (packet.isNull())
            throw Poco::Exception("missing directive packet");

        std::string type;
        if (!GetValue(packet, "type", type))
        {
            ProcessDirectivePacket(cloud, message);
            return result;
        }

        std::ostringstream payload;
        RequiredText(*packet, "workorder", "missing 'workorder' property in package packet");
        const std::string replyId = OptionalText(*packet, "replyid", "invalid 'replyid' property in package packet");
        const std::string contentText = OptionalText(*packet, "content", "missing 'content' property in package packet");

        Poco::JSON::Object::Ptr content;
        if (contentText.empty())
        {
            content = new Poco::JSON::Object;
        }
        else
        {
            if (!kvt_common::JSONSugar::ParseJSON(contentText, content))
                throw Poco::Exception(Poco::format("malformed 'content' property in package packet: %s", contentText));
            if (content.isNull())
                throw Poco::Exception(
                    Poco::format("failed to extract 'content' property in package packet: %s", contentText));
        }

        eCaching mode = QORQuellisExt::ICloudInterface::eCachingNone;
        if (ReadCachingMode(*packet, &mode) && !cloud.isNull())
        {
            QORQuellisExt::ICloudInterface* clone = cloud->CloneInterfaceWithCaching(mode, 0, 0);
            if (clone && clone != cloud.get())
                cloud = CloudInterfacePtr(clone);
        }

        if (cloud.isNull())
            throw Poco::Exception(Poco::format("no web interface available: %s", contentText));

        int code = 2;
        if (type == "updatedirectiveresponse")
            code = ProcessPackageUpdate(cloud, content);
        else if (type == "updateinformation")
            code = ProcessPackageDirective(cloud, content);
        else if (type == "uploadfileusingpath")
            code = ProcessPackageUpload(cloud, content, &payload);
        else if (type == "censorpayload")
            code = ProcessPackageCensor(cloud, content, &payload);
        else if (type == "postdirective")
            code = ProcessPackagePost(cloud, packet);
        else if (type == "connectionstatus")
            code = ProcessConnectionStatus(cloud, content, &payload);
        else if (type == "maximumpayloadsize")
            code = ProcessMaximumPayloadSize(cloud, content, &payload);
        else if (type == "complete")
            result = StatusUpdate(StatusUpdate::complete, std::string());
        else if (type == "incomplete")
            result = StatusUpdate(StatusUpdate::incomplete, std::string());
        else
            Status(result);

        Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
        if (answer.isNull())
            throw Poco::Exception("unable to allocate response content for package packet");
        answer->set("result", code);
        answer->set("payload", payload.str());
        answer->set("replyid", replyId);
        if (!replyId.empty() && reply)
            *reply << kvt_common::JSONSugar::condense(answer);
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when processing package 'directive' packet");
    }
    catch (...)
    {
        Exception("exception when processing package 'directive' packet");
    }
    return result;
}

void DirectiveProcessor::ProcessDirectivePacket(CloudInterfacePtr cloud, const CommandMonitor::Msg& message) const
{
    try
    {
        Poco::JSON::Object::Ptr packet = message.packet;
        if (packet.isNull())
            throw Poco::Exception("missing directive packet");

        int version = 0;
        bool longForm = false;
        if (packet->has("dv"))
            longForm = !GetValue(packet, "dv", version);
        if (longForm)
            version = 0;

        const std::string command = RequiredText(
            *packet, longForm ? "command" : "dt",
            longForm ? "Invalid directive packet" : "missing 'dt' property in directive packet");
        const double timestamp = RequiredNumber(
            *packet, longForm ? "timestamp" : "ts",
            longForm ? "missing 'timestamp' property in directive packet" : "missing 'ts' property in directive packet");
        const std::string payload = OptionalJSON(
            *packet, "pl",
            longForm ? "invalid 'payload' property in directive packet" : "invalid 'pl' property in directive packet");
        const std::string extra = OptionalJSON(*packet, "ed", "invalid 'ed' property in directive packet");
        OptionalText(*packet, "msgid", "invalid 'msgid' property in directive packet");

        if (command == "directiveupdate")
        {
            Poco::JSON::Object::Ptr update;
            if (packet->has("pl"))
                update = kvt_common::JSONSugar::Extract<Poco::JSON::Object::Ptr>(packet->get("pl"));
            if (update.isNull())
                throw Poco::Exception("invalid 'directiveupdate' payload in directive packet");
            const std::string id = OptionalText(*update, "id", "invalid 'id' property in 'directiveupdate' packet");
            const std::string status =
                OptionalText(*update, "status", "invalid 'status' property in 'directiveupdate' packet");
            const std::string msg = OptionalText(*update, "msg", "invalid 'msg' property in 'directiveupdate' packet");
            if (cloud.isNull())
                throw Poco::Exception("no web interface available");
            cloud->UpdateDirectiveStatus(id, status, msg);
        }
        else
        {
            if (cloud.isNull())
                throw Poco::Exception("no web interface available");
            cloud->UpdateInformation(version, timestamp, command, payload, extra);
        }
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when processing directive packet");
    }
    catch (...)
    {
        Exception("exception when processing directive packet");
    }
}

int DirectiveProcessor::Guarded(const std::string& context, CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                const PacketCall& call) const
{
    try
    {
        if (content.isNull())
            throw Poco::Exception("missing package packet content");
        if (cloud.isNull())
            throw Poco::Exception("no web interface available");
        return call(*cloud, *content);
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, context);
    }
    catch (...)
    {
        Exception(context);
    }
    return 2;
}

int DirectiveProcessor::ProcessPackageUpdate(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content) const
{
    return Guarded("exception when processing package 'information' packet", cloud, content,
                   [](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       const std::string id =
                           RequiredText(in, "id", "missing 'id' property in package 'information' packet");
                       const std::string status =
                           RequiredText(in, "status", "missing 'status' property in package 'information' packet");
                       const std::string msg =
                           RequiredText(in, "msg", "missing 'msg' property in package 'information' packet");
                       return iface.UpdateDirectiveStatus(id, status, msg);
                   });
}

int DirectiveProcessor::ProcessPackageDirective(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content) const
{
    return Guarded("exception when processing package 'directive' packet", cloud, content,
                   [](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       const std::string command =
                           RequiredText(in, "command", "missing 'command' property in package 'directive' packet");
                       const double timestamp = RequiredNumber(
                           in, "timestamp", "missing 'timestamp' property in package 'directive' packet");
                       const std::string payload =
                           OptionalJSON(in, "payload", "invalid 'payload' property in package 'directive' packet");
                       const std::string extra =
                           OptionalJSON(in, "extra", "invalid 'extra' property in package 'directive' packet");
                       int version = 0;
                       if (in.has("version") && !GetValue(in, "version", version))
                           throw Poco::Exception("invalid 'version' property in package 'directive' packet");
                       return iface.UpdateInformation(version, timestamp, command, payload, extra);
                   });
}

int DirectiveProcessor::ProcessPackageUpload(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                             std::ostream* reply) const
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    return Guarded("exception when processing package 'upload' packet", cloud, content,
                   [target](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       const std::string file =
                           RequiredText(in, "file", "missing 'file' property in package 'upload' packet");
                       const std::string commandName = RequiredText(
                           in, "commandname", "missing 'commandname' property in package 'upload' packet");
                       const std::string path =
                           RequiredText(in, "path", "missing 'path' property in package 'upload' packet");
                       const std::string fileName =
                           RequiredText(in, "filename", "missing 'filename' property in package 'upload' packet");
                       const std::string mediaType =
                           RequiredText(in, "mediaType", "missing 'mediaType' property in package 'upload' packet");
                       const std::string hash =
                           RequiredText(in, "hash", "missing 'hash' property in package 'upload' packet");
                       const std::string manifest =
                           RequiredText(in, "manifest", "missing 'manifest' property in package 'upload' packet");
                       const double timestamp = RequiredNumber(
                           in, "timestamp", "missing 'timestamp' property in package 'upload' packet");
                       std::istringstream data(file);
                       return iface.UploadFileUsingPath(data, path, commandName, fileName, mediaType, hash, manifest,
                                                        timestamp, target);
                   });
}

int DirectiveProcessor::ProcessPackageCensor(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                             std::ostream* reply) const
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    return Guarded("exception when processing package 'censor' packet", cloud, content,
                   [target](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       const std::string command =
                           RequiredText(in, "command", "missing 'command' property in package 'censor' packet");
                       const std::string payload =
                           RequiredText(in, "payload", "missing 'payload' property in package 'censor' packet");
                       std::string censored;
                       const bool censoredOk = iface.CensorPayload(command, payload, censored);
                       Poco::JSON::Object answer(in);
                       answer.remove("payload");
                       answer.set("payload", censored);
                       CopyInBlocks(kvt_common::JSONSugar::condense(Poco::Dynamic::Var(answer)), *target);
                       return censoredOk ? 0 : 2;
                   });
}

int DirectiveProcessor::ProcessPackagePost(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr packet) const
{
    return Guarded("exception when processing package 'post' packet", cloud, packet,
                   [](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       std::string contentText;
                       GetValue(in, "content", contentText);
                       if (contentText.empty())
                           throw Poco::Exception("missing 'content' property in package packet");
                       int actions = 0;
                       if (!GetValue(in, "cmdactions", actions))
                           actions = 0;
                       return iface.PostDirective(contentText, actions);
                   });
}

void DirectiveProcessor::WriteContentWith(Poco::JSON::Object& content, const std::string& member,
                                          const Poco::Dynamic::Var& value, std::ostream& reply)
{
    content.remove(member);
    content.set(member, value);
    reply << kvt_common::JSONSugar::condense(Poco::Dynamic::Var(content));
}

int DirectiveProcessor::AnswerIntoContent(const std::string& context, CloudInterfacePtr cloud,
                                          Poco::JSON::Object::Ptr content, std::ostream* reply,
                                          const std::string& member, const Question& ask) const
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    bool answered = false;
    Guarded(context, cloud, content,
            [&](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                const Poco::Dynamic::Var answer = ask(iface);
                answered = true;
                Poco::JSON::Object copy(in);
                WriteContentWith(copy, member, answer, *target);
                return 0;
            });
    // Once the service has answered the packet counts as served.
    return answered ? 0 : 2;
}

int DirectiveProcessor::ProcessConnectionStatus(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                                std::ostream* reply) const
{
    return AnswerIntoContent("exception when processing package 'connectionstatus' packet", cloud, content, reply,
                             "connectionstatus", [](QORQuellisExt::ICloudInterface& iface) {
                                 return Poco::Dynamic::Var(iface.GetConnectionStatus());
                             });
}

int DirectiveProcessor::ProcessMaximumPayloadSize(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                                  std::ostream* reply) const
{
    return AnswerIntoContent("exception when processing package 'maximumpayloadsize' packet", cloud, content, reply,
                             "maximumpayloadsize", [](QORQuellisExt::ICloudInterface& iface) {
                                 return Poco::Dynamic::Var(iface.GetMaximumPayloadSize());
                             });
}

int DirectiveProcessor::ProcessPackageStream(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                             std::ostream* reply) const
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    return Guarded("exception when processing package 'stream' packet", cloud, content,
                   [target](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                       const std::string file =
                           RequiredText(in, "file", "missing 'file' property in package 'stream' packet");
                       const std::string path =
                           RequiredText(in, "path", "missing 'path' property in package 'stream' packet");
                       const std::string mediaType =
                           RequiredText(in, "mediaType", "missing 'mediaType' property in package 'stream' packet");
                       std::istringstream data(file);
                       return iface.StreamUsingPath(data, path, mediaType, target);
                   });
}

// ---------------------------------------------------------------------------
// Request handlers

int DirectiveProcessor::HandleRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud,
                                      const std::string& cachingMode, const std::string& invalidRequest,
                                      const std::string& failure, const RequestCall& call)
{
    try
    {
        if (cloud.isNull())
            throw Poco::Exception("invalid cloud interface");
        eCaching mode = QORQuellisExt::ICloudInterface::eCachingNone;
        QORQuellisExt::ICloudInterface* clone = nullptr;
        if (!cachingMode.empty() && CloudInterface::ConvertCachingMode(cachingMode, mode))
            clone = cloud->CloneInterfaceWithCaching(mode, 0, 0);
        else
            clone = cloud->CloneInterface(0, 0, 0);
        if (clone && clone != cloud.get())
            cloud = CloudInterfacePtr(clone);
        if (request.isNull())
            throw Poco::Exception(invalidRequest);
        return call(*cloud, *request);
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, failure);
    }
    catch (...)
    {
        Exception(failure);
    }
    return 2;
}

int DirectiveProcessor::HandleHTTPUploadRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud,
                                                std::string cachingMode, std::ostream* reply)
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    return HandleRequest(
        request, cloud, cachingMode, "invalid upload request packet", "HTTP upload request failed",
        [target](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
            const std::string command = RequiredText(in, "command", "upload request packet missing command property");
            const std::string payload = RequiredText(in, "payload", "upload request packet missing payload property");
            const std::string fileName =
                RequiredText(in, "filename", "upload request packet missing filename property");
            const std::string mediaType =
                RequiredText(in, "mediatype", "upload request packet missing mediatype property");
            const std::string timestamp =
                OptionalText(in, "timestamp", "upload request packet invalid timestamp property");
            const std::string path = OptionalText(in, "path", "upload request packet invalid path property");
            const std::string hash = OptionalText(in, "hash", "upload request packet invalid hash property");
            const std::string manifest =
                OptionalText(in, "manifest", "upload request packet invalid manifest property");
            std::istringstream data(payload);
            return iface.UploadFileUsingPath(data, path, command, fileName, mediaType, hash, manifest,
                                             TimestampText(timestamp) / 1000000, target);
        });
}

int DirectiveProcessor::HandleHTTPStreamRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud,
                                                std::string cachingMode, std::ostream* reply)
{
    std::ostringstream privateReply;
    std::ostream* target = reply ? reply : &privateReply;
    return HandleRequest(
        request, cloud, cachingMode, "invalid HTTP streaming request packet", "HTTP streaming request failed",
        [target](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
            RequiredText(in, "command", "streaming request packet missing command property");
            const std::string payload =
                RequiredText(in, "payload", "streaming request packet missing payload property");
            const std::string mediaType =
                RequiredText(in, "mediatype", "streaming request packet missing mediatype property");
            const std::string path = OptionalText(in, "path", "streaming request packet invalid path property");
            std::istringstream data(payload);
            return iface.StreamUsingPath(data, path, mediaType, target);
        });
}

int DirectiveProcessor::HandleInformationRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud,
                                                 std::string cachingMode)
{
    return HandleRequest(
        request, cloud, cachingMode, "invalid information request packet", "information request failed",
        [](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
            int version = 0;
            if (in.has("version") && !GetValue(in, "version", version))
                throw Poco::Exception("information request packet invalid 'version' property");
            const std::string command =
                RequiredText(in, "command", "information request packet missing 'command' property");
            const std::string payload =
                RequiredText(in, "payload", "information request packet missing 'payload' property");
            const std::string extra = RequiredText(in, "extra", "information request packet missing 'extra' property");
            const std::string timestamp =
                OptionalText(in, "timestamp", "information request packet invalid 'timestamp' property");
            return iface.UpdateInformation(version, TimestampText(timestamp), command, payload, extra);
        });
}

int DirectiveProcessor::HandleUpdateRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud,
                                            std::string cachingMode)
{
    return HandleRequest(request, cloud, cachingMode, "invalid update request packet", "update request failed",
                         [](QORQuellisExt::ICloudInterface& iface, const Poco::JSON::Object& in) {
                             const std::string id =
                                 RequiredText(in, "ID", "update request packet missing 'ID' property");
                             const std::string status =
                                 RequiredText(in, "status", "update request packet missing 'status' property");
                             const std::string message =
                                 RequiredText(in, "message", "update request packet missing 'message' property");
                             return iface.UpdateDirectiveStatus(id, status, message);
                         });
}
