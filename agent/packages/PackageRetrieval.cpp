#include "agent/packages/PackageProcessor.h"

#include "agent/packages/CloudExchange.h"
#include "agent/webservices/ReportFailures.h"
#include "common/HTTPStatusCode.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timestamp.h>

#include <sstream>

namespace CmdPackages {
namespace CloudExchange {

void Send(QORQuellisExt::ICloudInterface& cloud, const std::string& method, const std::string& target,
          const std::string* body, std::ostream& responseHead, std::ostream& responseBody, const char* failure)
{
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    std::stringstream head;
    std::stringstream requestBody;
    if (body)
    {
        request.setContentLength(static_cast<std::streamsize>(body->size()));
        requestBody << *body;
    }
    request.write(head);
    if (cloud.SendHTTPRequest(head, requestBody, responseHead, responseBody) != 0)
        throw Poco::Exception(failure);
}

Poco::JSON::Object::Ptr ParseReply(const std::string& body, const char* failure)
{
    Poco::JSON::Object::Ptr reply;
    if (!kvt_common::JSONSugar::ParseJSON(Poco::Dynamic::Var(body), reply))
        throw Poco::Exception(failure);
    return reply;
}

bool IsSuccessStatus(const std::string& responseHead)
{
    try
    {
        std::istringstream in(responseHead);
        Poco::Net::HTTPResponse response;
        response.read(in);
        const int status = kvt_common::StatusCode(response);
        return status >= 200 && status < 300;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace CloudExchange
} // namespace CmdPackages

namespace {

using CmdPackages::CloudExchange::ParseReply;
using CmdPackages::CloudExchange::Send;

const char* const kLibraryPath = "/api/agents/packages/library/";
const char* const kNoInformation = "unable to get package information";

// The package's own entry: "package_<name>" alone or followed by the
// separator of the file-name scheme, never a longer package name.
bool IsOwnPackageFile(const std::string& fname, const std::string& prefix)
{
    if (fname.compare(0, prefix.size(), prefix) != 0)
        return false;
    return fname.size() == prefix.size() || fname[prefix.size()] == '_' || fname[prefix.size()] == '.';
}

} // namespace

bool PackageProcessor::RetrievePackageInfo(CloudInterfacePtr cloud, const std::string& name,
                                           const std::string& version, Poco::JSON::Object::Ptr* info)
{
    return ReportFailures(*this, "exception retrieving package info", [&]() {
        if (!IsSafePackageName(name) || !IsSafePackageVersion(version))
            throw Poco::InvalidArgumentException("refused package name or version");
        const std::string target = kLibraryPath + Poco::format("pkginfo_%s_%s", name, version);
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");
        Processing("requesting package info: %s", target);
        std::stringstream head, body;
        Send(*cloud, Poco::Net::HTTPRequest::HTTP_GET, target, nullptr, head, body,
             "failed API request to download package directive");

        Poco::JSON::Array::Ptr files = ParseReply(body.str(), kNoInformation)->getArray("files");
        const std::string prefix = "package_" + name;
        Poco::JSON::Object::Ptr chosen;
        for (std::size_t i = 0; !files.isNull() && i < files->size() && chosen.isNull(); ++i)
        {
            Poco::JSON::Object::Ptr entry = files->getObject(static_cast<unsigned>(i));
            std::string fname;
            if (kvt_common::JSONSugar::GetValue(entry, "fname", fname) && IsOwnPackageFile(fname, prefix))
                chosen = entry;
        }
        if (chosen.isNull())
            throw Poco::Exception(kNoInformation);
        Information("package information has been retrieved");
        if (info)
            *info = chosen;
        return true;
    });
}

bool PackageProcessor::RetrievePackageDirective(CloudInterfacePtr cloud, const std::string& name,
                                                const std::string& version, Poco::JSON::Object::Ptr* package)
{
    const char* const context = "exception retrieving package directive";
    if (!IsSafePackageName(name) || !IsSafePackageVersion(version))
    {
        Exception(context);
        return false;
    }
    return ReportFailures(*this, context, [&]() {
        const std::string target = kLibraryPath + Poco::format("directive_%s_%s", name, version);
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");

        Poco::JSON::Object::Ptr info;
        std::string hash;
        if (RetrievePackageInfo(cloud, name, version, &info))
            kvt_common::JSONSugar::GetValue(info, "fhash", hash);
        if (version == "latest" && hash.empty())
            throw Poco::Exception("unable to get package info for latest version");

        Processing("requesting package directive: %s", target);
        std::stringstream head, body;
        Send(*cloud, Poco::Net::HTTPRequest::HTTP_GET, target, nullptr, head, body,
             "failed API request to download package directive");
        Poco::JSON::Object::Ptr directive = ParseReply(body.str(), "invalid downloaded package directive");
        Poco::JSON::Object::Ptr downloaded;
        if (!kvt_common::JSONSugar::GetIfObject(directive, "package", &downloaded))
            throw Poco::Exception("downloaded package directive missing package section");

        downloaded->set("pkghash", hash);
        if (package)
            *package = downloaded;
        Information("package directive has been retrieved");
        UpdateLibrary(name, version, false, downloaded);
        return true;
    });
}

bool PackageProcessor::CloudRequest(CloudInterfacePtr cloud, const std::string& command, const std::string& path,
                                    const std::string& body, std::ostream& response) const
{
    return ReportFailures(*this, "exception verify key", [&]() {
        std::istringstream data(body);
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");
        const double now = static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6;
        if (cloud->UploadFileUsingPath(data, path, command, command, "application/json", "", "", now, &response) != 0)
            throw Poco::Exception("failed QOR Olvo request to verify key");
        return true;
    });
}
