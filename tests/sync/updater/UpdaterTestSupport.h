// Shared set-up of the updater wrapper's tests: a private simulator root with
// fixture servers, a configuration naming the module, and the log captured.
#pragma once

#include "platform/ostrelsim/OstrelSim.h"
#include "platform/ostrelsim/SimUpdates.h"
#include "sync/updater/VUWrapper.h"
#include "tests/support/CaptureChannel.h"
#include "tests/support/SimRoot.h"
#include "tests/support/TestFiles.h"
#include "tools/printsim/Fixture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace updater_test {

using QORPrinterPluginLib::VUWrapper;

class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config->setString("VUPath", TROVANE_MODULE);
        capture = new kvt_test::CaptureChannel;
        Poco::Logger::root().setChannel(capture);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
        seed(kColour, "colour");
    }
    void TearDown() override
    {
        Poco::Logger::root().setChannel(nullptr);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_INFORMATION);
    }

    std::shared_ptr<osim::Server> seed(const std::string& address, const std::string& kind)
    {
        root.addServer(address);
        auto server = osim::findServer(address);
        printsim::FixtureSpec fixture;
        fixture.kind = kind;
        fixture.address = address;
        printsim::seedUpdates(*server, fixture);
        return server;
    }
    std::unique_ptr<VUWrapper> wrapper(const std::string& address = kColour)
    {
        return std::make_unique<VUWrapper>(*config, address, work.path());
    }
    // A wrapper whose monitor cycles take a fraction of a second.
    std::unique_ptr<VUWrapper> quickWrapper(const std::string& address = kColour, double idleSeconds = 5,
                                            double boundSeconds = 20)
    {
        auto w = wrapper(address);
        VUWrapper::MonitorTiming timing;
        timing.cycle = Poco::Timespan(0, 100000);
        timing.idleDeadline = Poco::Timespan(Poco::Timespan::TimeDiff(idleSeconds * 1e6));
        timing.overallBound = Poco::Timespan(Poco::Timespan::TimeDiff(boundSeconds * 1e6));
        w->SetMonitorTiming(timing);
        return w;
    }

    void setUpdates(const std::string& address, const std::string& member, const Poco::Dynamic::Var& value)
    {
        osim::findServer(address)->update("updates.json", [&](osim::Json& doc) {
            doc->set(member, value);
            return true;
        });
    }
    osim::Json updates(const std::string& address = kColour)
    {
        return osim::findServer(address)->read("updates.json");
    }
    // faults.json "functions" entry: calls of the function fail from the
    // from-th on (count of them, 0: all).
    void failCalls(const std::string& address, const std::string& function, int status = -3, int from = 1,
                   int count = 0)
    {
        osim::findServer(address)->update("faults.json", [&](osim::Json& doc) {
            osim::Json functions = doc->getObject("functions");
            if (!functions) {
                functions = new Poco::JSON::Object;
                doc->set("functions", functions);
            }
            osim::Json f = new Poco::JSON::Object;
            f->set("status", status);
            f->set("from", from);
            f->set("count", count);
            functions->set(function, f);
            return true;
        });
    }
    std::vector<std::string> installedIds(const std::string& address = kColour)
    {
        std::vector<std::string> ids;
        osim::JsonArray list = updates(address)->getArray("installed");
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            ids.push_back(list->getObject(unsigned(i))->getValue<std::string>("update_id"));
        }
        return ids;
    }
    bool lockHeld(const std::string& address = kColour) { return !updates(address)->getObject("lock").isNull(); }
    // Journal function names in order ("fn" of each line).
    std::vector<std::string> journal(const std::string& address = kColour)
    {
        std::vector<std::string> calls;
        std::string text;
        try {
            text = kvt_test::ReadFile(osim::serverDir(address) + "/journal.jsonl");
        } catch (...) {
            return calls;
        }
        Poco::StringTokenizer lines(text, "\n", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const auto& line : lines) {
            calls.push_back(osim::parse(line)->getValue<std::string>("fn"));
        }
        return calls;
    }

    // The args of the journal's first line for the function (null if none).
    osim::Json journalArgs(const std::string& function, const std::string& address = kColour)
    {
        Poco::StringTokenizer lines(kvt_test::ReadFile(osim::serverDir(address) + "/journal.jsonl"), "\n",
                                    Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const auto& line : lines) {
            osim::Json entry = osim::parse(line);
            if (entry->getValue<std::string>("fn") == function) {
                return entry->getObject("args");
            }
        }
        return nullptr;
    }
    void setReachable(const std::string& address, bool reachable)
    {
        osim::findServer(address)->update("faults.json", [&](osim::Json& doc) {
            osim::Json c = doc->getObject("conditions");
            if (!c) {
                c = new Poco::JSON::Object;
                doc->set("conditions", c);
            }
            c->set("unreachable", !reachable);
            return true;
        });
    }

    // Captured log lines of one priority (all when 0).
    std::vector<std::string> logged(int priority = 0) const
    {
        std::vector<std::string> texts;
        for (const auto& m : capture->messages) {
            if (priority == 0 || m.getPriority() == priority) {
                texts.push_back(m.getText());
            }
        }
        return texts;
    }
    bool loggedContaining(const std::string& part, int priority = 0) const
    {
        for (const auto& t : logged(priority)) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> errors() const { return logged(Poco::Message::PRIO_ERROR); }

    static constexpr const char* kColour = "10.7.0.1";
    static constexpr const char* kBw = "10.7.0.2";

    kvt_test::SimRoot root;
    kvt_test::TempDir work;
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    Poco::AutoPtr<kvt_test::CaptureChannel> capture;
};

// Records an installation of the ids on the server that runs for a long time.
inline void startLongInstallation(osim::Server& server, const std::vector<std::string>& ids)
{
    server.update("updates.json", [&](osim::Json& doc) {
        osim::JsonArray list = new Poco::JSON::Array;
        for (const auto& id : ids) {
            list->add(id);
        }
        osim::Json inst = new Poco::JSON::Object;
        inst->set("kind", std::string("patches"));
        inst->set("ids", list);
        inst->set("start", osim::updates::now());
        inst->set("perItem", 1000);
        inst->set("done", 0);
        doc->getArray("installations")->add(inst);
        return true;
    });
}

// Progress callbacks recorded as "name|stage|number|message".
struct Progress
{
    static void record(const char* name, IVelmarUpdatePortal::Stage stage, int number, const char* message,
                       void* context)
    {
        static_cast<Progress*>(context)->lines.push_back(std::string(name) + "|" + std::to_string(int(stage)) + "|" +
                                                        std::to_string(number) + "|" + message);
    }
    std::vector<std::string> lines;
};

} // namespace updater_test
