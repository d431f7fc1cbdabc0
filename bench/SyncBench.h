// What the sync benchmarks share: a reporting interface that only counts its
// status lines, and a simulated server seeded in-process.
#pragma once

#include "platform/ostrelsim/OstrelSim.h"
#include "platform/quellisext/ICloudInterface.h"
#include "tools/printsim/Fixture.h"

#include <Poco/File.h>

#include <cstdint>
#include <memory>
#include <string>

namespace sync_bench {

// Counts the status lines, keeps none.
class QuietInterface : public QORQuellisExt::ICloudInterface
{
public:
    std::size_t lines = 0;
    int Release() override { return 0; }
    ICloudInterface* CloneInterfaceWithCaching(eCaching, int, int) override { return nullptr; }
    ICloudInterface* CloneInterface(int, int, int) override { return nullptr; }
    int GetDeviceID(std::string&) override { return -1; }
    int ReservedOperation1() override { return 0; }
    int GetConnectionStatus() override { return -1; }
    std::uint64_t GetMaximumPayloadSize() override { return 0; }
    int ReservedOperation2() override { return 0; }
    int PostDirective(const std::string&, int) override { return 0; }
    int UpdateInformation(int, double, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int UpdateDirectiveStatus(const std::string&, const std::string&, const std::string&) override
    {
        ++lines;
        return 0;
    }
    int UploadFileUsingPath(std::istream&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, const std::string&, double,
                            std::ostream*) override
    {
        return 0;
    }
    int StreamUsingPath(std::istream&, const std::string&, const std::string&, std::ostream*) override { return 0; }
    int ReservedOperation3() override { return 0; }
    bool CensorPayload(const std::string&, const std::string&, std::string&) override { return false; }
    int SendHTTPRequest(std::istream&, std::istream&, std::ostream&, std::ostream&) override { return -1; }
};

// A new server of the fixture below the simulator root (every family seeded).
inline std::shared_ptr<osim::Server> SeedServer(const std::string& root, const printsim::FixtureSpec& fixture)
{
    Poco::File(root + "/" + fixture.address).createDirectories();
    auto server = osim::findServer(fixture.address);
    printsim::seedServerInfo(*server, fixture);
    printsim::seedPrinters(*server, fixture);
    printsim::seedCatalog(*server, fixture);
    printsim::seedColour(*server, fixture);
    return server;
}

} // namespace sync_bench
