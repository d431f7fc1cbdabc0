// Retrieves the whole configuration of a simulated colour server scaled to N
// media of 40 columns and 200 ICC profiles of 1 MB into a sync package on
// disk, for N = 1,000 and 5,000 (or the sizes given). Prints the time, the peak
// memory above the resident set at the start, the framework calls per medium
// and the package size, then writes the package's files out and times
// `zip -9` over them; the two alternate for several rounds and the figures
// are medians (each round's ratio is printed too). Targets: time per medium
// at the largest size within 1.1x of the smallest's, peak memory below twice
// the package size, the retrieval within 1.5x of `zip -9`.
// Usage: retrieval_bench [--profiles=N] [--profile-bytes=B] [--rounds=R (3)] [N ...]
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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Figures {
    int media = 0;
    int rounds = 0;
    sync_bench::Step retrieval; // the first round's, with its calls
    bool result = true;
    std::uint64_t packageBytes = 0;
    std::size_t entries = 0;
    std::uint64_t zipBytes = 0;
    std::vector<double> retrievalSeconds, zipSeconds;
    long peakKiB = 0; // the highest of the rounds
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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

// Seconds `zip -9 -q -r` takes over the folder into a new archive.
double zipSeconds(const std::string& folder, const std::string& output)
{
    if (Poco::File(output).exists())
        Poco::File(output).remove(); // zip would only update an existing archive
    Poco::Stopwatch watch;
    watch.start();
    Poco::ProcessHandle zip = Poco::Process::launch("zip", {"-9", "-q", "-r", output, "."}, folder);
    const int rc = zip.wait();
    if (rc != 0)
        std::fprintf(stderr, "zip ended with %d\n", rc);
    return double(watch.elapsed()) / 1e6;
}

// Seeds the server once, then alternates retrieval and `zip -9` for the
// given rounds (retrieval first in even rounds, zip first in odd ones). Each
// retrieval starts with the simulator's document cache empty, as a fresh
// process would.
Figures measure(const std::string& root, int media, int profiles, std::size_t profileBytes, int rounds)
{
    Figures f;
    f.media = media;
    f.rounds = rounds;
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
    const std::string folder = root + "/" + fixture.address + ".files";
    const std::string zipped = root + "/" + fixture.address + ".zip9";
    // Connected as the program is before its retrieval step (this also starts the journal).
    auto session =
        kvt_common::OstrelConnect::ConnectToVelmar(fixture.address, "admin", "Ombrix", Poco::Timespan(5, 0));
    int32_t features = 0;
    CVelmarSync::GetVelmarFeatures(session, &features, nullptr);
    sync_bench::CallCounter counter(*server);
    auto retrieve = [&] {
        osim::dropCachedDocuments();
        bool result = false;
        const sync_bench::Step step = sync_bench::Measure("retrieval", counter, [&] {
            CVelmarSync engine(session, fixture.address, 1, *config);
            Poco::FileOutputStream out(package, std::ios::out | std::ios::binary | std::ios::trunc);
            std::string manifest, error;
            result = engine.RetrieveFullConfguration(&iface, "bench", session, {}, "bench", features, out,
                                                     &manifest, &error);
            out.close();
        });
        if (f.retrievalSeconds.empty()) {
            f.retrieval = step;
            f.packageBytes = Poco::File(package).getSize();
            f.entries = writeOut(package, folder);
        }
        f.result = f.result && result;
        f.retrievalSeconds.push_back(step.seconds);
        f.peakKiB = std::max(f.peakKiB, step.peakKiB);
    };
    auto zip = [&] {
        f.zipSeconds.push_back(zipSeconds(folder, zipped));
        f.zipBytes = Poco::File(zipped).getSize();
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            retrieve();
            zip();
        } else {
            zip();
            retrieve();
        }
    }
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
    int rounds = 3;
    std::size_t profileBytes = 1 << 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 11, "--profiles=") == 0)
            profiles = std::atoi(arg.c_str() + 11);
        else if (arg.compare(0, 16, "--profile-bytes=") == 0)
            profileBytes = std::strtoul(arg.c_str() + 16, nullptr, 10);
        else if (arg.compare(0, 9, "--rounds=") == 0)
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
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
        const Figures f = measure(root.path(), n, profiles, profileBytes, rounds);
        all.push_back(f);
        std::vector<double> ratios;
        for (std::size_t r = 0; r < f.retrievalSeconds.size(); ++r)
            ratios.push_back(f.retrievalSeconds[r] / f.zipSeconds[r]);
        const double seconds = median(f.retrievalSeconds);
        const double packageMiB = double(f.packageBytes) / (1 << 20);
        const double peakMiB = double(f.peakKiB) / 1024;
        std::printf("media %5d, %d profiles of %zu bytes, %d rounds: retrieval %.2f s (%s), %.3f ms per medium, "
                    "%.2f framework calls per medium (%ld in all); package %.1f MiB in %zu entries; "
                    "peak memory %.1f MiB = %.2f x package; zip -9 of the files %.2f s (%.1f MiB) -> "
                    "retrieval / zip -9 = %.2f (medians; paired ratios",
                    f.media, profiles, profileBytes, f.rounds, seconds, f.result ? "success" : "FAILED",
                    1000.0 * seconds / f.media, double(f.retrieval.totalCalls()) / f.media,
                    f.retrieval.totalCalls(), packageMiB, f.entries, peakMiB, peakMiB / packageMiB,
                    median(f.zipSeconds), double(f.zipBytes) / (1 << 20), median(ratios));
        for (std::size_t r = 0; r < ratios.size(); ++r)
            std::printf(" %.2f/%.2f=%.2f", f.retrievalSeconds[r], f.zipSeconds[r], ratios[r]);
        std::printf(")\n");
        for (const auto& c : f.retrieval.calls)
            if (c.second >= f.media)
                std::printf("    %s: %.2f per medium\n", c.first.c_str(), double(c.second) / f.media);
        std::fflush(stdout);
    }
    if (all.size() > 1) {
        const Figures& small = all.front();
        const Figures& large = all.back();
        const double smallSeconds = median(small.retrievalSeconds), largeSeconds = median(large.retrievalSeconds);
        // The profiles cost the same at both sizes: the media's share is the difference.
        const double perMedium = (largeSeconds - smallSeconds) / (large.media - small.media);
        std::printf("time per medium at %d / at %d: %.3f (target at most 1.1); marginal time per medium %.3f ms\n",
                    large.media, small.media, (largeSeconds / large.media) / (smallSeconds / small.media),
                    1000.0 * perMedium);
    }
    return 0;
}
