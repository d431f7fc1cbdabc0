// Running one apply handler as the section loop runs it: server A retrieved
// in-process into a memory package, the package opened and its manifest
// culled and flattened the way the driver does, and everything a handler call
// takes, against server B.
#pragma once

#include "platform/brimlet/Brimlet.h"
#include "sync/VelmarPluginDB.h"
#include "sync/engine/VelmarSync.h"
#include "tests/support/TestFiles.h"
#include "tests/sync/engine/ReaderTestSupport.h"
#include "tests/sync/session/SessionTestSupport.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Zip/ZipArchive.h>

#include <memory>
#include <sstream>
#include <string>

namespace apply_test {

using reader_test::StatusLines;
typedef CVelmarSync::TextMap TextMap;

typedef bool (CVelmarSync::*Handler)(QORQuellisExt::ICloudInterface*, std::string,
                                     Poco::SharedPtr<kvt_common::OstrelSession>, std::istream&, const std::string&,
                                     Poco::JSON::Object::Ptr, CVelmarSync::Lookups&, Poco::JSON::Object::Ptr,
                                     Poco::JSON::Object::Ptr, Poco::Zip::ZipArchive&, CVelmarSync::ReckoningMap*);

// The full sync package of a server, retrieved in-process.
inline std::string retrievePackage(const std::string& address, const TextMap& selection = {})
{
    auto session = session_test::connectTo(address);
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
#ifdef TROVANE_MODULE
    config->setString("VUPath", TROVANE_MODULE);
#endif
    CVelmarSync engine(session, address, 1, *config);
    int32_t features = 0;
    EXPECT_TRUE(CVelmarSync::GetVelmarFeatures(session, &features, nullptr));
    StatusLines status;
    std::stringstream out;
    std::string text, error;
    engine.RetrieveFullConfguration(&status, "debugging", session, selection, "V1", features, out, &text, &error);
    return out.str();
}

// Server A (source) and B (target), A's package, and one handler call's
// arguments. Tests may change the manifest, the lookups, the map or the
// features before the call; prepare() starts them afresh.
struct ApplyRun {
    explicit ApplyRun(const std::string& kindA = "colour", const std::string& kindB = "colour2")
        : addressA(session_test::seedServer(kindA)), addressB(session_test::seedServer(kindB)),
          session(session_test::connectTo(addressB)), config(new Poco::Util::MapConfiguration),
          engine(session, addressB, 1, *config)
    {
#ifdef TROVANE_MODULE
        config->setString("VUPath", TROVANE_MODULE);
#endif
        EXPECT_TRUE(CVelmarSync::GetVelmarFeatures(session, &features, nullptr));
        usePackage(retrievePackage(addressA));
    }

    // Any package bytes (a handcrafted or damaged one), then prepare().
    void usePackage(const std::string& bytes, const TextMap& selection = {})
    {
        archive.reset();
        package.str(bytes);
        package.clear();
        package.seekg(0);
        archive.reset(new Poco::Zip::ZipArchive(package));
        prepare(selection);
    }

    // Reads the manifest entry, culls and flattens it, and builds fresh
    // lookups, media id map and reckoning.
    void prepare(const TextMap& selection = {})
    {
        Poco::Dynamic::Var raw;
        auto entry = archive->findHeader("manifest");
        if (entry != archive->headerEnd()) {
            package.clear();
            Poco::Zip::ZipInputStream in(package, entry->second);
            std::string text;
            Poco::StreamCopier::copyToString(in, text);
            raw = Poco::JSON::Parser().parse(text);
        }
        manifest = CVelmarSync::PrepareApplyManifest(raw, selection);
        lookups = manifest ? CVelmarSync::MakeApplyLookups(manifest, features) : CVelmarSync::Lookups();
        mediaIdMap = new Poco::JSON::Object;
        reckoning.clear();
        status.lines.clear();
        package.clear();
        package.seekg(0);
    }

    // The section's member of the manifest (an empty object when absent).
    Poco::JSON::Object::Ptr section(const std::string& name) const
    {
        Poco::JSON::Object::Ptr s = manifest ? manifest->getObject(name) : nullptr;
        return s ? s : Poco::JSON::Object::Ptr(new Poco::JSON::Object);
    }

    // Calls the handler for "/<name>" with the section's object.
    bool operator()(Handler handler, const std::string& name) { return call(handler, name, section(name)); }
    bool call(Handler handler, const std::string& name, Poco::JSON::Object::Ptr settings)
    {
        package.clear();
        return (engine.*handler)(&status, "debugging", session, package, "/" + name, settings, lookups, nullptr,
                                 mediaIdMap, *archive, &reckoning);
    }

    // The whole section loop over the prepared manifest.
    bool applySettings() { return engine.ApplySettings(&status, "debugging", session, features, package, manifest,
                                                       *archive, &reckoning); }

    std::string addressA, addressB;
    Poco::SharedPtr<kvt_common::OstrelSession> session; // to B
    Poco::AutoPtr<Poco::Util::MapConfiguration> config;
    CVelmarSync engine; // B's engine
    int32_t features = 0; // B's mask; add kReplaceMediaCatalog etc. as the application would
    StatusLines status;
    std::stringstream package;
    std::unique_ptr<Poco::Zip::ZipArchive> archive;
    Poco::JSON::Object::Ptr manifest;
    CVelmarSync::Lookups lookups;
    Poco::JSON::Object::Ptr mediaIdMap;
    CVelmarSync::ReckoningMap reckoning;
};

// A private printer database holding the row "S1", with the reporting
// library set up for its lock: saved sync sessions for the driver and the
// resume hooks (VelmarSync::SaveSyncState("S1", "h", db.path)).
struct PrinterDatabase {
    PrinterDatabase()
    {
        static const bool registered = (Poco::Data::SQLite::Connector::registerConnector(), true);
        (void)registered;
        std::string text;
        const std::string config = R"({"Brimlet":{"LockFile":")" + dir.file("db.lock") + R"("}})";
        EXPECT_TRUE(Initialize_ILocalInterface(config.c_str(), text)) << text;
        VelmarPluginDB db(path, 1);
        EXPECT_TRUE(db.Write(VelmarPrinterInformation("S1", "h", "i", 0, Poco::Timestamp(0)), {}));
    }
    ~PrinterDatabase() { Terminate_ILocalInterface(); }
    PrinterDatabase(const PrinterDatabase&) = delete;
    PrinterDatabase& operator=(const PrinterDatabase&) = delete;

    kvt_test::TempDir dir;
    std::string path = dir.file("printers.db");
};

} // namespace apply_test
