// Cloning a scaled colour server onto a server of the same model as
// delivered: A holds N media and P ICC profiles of S bytes. Retrieval of A
// into a package file through the engine in-process (time, peak resident
// memory above the step's start, framework calls); then, as a user runs it,
// the program applies the package to a new server B and applies it again
// (nothing left to change), for several rounds. Each run is timed whole,
// less its wait for an idle server (15 s, a constant of the program), which
// the server's journal shows; its peak memory is the process's. A peer
// build of the program (--peer) runs the same pairs, alternating with it.
// Usage: clone_bench [--rounds=R (3)] [--program=PATH] [--peer=PATH]
//                    [media (5000)] [profiles (200)] [profile bytes (1048576)]
#include "bench/SyncBench.h"
#include "bench/ProgramRuns.h"
#include "bench/SyncBenchFigures.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/NumberParser.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

void Print(const sync_bench::Step& step, int media, int profiles)
{
    const long total = step.totalCalls();
    std::cout << Poco::format("%-10s %8.2f s  peak +%8ld KiB  %8ld calls (%.2f per medium+profile)\n", step.name,
                              step.seconds, step.peakKiB, total, double(total) / (media + profiles));
    for (const auto& c : step.calls)
        std::cout << Poco::format("    %-44s %8ld\n", c.first, c.second);
}

// The program started through a link in a private folder, with its
// configuration file beside it, as the end-to-end tests start it.
struct Installed {
    std::string folder, link;
    Installed(const std::string& root, const std::string& name, const std::string& program)
        : folder(root + "/" + name), link(folder + "/bin/Ombrix")
    {
        Poco::File(folder + "/bin").createDirectories();
        Poco::File(folder + "/tmp").createDirectories();
        if (::symlink(program.c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link " + program);
        std::ofstream(folder + "/bin/Ombrix.properties")
            << "DBPath = " << folder << "/printers.db\n"
            << "VUPath = " << TROVANE_MODULE << "\n"
            << "Brimlet.JournalFile = " << folder << "/brimlet.jsonl\n"
            << "Brimlet.StatusFile = " << folder << "/status.jsonl\n";
    }
    // The run's verdict line ("Success: ...", "Warning: ...").
    std::string Verdict() const
    {
        std::ifstream in(folder + "/output.txt");
        std::string verdict;
        for (std::string line; std::getline(in, line);)
            for (const char* word : {"Success: ", "Warning: ", "Failure: "})
                if (line.find(word) != std::string::npos)
                    verdict = line.substr(line.find(word));
        return verdict;
    }
};

struct Pairs {
    std::string label;
    std::vector<double> apply, again, ratio, applyPeak, againPeak;
};

std::string Spread(const std::vector<double>& v, const char* format)
{
    if (v.empty())
        return "-";
    return Poco::format(format, bench::Median(v)) + " (" + Poco::format(format, *std::min_element(v.begin(), v.end())) +
           "-" + Poco::format(format, *std::max_element(v.begin(), v.end())) + ")";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == sync_bench::kMeasured)
        return sync_bench::RunMeasured(argv);
    int rounds = 3;
    std::vector<std::pair<std::string, std::string>> programs{{"program", OMBRIX_BIN}};
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 9, "--rounds=") == 0)
            rounds = Poco::NumberParser::parse(arg.substr(9));
        else if (arg.compare(0, 10, "--program=") == 0)
            programs[0].second = arg.substr(10);
        else if (arg.compare(0, 7, "--peer=") == 0)
            programs.push_back({"peer", arg.substr(7)});
        else
            sizes.push_back(arg);
    }
    const int media = sizes.size() > 0 ? Poco::NumberParser::parse(sizes[0]) : 5000;
    const int profiles = sizes.size() > 1 ? Poco::NumberParser::parse(sizes[1]) : 200;
    const std::size_t profileBytes = sizes.size() > 2 ? Poco::NumberParser::parseUnsigned(sizes[2]) : 1048576;

    // The engine logs through the running application, as in the program
    // (without one, every line logged pays for an exception); the lines are
    // dropped here.
    Poco::AutoPtr<Poco::Util::Application> app(new Poco::Util::Application);
    Poco::Logger::setChannel("", new Poco::NullChannel);

    Poco::TemporaryFile root;
    Poco::File(root.path()).createDirectories();
    ::setenv("OSTREL_SIM_ROOT", root.path().c_str(), 1);
    Poco::TemporaryFile runs;
    Poco::File(runs.path()).createDirectories();

    printsim::FixtureSpec fixtureA;
    fixtureA.kind = "colour";
    fixtureA.address = "clone-a.test";
    fixtureA.media = media;
    fixtureA.profiles = profiles;
    fixtureA.profileBytes = profileBytes;
    auto serverA = sync_bench::SeedServer(root.path(), fixtureA);
    printsim::seedUpdates(*serverA, fixtureA);

    sync_bench::QuietInterface iface;
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    config->setString("VUPath", TROVANE_MODULE);
    const Poco::Timespan timeout(5, 0);

    Poco::TemporaryFile packageFile;
    auto sessionA = kvt_common::OstrelConnect::ConnectToVelmar(fixtureA.address, "admin", "Ombrix", timeout);
    sync_bench::CallCounter countA(*serverA);
    bool retrieved = false;
    const sync_bench::Step retrieve = sync_bench::Measure("retrieve", countA, [&] {
        CVelmarSync engineA(sessionA, fixtureA.address, 1, *config);
        int32_t features = 0;
        CVelmarSync::GetVelmarFeatures(sessionA, &features, nullptr);
        Poco::FileOutputStream out(packageFile.path(), std::ios::out | std::ios::binary | std::ios::trunc);
        std::string text, error;
        retrieved = engineA.RetrieveFullConfguration(&iface, "bench", sessionA, {}, "V1", features, out, &text, &error);
    });
    if (!retrieved) {
        std::cerr << "retrieval failed\n";
        return 1;
    }
    std::cout << Poco::format("%d media, %d ICC profiles of %z bytes; package ", media, profiles, profileBytes)
              << Poco::File(packageFile.path()).getSize() << " bytes\n";
    Print(retrieve, media, profiles);

    std::vector<Installed> installed;
    std::vector<Pairs> pairs;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        installed.emplace_back(runs.path(), programs[p].first, programs[p].second);
        pairs.push_back({programs[p].first, {}, {}, {}, {}, {}});
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            // The programs take turns at going first.
            const std::size_t p = (k + round) % programs.size();
            printsim::FixtureSpec fixtureB;
            fixtureB.kind = "factory";
            fixtureB.address = Poco::format("clone-b%d-%z.test", round, p);
            auto serverB = sync_bench::SeedServer(root.path(), fixtureB);
            printsim::seedUpdates(*serverB, fixtureB);
            const std::string journal = serverB->path("journal.jsonl");
            const std::vector<std::string> args{fixtureB.address, "--ExportPath=" + packageFile.path()};
            const std::vector<std::string> env{"TMPDIR=" + installed[p].folder + "/tmp"};
            const auto first = sync_bench::RunProgram(installed[p].link, args, installed[p].folder, env, journal);
            const std::string firstVerdict = installed[p].Verdict();
            const auto again = sync_bench::RunProgram(installed[p].link, args, installed[p].folder, env, journal);
            const std::string againVerdict = installed[p].Verdict();
            std::cout << Poco::format("round %d %-8s apply %6.2f s (+%5.2f s idle wait, peak %7ld KiB, exit %d) "
                                      "re-apply %6.2f s (+%5.2f s, peak %7ld KiB, exit %d) ratio %.3f\n",
                                      round, programs[p].first, first.span(), first.idleSeconds, first.peakKiB,
                                      first.exitCode, again.span(), again.idleSeconds, again.peakKiB,
                                      again.exitCode, again.span() / first.span());
            std::cout << "    apply: " << firstVerdict << "; re-apply: " << againVerdict << "\n";
            Pairs& figures = pairs[p];
            figures.apply.push_back(first.span());
            figures.again.push_back(again.span());
            figures.ratio.push_back(again.span() / first.span());
            figures.applyPeak.push_back(double(first.peakKiB) / 1024);
            figures.againPeak.push_back(double(again.peakKiB) / 1024);
        }
    }
    std::cout << "medians (min-max) over " << rounds << " rounds, idle waits left out:\n";
    for (const Pairs& figures : pairs) {
        std::cout << Poco::format("%-8s apply %s s, re-apply %s s, re-apply / apply %s; peak %s MiB, %s MiB\n",
                                  figures.label, Spread(figures.apply, "%.2f"), Spread(figures.again, "%.2f"),
                                  Spread(figures.ratio, "%.3f"), Spread(figures.applyPeak, "%.0f"),
                                  Spread(figures.againPeak, "%.0f"));
    }
    Poco::File(root.path()).remove(true);
    Poco::File(runs.path()).remove(true);
    return bench::Median(pairs[0].ratio) <= 0.2 ? 0 : 2;
}
