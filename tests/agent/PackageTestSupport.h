// Helpers of the package library and cloud tests: a status log on an
// application event and a scripted cloud interface that records every
// exchange.
#pragma once

#include "agent/packages/PackageProcessor.h"
#include "tests/support/NullCloud.h"
#include "tests/support/StatusLog.h"
#include "tests/support/TestFiles.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pkg_test {

using CmdPackages::StatusUpdate;

// Every update that reaches the application event.
class StatusLog : public kvt_test::StatusLog
{
public:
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
    // The failed update of an exception report for a Poco::Exception with the text.
    static std::string ExceptionText(const std::string& context, const std::string& text)
    {
        return context + "\n\n    EXCEPTION: Exception: " + text + "\n";
    }
};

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
class ScriptedCloud : public kvt_test::NullCloud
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
        const std::function<void()> hook = std::move(halfway);
        halfway = nullptr;
        const std::size_t half = hook ? reply.body.size() / 2 : reply.body.size();
        responseBody << reply.body.substr(0, half);
        if (hook)
            hook();
        responseBody << reply.body.substr(half);
        return 0;
    }

    std::map<std::string, Reply> routes;
    // Runs once, halfway through the next reply body (an attack in mid-download).
    std::function<void()> halfway;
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
