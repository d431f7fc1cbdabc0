// Helpers of the package library and cloud tests: a status log on an
// application event, a temporary directory and a scripted cloud interface
// that records every exchange.
#pragma once

#include "agent/packages/PackageProcessor.h"

#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pkg_test {

using CmdPackages::StatusUpdate;

// Every update that reaches the application event.
class StatusLog
{
public:
    StatusLog() { event += Poco::delegate(this, &StatusLog::On); }
    ~StatusLog() { event -= Poco::delegate(this, &StatusLog::On); }

    void On(const void*, StatusUpdate& update) { updates.push_back(update); }

    int Count(StatusUpdate::eStatCat category, const std::string& message) const
    {
        return static_cast<int>(std::count_if(updates.begin(), updates.end(), [&](const StatusUpdate& u) {
            return u.category == category && u.message == message;
        }));
    }
    bool Has(StatusUpdate::eStatCat category, const std::string& message) const
    {
        return Count(category, message) > 0;
    }
    // Messages of one category, in order.
    std::vector<std::string> Messages(StatusUpdate::eStatCat category) const
    {
        std::vector<std::string> result;
        for (const StatusUpdate& u : updates)
            if (u.category == category)
                result.push_back(u.message);
        return result;
    }
    // The failed update of an exception report for a Poco::Exception with the text.
    static std::string ExceptionText(const std::string& context, const std::string& text)
    {
        return context + "\n\n    EXCEPTION: Exception: " + text + "\n";
    }

    PackageProcessor::StatusEventType event;
    std::vector<StatusUpdate> updates;
};

// A directory removed with everything in it when the object goes.
class TempDir
{
public:
    TempDir(): path_(Poco::Path(Poco::TemporaryFile::tempName()).makeDirectory())
    {
        Poco::File(path_).createDirectories();
    }
    ~TempDir()
    {
        try
        {
            Poco::File(path_).remove(true);
        }
        catch (...)
        {
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Directory form, ending with "/".
    std::string path() const { return path_.toString(); }
    std::string file(const std::string& relative) const { return path() + relative; }
    std::string write(const std::string& relative, const std::string& bytes) const
    {
        Poco::Path target(file(relative));
        Poco::File(target.parent()).createDirectories();
        Poco::FileOutputStream out(target.toString(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return target.toString();
    }
    bool exists(const std::string& relative) const { return Poco::File(file(relative)).exists(); }

private:
    Poco::Path path_;
};

inline std::string ReadFile(const std::string& path)
{
    Poco::FileInputStream in(path, std::ios::binary);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

// One exchange as the cloud interface received it.
struct Exchange
{
    std::string method;
    std::string target;
    std::string head;
    std::string body;
    std::string contentLength;
};

// Answers SendHTTPRequest from a table of routes ("GET /path"); unknown
// routes get a 404 page. Release does nothing: the test owns the object.
class ScriptedCloud : public QORQuellisExt::ICloudInterface
{
public:
    struct Reply
    {
        int result = 0;
        int status = 200;
        std::string body;
    };

    void Route(const std::string& method, const std::string& target, const std::string& body, int status = 200,
               int result = 0)
    {
        Reply reply;
        reply.result = result;
        reply.status = status;
        reply.body = body;
        routes[method + " " + target] = reply;
    }

    // The shared holder the package processor takes.
    PackageProcessor::CloudInterfacePtr Share() { return PackageProcessor::CloudInterfacePtr(this); }

    int Release() override { return 0; }
    ICloudInterface* CloneInterfaceWithCaching(eCaching, int, int) override { return nullptr; }
    ICloudInterface* CloneInterface(int, int, int) override { return nullptr; }
    int GetDeviceID(std::string&) override { return 0; }
    int ReservedOperation1() override { return 0; }
    int GetConnectionStatus() override { return 0; }
    std::uint64_t GetMaximumPayloadSize() override { return 0; }
    int ReservedOperation2() override { return 0; }
    int PostDirective(const std::string&, int) override { return 0; }
    int UpdateInformation(int, double, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int UpdateDirectiveStatus(const std::string&, const std::string&, const std::string&) override { return 0; }
    int UploadFileUsingPath(std::istream&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&, double,
                            std::ostream*) override
    {
        return 0;
    }
    int StreamUsingPath(std::istream&, const std::string&, const std::string&, std::ostream*) override { return 0; }
    int ReservedOperation3() override { return 0; }
    bool CensorPayload(const std::string&, const std::string&, std::string&) override { return false; }

    int SendHTTPRequest(std::istream& requestHead, std::istream& requestBody, std::ostream& responseHead,
                        std::ostream& responseBody) override
    {
        Exchange exchange;
        Poco::StreamCopier::copyToString(requestHead, exchange.head);
        Poco::StreamCopier::copyToString(requestBody, exchange.body);
        std::istringstream head(exchange.head);
        Poco::Net::HTTPRequest request;
        request.read(head);
        exchange.method = request.getMethod();
        exchange.target = request.getURI();
        exchange.contentLength = request.get("Content-Length", "");
        log.push_back(exchange);

        Reply reply;
        reply.status = 404;
        reply.body = "<html>not found</html>";
        auto it = routes.find(exchange.method + " " + exchange.target);
        if (it != routes.end())
            reply = it->second;
        if (reply.result != 0)
            return reply.result;
        responseHead << "HTTP/1.1 " << reply.status << " Scripted\r\nContent-Length: " << reply.body.size()
                     << "\r\n\r\n";
        responseBody << reply.body;
        return 0;
    }

    std::map<std::string, Reply> routes;
    std::vector<Exchange> log;
};

// A fresh, empty library root object for each test.
inline void ResetLibrary()
{
    PackageProcessor::s_PkgLibrary.LookupValue("root", PackageProcessor::LIBDATA())->library =
        new Poco::JSON::Object();
}

inline Poco::JSON::Object::Ptr LibraryRoot()
{
    return PackageProcessor::s_PkgLibrary.LookupValue("root", PackageProcessor::LIBDATA())->library;
}

} // namespace pkg_test
