// Retrieves the whole configuration of a simulated colour server scaled to N
// media of 40 columns and 200 ICC profiles of 1 MB into a sync package on
// disk, for N = 1,000 and 5,000 (or the sizes given). Prints the time, the peak
// memory above the resident set at the start, the framework calls per medium
// and the package size, then writes the package's files out and times
// `zip -9` over them. Targets: time per medium at the largest size within
// 1.1x of the smallest's, peak memory below twice the package size, the
// retrieval within 1.5x of `zip -9`.
// Usage: retrieval_bench [--profiles=N] [--profile-bytes=B] [N ...]
#include "bench/SyncBench.h"
#include "bench/SyncBenchFigures.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/Stopwatch.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Figures {
    int media = 0;
    sync_bench::Step retrieval;
    bool result = false;
    std::uint64_t packageBytes = 0;
    std::size_t entries = 0;
    double zipSeconds = 0;
    std::uint64_t zipBytes = 0;
};

// The package's entries as files below a folder, as `unzip` would leave them.
std::size_t writeOut(const std::string& package, const std::string& folder)
{
    Poco::FileInputStream in(package, std::ios::in | std::ios::binary);
    Poco::Zip::ZipArchive archive(in);
    std::size_t n = 0;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        Poco::Path path(folder + "/" + it->first);
        Poco::File(path.parent()).createDirectories();
        Poco::FileInputStream again(package, std::ios::in | std::ios::binary);
        Poco::Zip::ZipInputStream entry(again, it->second);
        Poco::FileOutputStream out(path.toString(), std::ios::out | std::ios::binary | std::ios::trunc);
        Poco::StreamCopier::copyStream(entry, out, 65536);
        ++n;
    }
    return n;
}

// Seconds `zip -9 -q -r` takes over the folder.
double zipSeconds(const std::string& folder, const std::string& output)
{
    Poco::Stopwatch watch;
    watch.start();
    Poco::ProcessHandle zip = Poco::Process::launch("zip", {"-9", "-q", "-r", output, "."}, folder);
    const int rc = zip.wait();
    if (rc != 0)
        std::fprintf(stderr, "zip ended with %d\n", rc);
    return double(watch.elapsed()) / 1e6;
}

Figures retrieveOnce(const std::string& root, int media, int profiles, std::size_t profileBytes)
{
    Figures f;
    f.media = media;
    printsim::FixtureSpec fixture;
    fixture.kind = "colour";
    fixture.address = "bench-" + std::to_string(media) + ".test";
    fixture.media = media;
    fixture.mediaColumns = 40;
    fixture.profiles = profiles;
    fixture.profileBytes = profileBytes;
    auto server = sync_bench::SeedServer(root, fixture);

    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
#ifdef TROVANE_MODULE
    config->setString("VUPath", TROVANE_MODULE);
#endif
    sync_bench::QuietInterface iface;
    const std::string package = root + "/" + fixture.address + ".zip";
    // Connected as the program is before its retrieval step (this also starts the journal).
    auto session =
        kvt_common::OstrelConnect::ConnectToVelmar(fixture.address, "admin", "Ombrix", Poco::Timespan(5, 0));
    int32_t features = 0;
    CVelmarSync::GetVelmarFeatures(session, &features, nullptr);
    sync_bench::CallCounter counter(*server);
    f.retrieval = sync_bench::Measure("retrieval", counter, [&] {
        CVelmarSync engine(session, fixture.address, 1, *config);
        Poco::FileOutputStream out(package, std::ios::out | std::ios::binary | std::ios::trunc);
        std::string manifest, error;
        f.result =
            engine.RetrieveFullConfguration(&iface, "bench", session, {}, "bench", features, out, &manifest, &error);
        out.close();
    });
    f.packageBytes = Poco::File(package).getSize();

    const std::string folder = root + "/" + fixture.address + ".files";
    f.entries = writeOut(package, folder);
    const std::string zipped = root + "/" + fixture.address + ".zip9";
    f.zipSeconds = zipSeconds(folder, zipped);
    f.zipBytes = Poco::File(zipped).getSize();
    Poco::File(folder).remove(true);
    Poco::File(zipped).remove();
    Poco::File(package).remove();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    int profiles = 200;
    std::size_t profileBytes = 1 << 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 11, "--profiles=") == 0)
            profiles = std::atoi(arg.c_str() + 11);
        else if (arg.compare(0, 16, "--profile-bytes=") == 0)
            profileBytes = std::strtoul(arg.c_str() + 16, nullptr, 10);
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
        const Figures f = retrieveOnce(root.path(), n, profiles, profileBytes);
        all.push_back(f);
        const double packageMiB = double(f.packageBytes) / (1 << 20);
        const double peakMiB = double(f.retrieval.peakKiB) / 1024;
        std::printf("media %5d, %d profiles of %zu bytes: retrieval %.2f s (%s), %.3f ms per medium, "
                    "%.2f framework calls per medium (%ld in all); package %.1f MiB in %zu entries; "
                    "peak memory %.1f MiB = %.2f x package; zip -9 of the files %.2f s (%.1f MiB) -> "
                    "retrieval / zip -9 = %.2f\n",
                    f.media, profiles, profileBytes, f.retrieval.seconds, f.result ? "success" : "FAILED",
                    1000.0 * f.retrieval.seconds / f.media, double(f.retrieval.totalCalls()) / f.media,
                    f.retrieval.totalCalls(), packageMiB, f.entries, peakMiB, peakMiB / packageMiB, f.zipSeconds,
                    double(f.zipBytes) / (1 << 20), f.retrieval.seconds / f.zipSeconds);
        for (const auto& c : f.retrieval.calls)
            if (c.second >= f.media)
                std::printf("    %s: %.2f per medium\n", c.first.c_str(), double(c.second) / f.media);
        std::fflush(stdout);
    }
    if (all.size() > 1) {
        const Figures& small = all.front();
        const Figures& large = all.back();
        // The profiles cost the same at both sizes: the media's share is the difference.
        const double perMedium = (large.retrieval.seconds - small.retrieval.seconds) / (large.media - small.media);
        std::printf("time per medium at %d / at %d: %.3f (target at most 1.1); marginal time per medium %.3f ms\n",
                    large.media, small.media,
                    (large.retrieval.seconds / large.media) / (small.retrieval.seconds / small.media),
                    1000.0 * perMedium);
    }
    return 0;
}
