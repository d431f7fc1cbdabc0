// The gateway while callers hold connections open without finishing a
// request: some send nothing, some send a head a byte at a time, and each
// connects again as soon as the gateway drops it; a few hundred of them, and
// many times more than the gateway has workers. Authorised requests made
// meanwhile are timed; the figures are printed for the record.
#include "DispatchRunSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<std::pair<std::string, std::string>> Headers;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Room for the attack's sockets at both ends in this one process.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192)
    {
        limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Holds the connections open from a thread of its own until stopped.
class Attack
{
public:
    Attack(const Poco::Net::SocketAddress& target, int silent, int slow) : _target(target)
    {
        for (int i = 0; i < silent + slow; ++i)
            _held.push_back(Held{Open(), Clock::now(), i >= silent, 0});
        _thread = std::thread([this] { Run(); });
    }
    ~Attack() { Stop(); }

    void Stop()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        for (const Held& held : _held)
            oldest = std::max(oldest, SecondsSince(held.opened));
    }

    // Connections the gateway dropped, the longest any of them lived, and
    // the age of the oldest one still open at the end.
    int dropped = 0;
    double longest = 0;
    double oldest = 0;
    int failedConnects = 0;

private:
    struct Held
    {
        Poco::Net::StreamSocket socket;
        Clock::time_point opened;
        bool slow;
        std::size_t sent;
    };

    Poco::Net::StreamSocket Open()
    {
        Poco::Net::StreamSocket socket;
        try
        {
            socket.connect(_target, Poco::Timespan(5, 0));
        }
        catch (const Poco::Exception&)
        {
            ++failedConnects;
        }
        return socket;
    }

    // True when the gateway has closed (or reset) the connection.
    static bool Closed(Poco::Net::StreamSocket& socket)
    {
        try
        {
            char buffer[1024];
            while (socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            {
                if (socket.receiveBytes(buffer, sizeof(buffer)) <= 0)
                    return true;
            }
            return false;
        }
        catch (const Poco::Exception&)
        {
            return true;
        }
    }

    void Run()
    {
        const std::string head = "GET /echo/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
        Clock::time_point lastByte = Clock::now();
        while (!_stop)
        {
            const bool byteDue = SecondsSince(lastByte) >= 0.5;
            if (byteDue)
                lastByte = Clock::now();
            for (Held& held : _held)
            {
                if (Closed(held.socket))
                {
                    ++dropped;
                    longest = std::max(longest, SecondsSince(held.opened));
                    held.socket.close();
                    held = Held{Open(), Clock::now(), held.slow, 0};
                    continue;
                }
                if (held.slow && byteDue)
                {
                    const char byte = held.sent < head.size() ? head[held.sent] : 'a';
                    try
                    {
                        held.socket.sendBytes(&byte, 1);
                        ++held.sent;
                    }
                    catch (const Poco::Exception&)
                    {
                        // seen as closed on the next round
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Poco::Net::SocketAddress _target;
    std::vector<Held> _held;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

struct Figures
{
    std::vector<double> seconds;
    int answered = 0;
    std::vector<std::string> failures;

    double Max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
    double Median() const
    {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

class GatewayUnderAttack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RaiseDescriptorLimit();
        const run_test::GatewayAccess access = run.StartGateway(services);
        gateway = access.url;
        credentials = access.credentials;
        ASSERT_NE(0, gateway.getPort());
    }

    // Authorised requests, one every interval, for the given time.
    Figures Time(double forSeconds, std::chrono::milliseconds interval)
    {
        Figures figures;
        const Clock::time_point start = Clock::now();
        while (SecondsSince(start) < forSeconds)
        {
            const Clock::time_point sent = Clock::now();
            try
            {
                const int status = run_test::Exchange(gateway, "GET", "/echo/timed", credentials).status;
                if (status == 200)
                    ++figures.answered;
                else
                    figures.failures.push_back("status " + std::to_string(status));
            }
            catch (const Poco::Exception& e)
            {
                figures.failures.push_back(e.displayText());
            }
            figures.seconds.push_back(SecondsSince(sent));
            std::this_thread::sleep_for(interval);
        }
        return figures;
    }

    kvt_test::LocalCloudProcess cloud;
    run_test::DispatchRun run{cloud.url()};
    std::unique_ptr<PkgAppWebServices> services;
    Poco::URI gateway;
    Headers credentials;
};

TEST_F(GatewayUnderAttack, AuthorisedRequestsAreAnsweredWhileIdleAndSlowCallersHoldConnections)
{
    const struct
    {
        const char* name;
        int silent;
        int slow;
    } attacks[] = {{"200 idle", 200, 0}, {"200 slow", 0, 200}, {"200 idle and 200 slow", 200, 200}};
    for (const auto& a : attacks)
    {
        SCOPED_TRACE(a.name);
        Attack attack(Poco::Net::SocketAddress(gateway.getHost(), gateway.getPort()), a.silent, a.slow);
        // Long enough for every first connection to reach its head limit (5 s) and be replaced.
        const Figures figures = Time(8.0, std::chrono::milliseconds(100));
        attack.Stop();

        std::cout << "[ figures  ] " << a.name << ": " << figures.answered << "/" << figures.seconds.size()
                  << " authorised requests answered, median " << figures.Median() * 1000 << " ms, max "
                  << figures.Max() * 1000 << " ms; " << attack.dropped
                  << " attacking connections dropped, the longest after " << attack.longest << " s, the oldest left "
                  << attack.oldest << " s" << std::endl;
        EXPECT_EQ(static_cast<int>(figures.seconds.size()), figures.answered);
        for (const std::string& failure : figures.failures)
            ADD_FAILURE() << failure;
        EXPECT_LT(figures.Max(), 3.0);
        EXPECT_EQ(0, attack.failedConnects);
        // Every connection is cut at the head limit; the margin is for the
        // accept queue, which the caller's clock includes.
        EXPECT_GE(attack.dropped, a.silent + a.slow);
        EXPECT_LT(attack.longest, 7.5);
        EXPECT_LT(attack.oldest, 7.5);
    }
    EXPECT_EQ(0, run_test::OpenClonesAfterAnswers());
}

// Far more idle connections than the gateway has workers, each opened again
// as soon as the gateway drops it.
TEST_F(GatewayUnderAttack, AuthorisedRequestsAreAnsweredWithinASecondUnderTwoThousandIdleConnections)
{
    Attack attack(Poco::Net::SocketAddress(gateway.getHost(), gateway.getPort()), 2000, 0);
    const Figures figures = Time(8.0, std::chrono::milliseconds(100));
    attack.Stop();
    std::cout << "[ figures  ] 2000 idle: " << figures.answered << "/" << figures.seconds.size()
              << " authorised requests answered, median " << figures.Median() * 1000 << " ms, max "
              << figures.Max() * 1000 << " ms; " << attack.dropped << " attacking connections dropped" << std::endl;
    EXPECT_EQ(static_cast<int>(figures.seconds.size()), figures.answered);
    for (const std::string& failure : figures.failures)
        ADD_FAILURE() << failure;
    EXPECT_LT(figures.Max(), 1.0);
}

}  // namespace
