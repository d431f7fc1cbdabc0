#include "agent/packages/PackageProcessor.h"

#include "agent/packages/CloudExchange.h"
#include "agent/webservices/ReportFailures.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>

#include <sstream>

namespace {

using CmdPackages::CloudExchange::ParseReply;
using CmdPackages::CloudExchange::Send;

const char* const kAlternateKey = "alternatekey";
const char* const kCacheFailure = "Unable to update package accounting cache";
const char* const kRefused = "the key failed verification check";

// A trusted answer needs both a 2xx status and "response": "success".
bool IsConfirmed(const std::string& responseHead, const Poco::JSON::Object::Ptr& answer)
{
    std::string response;
    return CmdPackages::CloudExchange::IsSuccessStatus(responseHead) &&
           kvt_common::JSONSugar::GetValue(answer, "response", response) && response == "success";
}

} // namespace

bool PackageProcessor::RetrievePublicKey(CloudInterfacePtr cloud, Poco::JSON::Object::Ptr, const std::string& callerKey,
                                         const std::string& packageKey, std::ostream* output)
{
    return ReportFailures(*this, "exception when verifing signature key", [&]() {
        std::string chosen;
        if (!packageKey.empty() && VerifyPublicKey(packageKey, cloud))
            chosen = packageKey;
        else if (!callerKey.empty() && VerifyPublicKey(callerKey, cloud))
            chosen = callerKey;
        else
        {
            std::string cloudKey;
            if (RequestPublicKey(cloud, &cloudKey) && !cloudKey.empty())
                chosen = cloudKey;
        }
        if (chosen.empty())
            throw Poco::Exception("unable to secure a valid public key");
        if (output)
            *output << chosen;
        return true;
    });
}

bool PackageProcessor::VerifyPublicKey(const std::string& key, CloudInterfacePtr cloud) const
{
    Processing("verifying public key");
    // The record stays locked for the whole exchange and is released before a failure is reported.
    const bool verified = ReportFailures(*this, "exception verify key", [&]() {
        if (key.empty())
            throw Poco::Exception(kCacheFailure);
        ExclusivePtr<SIGDATA, Poco::Mutex> record = s_VerifiedKeys.LookupValue(key, SIGDATA());
        if (!record)
            throw Poco::Exception(kCacheFailure);
        if (record->verified)
            return true;
        if (record->verifiedAt.epochMicroseconds() > 0)
            throw Poco::Exception("the key already failed verification check");
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");

        Processing("requesting public key verification");
        Poco::JSON::Object::Ptr request(new Poco::JSON::Object());
        request->set("signaturekey", key);
        const std::string body = kvt_common::JSONSugar::condense(request);
        std::stringstream head, reply;
        Send(*cloud, Poco::Net::HTTPRequest::HTTP_POST, "/api/agents/packages/key/verify", &body, head, reply,
             "failed API request to verify key");
        if (!IsConfirmed(head.str(), ParseReply(reply.str(), "invalid 'verifykey' response format")))
            throw Poco::Exception(kRefused);

        record->verified = true;
        record->verifiedAt = Poco::Timestamp();
        record->key = key;
        Information("public key has been verified to be legitimate");
        return true;
    });
    if (!verified)
        Failed("unable to verify public key");
    return verified;
}

bool PackageProcessor::RequestPublicKey(CloudInterfacePtr cloud, std::string* key) const
{
    Processing("requesting public key");
    const bool received = ReportFailures(*this, "exception retrieve key", [&]() {
        SIGDATA fresh;
        fresh.verifiedAt = Poco::Timestamp();
        ExclusivePtr<SIGDATA, Poco::Mutex> record = s_VerifiedKeys.LookupValue(kAlternateKey, fresh);
        if (!record)
            throw Poco::Exception(kCacheFailure);
        if (record->verified)
        {
            if (key)
                *key = record->key;
            return true;
        }
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");

        Processing("requesting public key");
        std::stringstream head, reply;
        Send(*cloud, Poco::Net::HTTPRequest::HTTP_GET, "/api/agents/packages/key", nullptr, head, reply,
             "failed API request to download signature key");
        const Poco::JSON::Object::Ptr answer = ParseReply(reply.str(), "invalid 'requestkey' response format");
        if (!IsConfirmed(head.str(), answer))
            throw Poco::Exception(kRefused);
        std::string cloudKey;
        if (!kvt_common::JSONSugar::GetValue(answer, "signaturekey", cloudKey) || cloudKey.empty())
            throw Poco::Exception("missing key in response");

        record->verified = true;
        record->verifiedAt = Poco::Timestamp();
        record->key = cloudKey;
        Information("public key has been retrieved");
        if (key)
            *key = cloudKey;
        return true;
    });
    if (!received)
        Failed("unable to retrieve public key");
    return received;
}

bool PackageProcessor::VerifyCustomKey(const std::string& key, CloudInterfacePtr cloud) const
{
    return VerifyPublicKey(key, cloud);
}
