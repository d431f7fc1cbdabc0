// Turns the JSON packets of a command process into calls on the cloud
// interface and builds the replies that go back to the process.
#ifndef KVT_AGENT_MONITOR_DIRECTIVEPROCESSOR_H
#define KVT_AGENT_MONITOR_DIRECTIVEPROCESSOR_H

#include "agent/monitor/CommandMonitor.h"
#include "agent/monitor/CommandMonitorManager.h"
#include "common/StatusUpdate.h"

#include <Poco/BasicEvent.h>
#include <Poco/JSON/Object.h>

#include <functional>
#include <ostream>
#include <string>

class DirectiveProcessor : public CmdPackages::StatusUpdater
{
public:
    typedef CommandMonitorManager::CloudInterfacePtr CloudInterfacePtr;
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;

    explicit DirectiveProcessor(StatusEventType& statusEvent);
    ~DirectiveProcessor() override;

    // Carries out one packet; the reply (when the packet asks for one) goes
    // to reply. The category of the result tells how the packet ended.
    CmdPackages::StatusUpdate ProcessPackagePacket(CloudInterfacePtr cloud, const CommandMonitor::Msg& message,
                                                   std::ostream* reply) const;
    // A packet without a type: a directive status or information update.
    void ProcessDirectivePacket(CloudInterfacePtr cloud, const CommandMonitor::Msg& message) const;
    // "CachingOp" 0..3 gives a mode; absent or below 0 none; 4 or more throws.
    static bool ReadCachingMode(const Poco::JSON::Object& packet, QORQuellisExt::ICloudInterface::eCaching* mode);

    int ProcessPackageUpdate(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content) const;
    int ProcessPackageDirective(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content) const;
    int ProcessPackageUpload(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content, std::ostream* reply) const;
    int ProcessPackageCensor(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content, std::ostream* reply) const;
    int ProcessPackagePost(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr packet) const;
    int ProcessConnectionStatus(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content, std::ostream* reply) const;
    int ProcessMaximumPayloadSize(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                                  std::ostream* reply) const;
    int ProcessPackageStream(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content, std::ostream* reply) const;

    int HandleHTTPUploadRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud, std::string cachingMode,
                                std::ostream* reply);
    int HandleHTTPStreamRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud, std::string cachingMode,
                                std::ostream* reply);
    int HandleInformationRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud, std::string cachingMode);
    int HandleUpdateRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud, std::string cachingMode);

private:
    typedef std::function<int(QORQuellisExt::ICloudInterface& cloud, const Poco::JSON::Object& content)> PacketCall;
    typedef std::function<int(QORQuellisExt::ICloudInterface& cloud, const Poco::JSON::Object& request)> RequestCall;
    typedef std::function<Poco::Dynamic::Var(QORQuellisExt::ICloudInterface& cloud)> Question;

    // Runs a handler body; a failure is reported under the context and gives 2.
    int Guarded(const std::string& context, CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                const PacketCall& call) const;
    // Asks the service and writes the content with its answer as member into reply.
    int AnswerIntoContent(const std::string& context, CloudInterfacePtr cloud, Poco::JSON::Object::Ptr content,
                          std::ostream* reply, const std::string& member, const Question& ask) const;
    // The common steps of the request handlers.
    int HandleRequest(Poco::JSON::Object::Ptr request, CloudInterfacePtr cloud, const std::string& cachingMode,
                      const std::string& invalidRequest, const std::string& failure, const RequestCall& call);
    // The content object as compact JSON with member set to value, into reply.
    static void WriteContentWith(Poco::JSON::Object& content, const std::string& member,
                                 const Poco::Dynamic::Var& value, std::ostream& reply);
};

#endif
