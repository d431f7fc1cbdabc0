// Merges the paper catalog of a simulated server A (N media, 40 columns) into
// a server B that holds N other media, with every paper-catalog call of the
// stand-in delayed by 1 ms (or MS), for N = 1,000 and 5,000 (or the sizes given).
// Prints the time per medium, the framework calls per medium and the ratio of
// the largest size's time per medium to the smallest's.
// Usage: media_merge_bench [--delay=MS] [N ...]
#include "bench/SyncBench.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/Compress.h>
#include <Poco/Zip/ZipArchive.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSneddCalls[] = {
    "PCAT_getVisibleColumnNames", "PCAT_getAllRowsEx",        "PCAT_getPPDKeys",    "PCAT_getPPDValues",
    "PCAT_getMIDs",               "PCAT_getPCValue",          "PCAT_getPCRowStatus", "PCAT_deleteRow",
    "PCAT_putPCValue",            "PCAT_export",              "PCAT_import",        "PCAT_getAllTrayInfo",
    "PCAT_assignTrayInTable",     "PCAT_getColorProfileAssociation", "PCAT_updateColorProfileAssociation"};

std::shared_ptr<osim::Server> seed(const std::string& root, const std::string& address, int media, int columns)
{
    printsim::FixtureSpec fixture;
    fixture.kind = "colour";
    fixture.address = address;
    fixture.media = media;
    fixture.mediaColumns = columns;
    return sync_bench::SeedServer(root, fixture);
}

std::size_t journalLines(osim::Server& server)
{
    std::ifstream in(server.path("journal.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

struct Figures {
    int media = 0;
    double seconds = 0;
    double cpuSeconds = 0; // of this process: the figure a loaded machine disturbs least
    std::size_t calls = 0;
    bool result = false;
    std::size_t updated = 0;
};

Figures mergeOnce(const std::string& root, int media, int delayMs)
{
    Figures f;
    f.media = media;
    const std::string a = "bench-a-" + std::to_string(media) + ".test";
    const std::string b = "bench-b-" + std::to_string(media) + ".test";
    seed(root, a, media, 40);
    auto serverB = seed(root, b, media, 0); // other media: the same names without the 30 extra columns

    // A's catalog section and its media-list file, as the retrieval stores them.
    auto sessionA = kvt_common::OstrelConnect::ConnectToVelmar(a, "admin", "Ombrix", Poco::Timespan(2, 0));
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    sync_bench::QuietInterface iface;
    std::stringstream package;
    Poco::Dynamic::Var data;
    {
        CVelmarSync engineA(sessionA, a, 1, *config);
        Poco::Zip::Compress zip(package, true);
        CVelmarSync::ReckoningMap reckoning;
        CVelmarSync::DescriptionMap descriptions;
        engineA.RetrieveMediaCatalogDesc(&iface, "bench", sessionA, "/mediacatalogdesc", {}, zip, &descriptions,
                                         &reckoning, &data);
        engineA.RetrieveMediaCatalogData(&iface, "bench", sessionA, "/mediacatalogdesc", {}, zip, &descriptions,
                                         &reckoning, &data);
        zip.close();
    }
    Poco::JSON::Object::Ptr settings = CVelmarSync::Extract<Poco::JSON::Object::Ptr>(data);
    package.clear();
    package.seekg(0);
    Poco::Zip::ZipArchive archive(package);

    // Every paper-catalog call of B waits 1 ms.
    serverB->update("faults.json", [&](osim::Json& doc) {
        osim::Json functions = new Poco::JSON::Object;
        for (const char* name : kSneddCalls) {
            osim::Json fault = new Poco::JSON::Object;
            fault->set("status", 0);
            fault->set("delayMs", delayMs);
            functions->set(name, fault);
        }
        doc->set("functions", functions);
        return true;
    });

    auto sessionB = kvt_common::OstrelConnect::ConnectToVelmar(b, "admin", "Ombrix", Poco::Timespan(2, 0));
    CVelmarSync engineB(sessionB, b, 1, *config);
    CVelmarSync::Lookups lookups;
    Poco::JSON::Object::Ptr mediaIdMap = new Poco::JSON::Object;
    CVelmarSync::ReckoningMap reckoning;
    const std::size_t before = journalLines(*serverB);
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    f.result = engineB.ApplyMediaCatalog(&iface, "bench", sessionB, package, "/mediacatalogdesc", settings, lookups,
                                         nullptr, mediaIdMap, archive, &reckoning);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    f.calls = journalLines(*serverB) - before;
    for (const auto& r : reckoning)
        f.updated += r.second.compare(0, 21, "success:media updated") == 0;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    int delayMs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 8, "--delay=") == 0)
            delayMs = std::atoi(arg.c_str() + 8);
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {1000, 5000};
    Poco::TemporaryFile root;
    root.createDirectories();
    ::setenv("OSTREL_SIM_ROOT", root.path().c_str(), 1);

    std::vector<Figures> all;
    for (int n : sizes) {
        const Figures f = mergeOnce(root.path(), n, delayMs);
        all.push_back(f);
        std::printf("media %5d: merge %.2f s, %.3f ms per medium (CPU %.3f ms), %.2f framework calls per medium, "
                    "%zu updated, result %s\n",
                    f.media, f.seconds, 1000.0 * f.seconds / f.media, 1000.0 * f.cpuSeconds / f.media,
                    double(f.calls) / f.media, f.updated, f.result ? "true" : "false");
        std::fflush(stdout);
    }
    if (all.size() > 1) {
        auto perMedium = [](const Figures& f, double seconds) { return seconds / f.media; };
        std::printf("time per medium at %d / at %d: %.3f (target at most 1.2), CPU time per medium: %.3f\n",
                    all.back().media, all.front().media,
                    perMedium(all.back(), all.back().seconds) / perMedium(all.front(), all.front().seconds),
                    perMedium(all.back(), all.back().cpuSeconds) / perMedium(all.front(), all.front().cpuSeconds));
    }
    return 0;
}
