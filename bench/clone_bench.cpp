// Cloning a scaled colour server onto a server of the same model as
// delivered: A holds N media and P ICC profiles of S bytes. Retrieval of A
// into a package file, the first apply to B and the re-apply of the same
// package (nothing left to change), each through the engine in-process, so
// the idle wait before an apply (15 s, a constant of the program) is not
// part of the figures. For each step: time, peak resident memory above the
// step's start, framework calls on the server it works on.
// Usage: clone_bench [media (5000)] [profiles (200)] [profile bytes (1048576)]
#include "bench/SyncBench.h"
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

#include <cstdlib>
#include <fstream>
#include <iostream>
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

} // namespace

int main(int argc, char** argv)
{
    const int media = argc > 1 ? Poco::NumberParser::parse(argv[1]) : 5000;
    const int profiles = argc > 2 ? Poco::NumberParser::parse(argv[2]) : 200;
    const std::size_t profileBytes = argc > 3 ? Poco::NumberParser::parseUnsigned(argv[3]) : 1048576;

    // The engine logs through the running application, as in the program
    // (without one, every line logged pays for an exception); the lines are
    // dropped here.
    Poco::AutoPtr<Poco::Util::Application> app(new Poco::Util::Application);
    Poco::Logger::setChannel("", new Poco::NullChannel);

    Poco::TemporaryFile root;
    Poco::File(root.path()).createDirectories();
    ::setenv("OSTREL_SIM_ROOT", root.path().c_str(), 1);

    printsim::FixtureSpec fixtureA;
    fixtureA.kind = "colour";
    fixtureA.address = "clone-a.test";
    fixtureA.media = media;
    fixtureA.profiles = profiles;
    fixtureA.profileBytes = profileBytes;
    auto serverA = sync_bench::SeedServer(root.path(), fixtureA);
    printsim::seedUpdates(*serverA, fixtureA);
    printsim::FixtureSpec fixtureB;
    fixtureB.kind = "factory";
    fixtureB.address = "clone-b.test";
    auto serverB = sync_bench::SeedServer(root.path(), fixtureB);
    printsim::seedUpdates(*serverB, fixtureB);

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

    auto sessionB = kvt_common::OstrelConnect::ConnectToVelmar(fixtureB.address, "admin", "Ombrix", timeout);
    sync_bench::CallCounter countB(*serverB);
    std::string results[2];
    std::vector<std::string> failed[2];
    auto apply = [&](int round) {
        CVelmarSync engine(sessionB, fixtureB.address, 1, *config);
        int32_t features = 0;
        CVelmarSync::GetVelmarFeatures(sessionB, &features, nullptr);
        // Opened as the program opens a package.
        std::ifstream package(packageFile.path(), std::ios::in | std::ios::binary);
        CVelmarSync::ReckoningMap reckoning;
        Poco::Dynamic::Var result;
        engine.ApplyPackage(&iface, "bench", sessionB, "V1", features, package, {}, reckoning, &result);
        results[round] = reckoning["/"];
        for (const auto& item : reckoning)
            if (item.first != "/" && item.second.compare(0, 7, "failed:") == 0)
                failed[round].push_back(item.first + " " + item.second);
    };
    const sync_bench::Step first = sync_bench::Measure("apply", countB, [&] { apply(0); });
    const sync_bench::Step again = sync_bench::Measure("re-apply", countB, [&] { apply(1); });

    std::cout << Poco::format("%d media, %d ICC profiles of %z bytes; package ", media, profiles, profileBytes)
              << Poco::File(packageFile.path()).getSize() << " bytes\n";
    Print(retrieve, media, profiles);
    Print(first, media, profiles);
    Print(again, media, profiles);
    std::cout << "results: apply \"" << results[0] << "\"; re-apply \"" << results[1] << "\"\n";
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < failed[round].size() && i < 10; ++i)
            std::cout << (round ? "  re-apply failed " : "  apply failed ") << failed[round][i] << "\n";
    std::cout << Poco::format("re-apply / apply time: %.3f (at most 0.25)\n", again.seconds / first.seconds);
    Poco::File(root.path()).remove(true);
    return again.seconds <= first.seconds / 4 ? 0 : 2;
}
