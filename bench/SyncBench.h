// What the sync benchmarks share: a reporting interface that only counts its
// status lines, and a simulated server seeded in-process.
#pragma once

#include "platform/ostrelsim/OstrelSim.h"
#include "tests/support/NullCloud.h"
#include "tools/printsim/Fixture.h"

#include <Poco/File.h>

#include <cstdint>
#include <memory>
#include <string>

namespace sync_bench {

// Counts the status lines, keeps none.
class QuietInterface : public kvt_test::NullCloud
{
public:
    std::size_t lines = 0;
    int UpdateDirectiveStatus(const std::string&, const std::string&, const std::string&) override
    {
        ++lines;
        return 0;
    }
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
