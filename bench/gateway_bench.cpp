// Requests per second from 32 clients at once, sent to the local cloud
// service directly, through a dispatch run's gateway, and through a bare
// relay (the least any relay costs: see BareRelay.h), in the same run.
// Every client keeps its connection alive in every mode; the modes take turns
// round by round; every answer must be the echo of its own request's body.
// Besides the rates it reports the CPU time per request of both processes
// (this one, with the clients and the gateway, and the cloud service).
// With a delay, the service answers each request that many ms late, as a
// distant one would; without, the machine's CPU is what limits both modes.
// Usage: gateway_bench [requests per mode and round (default 6400)] [rounds (default 5)]
//                      [service delay in ms (default 0)]
#include "agent/cloud/PkgAppWebServices.h"
#include "bench/BareRelay.h"
#include "bench/BenchFigures.h"
#include "tests/agent/cloud/CloudTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Format.h>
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kClients = 32;
// No round may take longer than this.
const double kRoundSeconds = 60;

struct Result
{
    long done = 0;
    long failed = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double PerSecond() const { return seconds > 0 ? done / seconds : 0; }
    double CPUMicroseconds() const { return done > 0 ? cpuSeconds * 1e6 / done : 0; }
};

typedef std::vector<std::pair<std::string, std::string>> Fields;

// Requests from every client, each on its one kept-alive connection, until
// the count is used up; each body names its client and its number.
Result Drive(const Poco::URI& server, const Fields& credentials, Poco::Int64 requests, pid_t cloud,
             const std::string& target)
{
    const double cpuStart = bench::ProcessCPUSeconds() + bench::ProcessCPUSeconds(cloud);
    std::atomic<Poco::Int64> issued{0};
    std::atomic<long> done{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(kRoundSeconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
    {
        clients.emplace_back([&, c] {
            Poco::Net::HTTPClientSession session(server.getHost(), server.getPort());
            session.setTimeout(Poco::Timespan(30, 0));
            session.setKeepAlive(true);
            const std::string padding(224, 'b');
            Poco::Int64 n = 0;
            while ((n = issued++) < requests && std::chrono::steady_clock::now() < deadline)
            {
                const std::string body = Poco::format("client %02d request %08Ld ", c, n) + padding;
                try
                {
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target,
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
    result.cpuSeconds = bench::ProcessCPUSeconds() + bench::ProcessCPUSeconds(cloud) - cpuStart;
    return result;
}

void Print(int round, const char* mode, const Result& result)
{
    std::printf("round %2d %-8s %7ld requests %5ld failed %7.2f s %9.1f requests/s %7.1f us cpu per request\n",
                round, mode, result.done, result.failed, result.seconds, result.PerSecond(),
                result.CPUMicroseconds());
}

}  // namespace

int main(int argc, char** argv)
{
    Poco::Int64 requests = 6400;
    int rounds = 5;
    int delay = 0;
    if ((argc > 1 && !Poco::NumberParser::tryParse64(argv[1], requests)) ||
        (argc > 2 && !Poco::NumberParser::tryParse(argv[2], rounds)) ||
        (argc > 3 && !Poco::NumberParser::tryParse(argv[3], delay)) || requests <= 0 || rounds <= 0 || delay < 0 ||
        delay > 10000)
    {
        std::cerr << "usage: gateway_bench [requests per mode and round] [rounds] [service delay in ms]\n";
        return 2;
    }
    const std::string target = delay > 0 ? Poco::format("/echo/bench?n=1&delay=%d", delay) : "/echo/bench?n=1";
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
            const Fields credentials{{"client_id", clientID}, {"client_secret", clientSecret}};
            std::printf("%d clients, %lld requests per mode and round, %d rounds, service delay %d ms\n", kClients,
                        static_cast<long long>(requests), rounds, delay);
            std::vector<double> direct, relayed, bare, ratios, cpuRatios, bareRatios;
            const pid_t cloudPid = static_cast<pid_t>(cloudProcess.id());
            const int cloudPort = Poco::URI(url).getPort();
            long afterFirst = 0;
            enum Mode { kDirect, kGateway, kBare, kModes };
            for (int round = 1; round <= rounds; ++round)
            {
                Result results[kModes];
                // The order turns round by round, so no mode always runs first.
                for (int turn = 0; turn < kModes; ++turn)
                {
                    const int mode = (round + turn) % kModes;
                    if (mode == kDirect)
                        results[mode] = Drive(Poco::URI(url), {}, requests, cloudPid, target);
                    else if (mode == kGateway)
                        results[mode] = Drive(Poco::URI(gateway), credentials, requests, cloudPid, target);
                    else
                    {
                        const bench::BareRelay relay(cloudPort, clientID, clientSecret);
                        results[mode] = Drive(Poco::URI(Poco::format("http://127.0.0.1:%d", relay.Port())),
                                              credentials, requests, cloudPid, target);
                    }
                }
                const Result& d = results[kDirect];
                const Result& g = results[kGateway];
                const Result& b = results[kBare];
                Print(round, "direct", d);
                Print(round, "gateway", g);
                Print(round, "bare", b);
                for (const Result& each : results)
                {
                    if (each.failed || each.done != requests)
                        status = 1;
                }
                direct.push_back(d.PerSecond());
                relayed.push_back(g.PerSecond());
                bare.push_back(b.PerSecond());
                ratios.push_back(d.PerSecond() > 0 ? g.PerSecond() / d.PerSecond() : 0);
                bareRatios.push_back(d.PerSecond() > 0 ? b.PerSecond() / d.PerSecond() : 0);
                cpuRatios.push_back(d.CPUMicroseconds() > 0 ? g.CPUMicroseconds() / d.CPUMicroseconds() : 0);
                if (round == 1)
                    afterFirst = bench::ResidentKiB();
            }
            std::printf("direct  %9.1f requests/s (median)\n", bench::Median(direct));
            std::printf("gateway %9.1f requests/s (median)\n", bench::Median(relayed));
            std::printf("bare    %9.1f requests/s (median)\n", bench::Median(bare));
            std::printf("gateway/direct %.3f (median of the rounds' ratios)\n", bench::Median(ratios));
            std::printf("cpu per request gateway/direct %.3f (median of the rounds' ratios)\n", bench::Median(cpuRatios));
            std::printf("bare relay/direct %.3f (median of the rounds' ratios): the most any relay reaches here\n",
                        bench::Median(bareRatios));
            std::printf("resident set: %ld KiB after round 1, %ld KiB after %lld gateway requests\n", afterFirst,
                        bench::ResidentKiB(), static_cast<long long>(requests) * rounds);
        }
    }
    cloudIn.close(Poco::Pipe::CLOSE_WRITE);
    cloudProcess.wait();
    return status;
}
