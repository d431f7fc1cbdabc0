// Requests per second from 32 clients at once, sent to the local cloud
// service directly and through a dispatch run's gateway, in the same run.
// Usage: gateway_bench [requests per mode (default 3200)] [seconds per mode (default 20)]
#include "agent/cloud/PkgAppWebServices.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kClients = 32;

struct Result
{
    long done = 0;
    long failed = 0;
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? done / seconds : 0; }
};

// The same echo request from every client until the count or the time is used up.
Result Drive(const Poco::URI& server, const std::vector<std::pair<std::string, std::string>>& credentials,
             Poco::Int64 requests, double seconds)
{
    const std::string body(256, 'b');
    std::atomic<Poco::Int64> issued{0};
    std::atomic<long> done{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
    {
        clients.emplace_back([&] {
            Poco::Net::HTTPClientSession session(server.getHost(), server.getPort());
            session.setTimeout(Poco::Timespan(30, 0));
            while (issued++ < requests && std::chrono::steady_clock::now() < deadline)
            {
                try
                {
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/echo/bench?n=1",
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    for (const auto& field : credentials)
                        request.set(field.first, field.second);
                    request.setContentLength(static_cast<std::streamsize>(body.size()));
                    session.sendRequest(request) << body;
                    Poco::Net::HTTPResponse response;
                    std::string answer;
                    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
                    if (response.getStatus() == 200 && answer == body)
                        ++done;
                    else
                        ++failed;
                }
                catch (const Poco::Exception&)
                {
                    ++failed;
                    session.reset();
                }
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    Result result;
    result.done = done;
    result.failed = failed;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

void Print(const char* mode, const Result& result)
{
    std::printf("%-8s %7ld requests %5ld failed %8.2f s %10.1f requests/s\n", mode, result.done,
                result.failed, result.seconds, result.PerSecond());
}

}  // namespace

int main(int argc, char** argv)
{
    Poco::Int64 requests = 3200;
    double seconds = 20;
    if ((argc > 1 && !Poco::NumberParser::tryParse64(argv[1], requests)) ||
        (argc > 2 && !Poco::NumberParser::tryParseFloat(argv[2], seconds)) || requests <= 0 || seconds <= 0)
    {
        std::cerr << "usage: gateway_bench [requests per mode] [seconds per mode]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The cloud service ends when its standard input closes.
    Poco::Pipe cloudIn, cloudOut;
    Poco::ProcessHandle cloudProcess =
        Poco::Process::launch(LOCALCLOUD_BIN, {"--stop-on-eof"}, &cloudIn, &cloudOut, nullptr);
    std::string url;
    {
        Poco::PipeInputStream out(cloudOut);
        std::getline(out, url);
    }
    int status = 0;
    if (url.compare(0, 7, "http://") != 0)
    {
        std::cerr << "localcloud did not start\n";
        status = 1;
    }
    else
    {
        Poco::AutoPtr<cloud_test::TestApplication> app(new cloud_test::TestApplication);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
        app->Set("Server", url);
        app->Set("HTTPResponsePlugin", PELLANT_PATH);
        app->Set("Passphrase", "bench-passphrase");
        app->Set("ActivateObject", "bench-activation");
        app->Set("WebServer.Prop", "service:gateway");
        app->Set("WebServer.Prop[1]", "prefix:gw");
        app->Set("WebServer.Prop[2]", "protocol:http");
        app->Set("WebServer.Prop[3]", "port:0");
        PkgAppWebServices::StatusEventType statusEvent;
        TxtSubstitution table(statusEvent);
        PkgAppWebServices services(*app, statusEvent, table, nullptr, app->config());

        const TxtSubstitution& runTable = services.SeeWebServicesState().table;
        std::string gateway, clientID, clientSecret;
        runTable.ExpandString("{gw-url}", "def", &gateway);
        runTable.ExpandString("{client-id}", "def", &clientID);
        runTable.ExpandString("{client-secret}", "def", &clientSecret);
        if (!services.SeeCloudInterface() || services.SeeGatewayServices().empty())
        {
            std::cerr << "the gateway did not start\n";
            status = 1;
        }
        else
        {
            std::printf("%d clients, at most %lld requests and %.0f s per mode\n", kClients,
                        static_cast<long long>(requests), seconds);
            const Result direct = Drive(Poco::URI(url), {}, requests, seconds);
            Print("direct", direct);
            const Result relayed = Drive(Poco::URI(gateway),
                                         {{"client_id", clientID}, {"client_secret", clientSecret}},
                                         requests, seconds);
            Print("gateway", relayed);
            if (direct.PerSecond() > 0)
                std::printf("gateway/direct %.3f\n", relayed.PerSecond() / direct.PerSecond());
            if (direct.failed || relayed.failed)
                status = 1;
        }
    }
    cloudIn.close(Poco::Pipe::CLOSE_WRITE);
    cloudProcess.wait();
    return status;
}
