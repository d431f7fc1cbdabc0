// Loader of the HTTP response plug-in: a shared library, loaded privately at
// run time, that exports Initialize_ICloudInterface, Terminate_ICloudInterface
// and Create_IHTTPInterface. The cloud-interface library the agent links
// exports entry points of the same names; the plug-in's are looked up only
// through its own handle and must lie in the plug-in itself.
#pragma once

#include "platform/quellisext/QuellisExt.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/SharedLibrary.h>
#include <Poco/SharedPtr.h>

#include <ostream>
#include <string>

namespace AgentReportingInterfaces {

class HTTPResponsePlugin
{
public:
    typedef bool (*InitializeEntry)(const char* configJSON, std::string& text);
    typedef void (*TerminateEntry)();
    typedef QORQuellisExt::ICloudInterface* (*CreateEntry)(
        QORQuellisExt::INotificationCenter* centre, Poco::Net::HTTPServerRequest& request,
        Poco::Net::HTTPServerResponse& response, std::ostream& out, int reserved);

    // One loaded and initialised plug-in.
    struct HTTPRESPONSEPLUGINDATA
    {
        Poco::SharedPtr<Poco::SharedLibrary> library;  // null until initialised
        CreateEntry create = nullptr;
        TerminateEntry terminate = nullptr;
    };

    // Runs the plug-in's terminate entry once, with the last copy of a handle.
    class HTTPReleaseResponsePlugin
    {
    public:
        static void release(HTTPRESPONSEPLUGINDATA* data) noexcept;
    };

    // Frees a per-request interface with its own Release.
    class ReleaseCloudInterface
    {
    public:
        static void release(QORQuellisExt::ICloudInterface* object) noexcept;
    };

    typedef Poco::SharedPtr<HTTPRESPONSEPLUGINDATA, Poco::ReferenceCounter, HTTPReleaseResponsePlugin>
        PluginHandle;
    typedef Poco::SharedPtr<QORQuellisExt::ICloudInterface, Poco::ReferenceCounter,
                            ReleaseCloudInterface>
        CloudInterfacePtr;

    // Null on any failure (logged as a warning) and for an empty path.
    static PluginHandle LoadHTTPResponsePlugin(const std::string& path,
                                               const std::string& configJSON);

    // Null when the handle or its create entry is null, or the plug-in made none.
    static CloudInterfacePtr CreateHTTPResponseInterface(const PluginHandle& plugin,
                                                         QORQuellisExt::INotificationCenter* centre,
                                                         Poco::Net::HTTPServerRequest& request,
                                                         Poco::Net::HTTPServerResponse& response,
                                                         std::ostream& out);
};

}  // namespace AgentReportingInterfaces
