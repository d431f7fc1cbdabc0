// The patch section against simulated servers: A's patch log in a package,
// B's updater state, a saved sync session in a private printer database, and
// updater waits of a fraction of a second.
#pragma once

#include "platform/brimlet/Brimlet.h"
#include "platform/ostrelsim/SimUpdates.h"
#include "sync/SaveSyncState.h"
#include "sync/VelmarPluginDB.h"
#include "sync/updater/VUWrapper.h"
#include "tests/support/CaptureChannel.h"
#include "tests/sync/engine/ApplyTestSupport.h"
#include "tests/sync/updater/UpdaterTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace patch_test {

using Lines = std::vector<std::string>;
using QORPrinterPluginLib::VUWrapper;

// Monitor cycles of 50 ms; the wait gives up 1.5 s after the last new
// status message, 20 s after its start at the latest; a refused lock
// release is tried again after 50 ms.
inline void quickUpdater(VUWrapper& wrapper)
{
    VUWrapper::MonitorTiming timing;
    timing.cycle = Poco::Timespan(0, 50000);
    timing.idleDeadline = Poco::Timespan(1, 500000);
    timing.overallBound = Poco::Timespan(20, 0);
    timing.releasePause = Poco::Timespan(0, 50000);
    wrapper.SetMonitorTiming(timing);
}

inline void seedUpdates(const std::string& address, const std::string& kind)
{
    printsim::FixtureSpec fixture;
    fixture.kind = kind;
    fixture.address = address;
    printsim::seedUpdates(session_test::server(address), fixture);
    session_test::server(address).update("updates.json", [](osim::Json& doc) {
        doc->set("installSeconds", 0.3);
        doc->set("supportSeconds", 0.3);
        return true;
    });
}

class PatchTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Poco::Data::SQLite::Connector::registerConnector(); }
    void SetUp() override
    {
        std::string text;
        const std::string config = R"({"Brimlet":{"LockFile":")" + dir.file("db.lock") + R"("}})";
        ASSERT_TRUE(Initialize_ILocalInterface(config.c_str(), text));
        VelmarPluginDB db(dbPath, 1);
        ASSERT_TRUE(db.Write(VelmarPrinterInformation("S1", "h", "i", 0, Poco::Timestamp(0)), {}));
        capture = new kvt_test::CaptureChannel;
        Poco::Logger::root().setChannel(capture);
    }
    void TearDown() override
    {
        run.reset();
        state.reset();
        Poco::Logger::root().setChannel(nullptr);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
        Terminate_ILocalInterface();
    }

    // A holds P1 and P2 (colour2), B the kind's history (P1; bw: no updater
    // support); the package carries A's patch log.
    void start(const std::string& kindB = "colour")
    {
        run = std::make_unique<apply_test::ApplyRun>("colour2", kindB);
        seedUpdates(run->addressA, "colour2");
        seedUpdates(run->addressB, kindB);
        run->usePackage(apply_test::retrievePackage(run->addressA, {{"/", "false"}, {"/patchlog", "true"}}));
        run->engine.PrepareUpdater = &quickUpdater;
    }
public:
    bool apply() { return (*run)(&CVelmarSync::ApplyPatchlog, "patchlog"); }
    bool resume() { return (*run)(&CVelmarSync::ResumePatchlog, "patchlog"); }

    void setUpdates(const std::string& member, const Poco::Dynamic::Var& value)
    {
        session_test::server(run->addressB).update("updates.json", [&](osim::Json& doc) {
            doc->set(member, value);
            return true;
        });
    }
    // Changes one member of B's catalogue entry of the patch.
    void setCatalogue(const std::string& id, const std::string& member, const Poco::Dynamic::Var& value)
    {
        session_test::server(run->addressB).update("updates.json", [&](osim::Json& doc) {
            osim::JsonArray cat = doc->getArray("catalogue");
            for (std::size_t i = 0; i < cat->size(); ++i) {
                if (cat->getObject(unsigned(i))->getValue<std::string>("update_id") == id) {
                    cat->getObject(unsigned(i))->set(member, value);
                }
            }
            return true;
        });
    }
    osim::Json updates() { return osim::updates::settle(session_test::server(run->addressB)); }
    std::string lockId()
    {
        osim::Json lock = updates()->getObject("lock");
        return lock ? lock->getValue<std::string>("id") : std::string();
    }
    Lines installed()
    {
        Lines ids;
        osim::JsonArray list = updates()->getArray("installed");
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            ids.push_back(list->getObject(unsigned(i))->getValue<std::string>("update_id"));
        }
        return ids;
    }
    // B's updater calls, in order, of the given functions.
    Lines calls(const Lines& functions)
    {
        Lines out;
        std::ifstream in(session_test::server(run->addressB).path("journal.jsonl"));
        for (std::string line; std::getline(in, line);) {
            const std::string fn = osim::parse(line)->optValue<std::string>("fn", "");
            if (std::find(functions.begin(), functions.end(), fn) != functions.end()) {
                out.push_back(fn);
            }
        }
        return out;
    }
    void startLongInstallation(const Lines& ids)
    {
        updater_test::startLongInstallation(session_test::server(run->addressB), ids);
    }
    std::string rk(const std::string& path) const
    {
        auto it = run->reckoning.find(path);
        return it == run->reckoning.end() ? std::string("(none)") : it->second;
    }
    bool logged(const std::string& part) const
    {
        for (const auto& m : capture->messages) {
            if (m.getText().find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // True when a status line holding the text was sent.
    bool sent(const std::string& text) const
    {
        for (const auto& line : run->status.lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The progress lines sent, in order.
    Lines progressLines() const
    {
        Lines out;
        for (const auto& line : run->status.lines) {
            if (line.size() > 9 && line.compare(line.size() - 9, 9, "|progress") == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    // A run's saved sync session of B for the engine (and, resuming, its copy).
    VelmarSync::SaveSyncState& useState(const std::string& json = "{}", bool resuming = false)
    {
        // The earlier object goes first: it clears the stored session unless
        // it was told to keep it, as at the end of a run.
        run->engine.UsePatchSession(nullptr, false);
        state.reset();
        state = std::make_unique<VelmarSync::VelmarSaveSyncState>("S1", run->addressB, dbPath);
        state->UpdateSyncSession(osim::parse(json));
        run->engine.UsePatchSession(state.get(), resuming);
        return *state;
    }
    Poco::JSON::Object::Ptr stored()
    {
        Poco::JSON::Object::Ptr session;
        EXPECT_TRUE(VelmarSync::SaveSyncState::ReadSyncSession("S1", dbPath, &session));
        return session;
    }

    kvt_test::TempDir dir;
    std::string dbPath = dir.file("printers.db");
    std::unique_ptr<apply_test::ApplyRun> run;
    std::unique_ptr<VelmarSync::SaveSyncState> state;
    Poco::AutoPtr<kvt_test::CaptureChannel> capture;
};

} // namespace patch_test
