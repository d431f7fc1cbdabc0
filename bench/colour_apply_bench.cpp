// Applying a colour server's package at scale: N ICC profiles of S bytes and
// P colour properties of simulated server A, retrieved in-process into a
// package file, applied to simulated server B through the steps the section
// loop runs for them: the ICC profiles row, the colour settings backup and
// factory reset, the colour-properties row and the restore step. For each
// step: time, peak resident memory above the step's start (the package stays
// in its file) and framework calls, per profile and per property.
// The simulated frameworks run in this process: their memory and their
// journal writes are part of the figures.
// Usage: colour_apply_bench [profiles (200)] [profile bytes (1048576)] [properties (5000)]
#include "bench/BenchFigures.h"
#include "bench/SyncBench.h"
#include "bench/SyncBenchFigures.h"
#include "sync/engine/VelmarSync.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Stopwatch.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <cstdlib>
#include <malloc.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace {

using sync_bench::CallCounter;
using sync_bench::Step;

// Colour properties both servers know, with other values on each.
void AddProperties(osim::Server& server, int count, const std::string& tag)
{
    server.update("colour/properties.json", [&](osim::Json& doc) {
        osim::Json props = doc->getObject("properties");
        for (int i = 0; i < count; ++i)
            props->set(Poco::format("SYSTEM.SETTINGS.CURRENT.BENCH%05d", i), Poco::format("%s-%d", tag, i));
        return true;
    });
}

void Print(const Step& step, int per, const char* unit)
{
    long total = 0;
    for (const auto& c : step.calls)
        total += c.second;
    std::cout << Poco::format("%-28s %8.2f s  peak +%7ld KiB  %7ld calls", step.name, step.seconds, step.peakKiB,
                              total);
    if (per > 0)
        std::cout << Poco::format("  (%.2f per %s)", double(total) / per, std::string(unit));
    std::cout << "\n";
    for (const auto& c : step.calls) {
        std::cout << Poco::format("    %-44s %7ld", c.first, c.second);
        if (per > 0)
            std::cout << Poco::format("  %.2f per %s", double(c.second) / per, std::string(unit));
        std::cout << "\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int profiles = argc > 1 ? Poco::NumberParser::parse(argv[1]) : 200;
    const std::size_t profileBytes = argc > 2 ? Poco::NumberParser::parseUnsigned(argv[2]) : 1048576;
    const int properties = argc > 3 ? Poco::NumberParser::parse(argv[3]) : 5000;

    Poco::TemporaryFile root;
    Poco::File(root.path()).createDirectories();
    ::setenv("OSTREL_SIM_ROOT", root.path().c_str(), 1);

    printsim::FixtureSpec fixtureA;
    fixtureA.kind = "colour";
    fixtureA.address = "bench-a.test";
    fixtureA.profiles = profiles;
    fixtureA.profileBytes = profileBytes;
    auto serverA = sync_bench::SeedServer(root.path(), fixtureA);
    printsim::FixtureSpec fixtureB;
    fixtureB.kind = "colour2";
    fixtureB.address = "bench-b.test";
    auto serverB = sync_bench::SeedServer(root.path(), fixtureB);
    AddProperties(*serverA, properties, "A");
    AddProperties(*serverB, properties, "B");
    // A's locked profile is transferable too, so every reference translates.
    serverA->update("icc/3.json", [](osim::Json& doc) {
        doc->set("locked", false);
        return true;
    });

    sync_bench::QuietInterface iface;
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    const Poco::Timespan timeout(5, 0);

    // A's package, in a file.
    Poco::TemporaryFile packageFile;
    {
        auto sessionA = kvt_common::OstrelConnect::ConnectToVelmar(fixtureA.address, "admin", "Ombrix", timeout);
        CVelmarSync engineA(sessionA, fixtureA.address, 1, *config);
        int32_t features = 0;
        CVelmarSync::GetVelmarFeatures(sessionA, &features, nullptr);
        Poco::FileOutputStream out(packageFile.path(), std::ios::out | std::ios::binary | std::ios::trunc);
        std::string text, error;
        if (!engineA.RetrieveFullConfguration(&iface, "bench", sessionA, {}, "V1", features, out, &text, &error)) {
            std::cerr << "retrieval failed: " << error << "\n";
            return 1;
        }
    }

    auto sessionB = kvt_common::OstrelConnect::ConnectToVelmar(fixtureB.address, "admin", "Ombrix", timeout);
    CVelmarSync engine(sessionB, fixtureB.address, 1, *config);
    int32_t features = 0;
    CVelmarSync::GetVelmarFeatures(sessionB, &features, nullptr);
    // Opened as the program opens a package.
    std::ifstream package(packageFile.path(), std::ios::in | std::ios::binary);
    Poco::Zip::ZipArchive archive(package);
    Poco::JSON::Object::Ptr manifest;
    {
        auto entry = archive.findHeader("manifest");
        package.clear();
        Poco::Zip::ZipInputStream in(package, entry->second);
        std::string text;
        Poco::StreamCopier::copyToString(in, text);
        manifest = CVelmarSync::PrepareApplyManifest(Poco::JSON::Parser().parse(text), {});
    }
    CVelmarSync::Lookups lookups = CVelmarSync::MakeApplyLookups(manifest, features);
    Poco::JSON::Object::Ptr mediaIdMap(new Poco::JSON::Object);
    CVelmarSync::ReckoningMap reckoning;
    Poco::JSON::Object::Ptr backup;
    CallCounter counter(*serverB);

    auto run = [&](const std::string& name, const std::function<void()>& body) {
        package.clear();
        return sync_bench::Measure(name, counter, body);
    };
    const Step install = run("ICC profiles row", [&] {
        engine.ApplyProfiles(&iface, "bench", sessionB, package, "/profilesdesc", manifest->getObject("profilesdesc"),
                             lookups, nullptr, mediaIdMap, archive, &reckoning);
    });
    const Step reset = run("backup and factory reset", [&] {
        engine.BackupColorSettings(&iface, "bench", sessionB, features, lookups, &reckoning, &backup);
    });
    const Step colour = run("colour-properties row", [&] {
        engine.ApplyColorProperties(&iface, "bench", sessionB, package, "/colorproperties",
                                    manifest->getObject("colorproperties"), lookups, nullptr, mediaIdMap, archive,
                                    &reckoning);
    });
    const Step restore = run("restore step", [&] {
        engine.RestoreColorSettings(&iface, "bench", sessionB, features, lookups, &reckoning, backup);
    });

    std::cout << Poco::format("%d profiles of %z bytes, %d extra colour properties; package ", profiles,
                              profileBytes, properties)
              << Poco::File(packageFile.path()).getSize() << " bytes\n";
    Print(install, profiles, "profile");
    Print(reset, properties, "property");
    Print(colour, properties, "property");
    Print(restore, 0, "");
    std::cout << "results: /profilesdesc " << reckoning["/profilesdesc"] << "; /colorproperties "
              << reckoning["/colorproperties"] << "\n";
    Poco::File(root.path()).remove(true);
    return 0;
}
