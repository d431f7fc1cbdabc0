// A dispatch run's web services against the local cloud service: an
// application with the run's settings, a status recorder, the plug-in's
// counters, and HTTP helpers for the local servers it starts.
#pragma once

#include "CloudTestSupport.h"

#include "agent/cloud/PkgAppWebServices.h"
#include "common/HTTPStatusCode.h"
#include "platform/pellant/Pellant.h"
#include "tests/support/LocalCloudProcess.h"
#include "tests/support/StatusRecorder.h"

#include <Poco/Delegate.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <dlfcn.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace run_test {

typedef CmdPackages::StatusUpdate Update;

// The plug-in's own counters; the test keeps it mapped for the whole process.
inline PellantState Pellant()
{
    static void* handle = dlopen(PELLANT_PATH, RTLD_NOW | RTLD_LOCAL);
    PellantState state{0, 0, 0};
    if (handle)
    {
        auto read = reinterpret_cast<void (*)(PellantState*)>(dlsym(handle, "Pellant_State"));
        if (read)
            read(&state);
    }
    return state;
}

inline std::string Entry(const TxtSubstitution& table, const std::string& token)
{
    std::string value;
    return table.ExpandString(token, "def", &value) ? value : std::string();
}

inline bool Exists(const std::string& path)
{
    return !path.empty() && Poco::File(path).exists();
}

// Clones still open once the gateway's workers are done: a worker releases
// its request's clone just after the caller has the answer, so this waits a
// few seconds for the count to settle.
inline long OpenClonesAfterAnswers()
{
    const Poco::Timestamp start;
    long open = CloudInterface::OpenClones();
    while (open != 0 && start.elapsed() < 5 * Poco::Timestamp::resolution())
    {
        Poco::Thread::sleep(20);
        open = CloudInterface::OpenClones();
    }
    return open;
}

// Journal lines of the cloud service's requests (none before the first one).
inline std::vector<Poco::JSON::Object::Ptr> CloudRequests(const kvt_test::LocalCloudProcess& cloud)
{
    if (!Poco::File(cloud.journal()).exists())
        return {};
    return cloud.entries("request");
}

// What came back on a connection of its own for the bytes sent, before the
// server closed it or the wait ran out.
struct Outcome
{
    std::string received;
    bool closed = false;
};

inline Outcome SendRaw(const Poco::URI& server, const std::string& bytes, Poco::Timespan wait)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress(server.getHost(), server.getPort()));
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    Outcome outcome;
    const Poco::Timestamp start;
    char buffer[4096];
    while (!start.isElapsed(wait.totalMicroseconds()))
    {
        if (!socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
            continue;
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof(buffer));
        }
        catch (const Poco::Exception&)
        {
            n = 0;  // a reset ends it as well
        }
        if (n <= 0)
        {
            outcome.closed = true;
            break;
        }
        outcome.received.append(buffer, static_cast<std::size_t>(n));
    }
    return outcome;
}

// How a caller reaches a started run's gateway server: its URL and the
// credentials to present.
struct GatewayAccess
{
    Poco::URI url;
    std::vector<std::pair<std::string, std::string>> credentials;
};

inline GatewayAccess AccessTo(const PkgAppWebServices& services, const std::string& prefix)
{
    const TxtSubstitution& table = services.SeeWebServicesState().table;
    return GatewayAccess{Poco::URI(Entry(table, "{" + prefix + "-url}")),
                         {{"client_id", Entry(table, "{client-id}")}, {"client_secret", Entry(table, "{client-secret}")}}};
}

struct Reply
{
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

// One request; header names as given. Throws when no answer comes.
inline Reply Exchange(const Poco::URI& server, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body = "")
{
    Poco::Net::HTTPClientSession session(server.getHost(), server.getPort());
    session.setTimeout(Poco::Timespan(60, 0));
    // Leaves the request's own Connection field alone.
    session.setKeepAlive(true);
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& header : headers)
        request.add(header.first, header.second);
    if (!body.empty() || method == "POST")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = kvt_common::StatusCode(response);
    reply.reason = response.getReason();
    for (const auto& field : response)
        reply.headers[field.first] = field.second;
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// An application with the settings of a run against the cloud service, and
// the status updates the run raises.
class DispatchRun
{
public:
    explicit DispatchRun(const std::string& cloudURL) : app(new cloud_test::TestApplication)
    {
        app->Set("Server", cloudURL);
        app->Set("HTTPResponsePlugin", PELLANT_PATH);
        app->Set("Passphrase", kPassphrase);
        app->Set("ActivateObject", kActivation);
        statusEvent += Poco::delegate(&status, &kvt_test::StatusRecorder::On);
    }
    ~DispatchRun() { statusEvent -= Poco::delegate(&status, &kvt_test::StatusRecorder::On); }

    // Adds a local web server: each property as "name:value".
    void AddServer(const std::vector<std::string>& properties)
    {
        const std::string group = servers == 0 ? "WebServer" : "WebServer[" + std::to_string(servers) + "]";
        for (std::size_t i = 0; i < properties.size(); ++i)
            app->Set(group + (i == 0 ? ".Prop" : ".Prop[" + std::to_string(i) + "]"), properties[i]);
        ++servers;
    }
    void AddGateway(const std::string& prefix)
    {
        AddServer({"service:gateway", "prefix:" + prefix, "protocol:http", "port:0"});
    }

    std::unique_ptr<PkgAppWebServices> Start()
    {
        TxtSubstitution table(statusEvent);
        return std::make_unique<PkgAppWebServices>(*app, statusEvent, table, nullptr, app->config());
    }

    // Starts the run with one gateway server, "gw"; how to reach it.
    GatewayAccess StartGateway(std::unique_ptr<PkgAppWebServices>& services)
    {
        AddGateway("gw");
        services = Start();
        return AccessTo(*services, "gw");
    }

    // Every message the run raised, in one text.
    std::string AllMessages()
    {
        std::lock_guard<std::mutex> lock(status.mutex);
        std::string all;
        for (const Update& update : status.seen)
            all += update.message + "\n";
        return all;
    }

    bool Has(Update::eStatCat category, const std::string& text)
    {
        for (const Update& update : status.Category(category))
            if (update.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The failed "    (%s)" update that carries an exception's text.
    bool HasDetail(const std::string& text)
    {
        for (const Update& update : status.Category(Update::failed))
            if (update.message.compare(0, 5, "    (") == 0 && update.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    static constexpr const char* kPassphrase = "run-Passphrase-7731";
    static constexpr const char* kActivation = "activation-object-5518";

    Poco::AutoPtr<cloud_test::TestApplication> app;
    Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> statusEvent;
    kvt_test::StatusRecorder status;
    int servers = 0;
};

}  // namespace run_test
