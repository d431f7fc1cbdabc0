// The package processor object: status forwarding, its own cloud interface
// clone and the process-wide tables.
#include "agent/packages/PackageProcessor.h"
#include "tests/support/NullCloud.h"

#include <Poco/Delegate.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;
typedef PackageProcessor::StatusEventType StatusEventType;

struct Listener
{
    std::vector<const void*> senders;
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;
    void On(const void* sender, StatusUpdate& update)
    {
        senders.push_back(sender);
        messages.push_back(update.message);
        threads.push_back(std::this_thread::get_id());
    }
};

// Counts its clones and releases; hands out the given clone.
class FakeCloud : public kvt_test::NullCloud
{
public:
    FakeCloud(int* releases, ICloudInterface* cloneResult): m_releases(releases), m_clone(cloneResult) {}

    int Release() override
    {
        ++*m_releases;
        return 0;
    }
    ICloudInterface* CloneInterface(int a, int b, int c) override
    {
        ++clones;
        zeroArgs = a == 0 && b == 0 && c == 0;
        return m_clone;
    }
    bool CensorPayload(const std::string&, const std::string&, std::string&) override { return true; }

    int clones = 0;
    bool zeroArgs = false;

private:
    int* m_releases;
    ICloudInterface* m_clone;
};

TEST(PackageProcessorStatus, OwnEventReachesTheApplicationOnceWithANullSender)
{
    StatusEventType appEvent;
    Listener listener;
    appEvent += Poco::delegate(&listener, &Listener::On);
    {
        PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), appEvent);
        EXPECT_NE(&processor.StatusEvent(), &appEvent);
        processor.Processing("step %s", std::string("one"));
        StatusUpdate update(StatusUpdate::failed, "direct");
        int sender = 0;
        processor.StatusEvent().notify(&sender, update);
    }
    appEvent -= Poco::delegate(&listener, &Listener::On);

    ASSERT_EQ(listener.messages, (std::vector<std::string>{"step one", "direct"}));
    for (std::size_t i = 0; i < listener.senders.size(); ++i)
    {
        EXPECT_EQ(listener.senders[i], nullptr);
        EXPECT_EQ(listener.threads[i], std::this_thread::get_id());
    }
}

TEST(PackageProcessorStatus, ReportersOnTheOwnEventAreForwarded)
{
    StatusEventType appEvent;
    Listener listener;
    appEvent += Poco::delegate(&listener, &Listener::On);
    {
        PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), appEvent);
        CmdPackages::StatusUpdater reporter(processor.StatusEvent());
        reporter.Warning("from a tool");
    }
    appEvent -= Poco::delegate(&listener, &Listener::On);
    EXPECT_EQ(listener.messages, std::vector<std::string>{"from a tool"});
}

TEST(PackageProcessorStatus, DestroyedProcessorLeavesTheApplicationEventUntouched)
{
    StatusEventType appEvent;
    Listener listener;
    appEvent += Poco::delegate(&listener, &Listener::On);
    {
        PackageProcessor first(PackageProcessor::CloudInterfacePtr(), appEvent);
    }
    PackageProcessor second(PackageProcessor::CloudInterfacePtr(), appEvent);
    second.Information("after");
    StatusUpdate update(StatusUpdate::information, "direct");
    appEvent.notify(nullptr, update);
    appEvent -= Poco::delegate(&listener, &Listener::On);
    EXPECT_EQ(listener.messages, (std::vector<std::string>{"after", "direct"}));
}

TEST(PackageProcessorStatus, DefaultProcessorReportsToNobody)
{
    StatusEventType appEvent;
    Listener listener;
    appEvent += Poco::delegate(&listener, &Listener::On);
    PackageProcessor processor;
    processor.Failed("lost");
    appEvent -= Poco::delegate(&listener, &Listener::On);
    EXPECT_TRUE(listener.messages.empty());
}

TEST(PackageProcessorTable, StartsWithTheBuiltInEntriesOnly)
{
    StatusEventType appEvent;
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), appEvent);
    std::string out;
    processor.txt.ExpandString("{inspath}", "def", &out);
    EXPECT_EQ(out, "{inspath}");
}

TEST(PackageProcessorCloud, KeepsItsOwnCloneAndReleasesIt)
{
    StatusEventType appEvent;
    int originalReleases = 0;
    int cloneReleases = 0;
    FakeCloud clone(&cloneReleases, nullptr);
    FakeCloud original(&originalReleases, &clone);
    {
        PackageProcessor::CloudInterfacePtr shared(&original);
        {
            PackageProcessor processor(shared, appEvent);
            EXPECT_EQ(original.clones, 1);
            EXPECT_TRUE(original.zeroArgs);
            EXPECT_EQ(cloneReleases, 0);
        }
        EXPECT_EQ(cloneReleases, 1);
        EXPECT_EQ(originalReleases, 0);
    }
    EXPECT_EQ(originalReleases, 1);
    EXPECT_EQ(cloneReleases, 1);
}

TEST(PackageProcessorCloud, NullCloneAndEmptyInterfaceAreTolerated)
{
    StatusEventType appEvent;
    int releases = 0;
    FakeCloud refusing(&releases, nullptr);
    {
        PackageProcessor::CloudInterfacePtr shared(&refusing);
        PackageProcessor withRefusal(shared, appEvent);
        PackageProcessor withNone(PackageProcessor::CloudInterfacePtr(), appEvent);
        EXPECT_EQ(refusing.clones, 1);
    }
    EXPECT_EQ(releases, 1);
}

TEST(PackageProcessorTables, StopProcessingErasesEveryTrackingRecord)
{
    EXPECT_EQ(PackageProcessor::s_pkgstate.Count(), 0u);
    PackageProcessor::StopProcessing();
    EXPECT_EQ(PackageProcessor::s_pkgstate.Count(), 0u);

    // A package-name record and a monitor-key record with a device.
    PackageProcessor::s_pkgstate.LookupValue("tool", PackageProcessor::PKGDATA());
    {
        ExclusivePtr<PackageProcessor::PKGDATA, Poco::Mutex> monitor =
            PackageProcessor::s_pkgstate.LookupValue("sig-monitor", PackageProcessor::PKGDATA());
        monitor->hostnames["dev-1"] = "host-1";
        monitor->devices["host-1"].openWorkorder = "wo00000001";
    }
    ASSERT_EQ(PackageProcessor::s_pkgstate.Count(), 2u);

    PackageProcessor::StopProcessing();
    EXPECT_EQ(PackageProcessor::s_pkgstate.Count(), 0u);
    EXPECT_TRUE(PackageProcessor::s_pkgstate.LookupEntry("sig-monitor", false).isNull());
    // The next use of the key starts from a fresh record.
    EXPECT_TRUE(PackageProcessor::s_pkgstate.LookupValue("sig-monitor", PackageProcessor::PKGDATA())->devices.empty());
    PackageProcessor::StopProcessing();
    EXPECT_EQ(PackageProcessor::s_PkgLibrary.Count(), 0u);
    EXPECT_EQ(PackageProcessor::s_VerifiedKeys.Count(), 0u);
}

} // namespace
