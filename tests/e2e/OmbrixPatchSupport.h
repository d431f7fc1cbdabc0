// Patch runs of Ombrix: server A's patch log (P1, P2) in a package applied
// to server B (P1), B's updater state read and changed while no program
// runs, the saved sync session in the printer database, and an apply killed
// at a chosen moment.
#pragma once

#include "tests/e2e/OmbrixFaultsSupport.h"

#include <Poco/File.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kvt_test {

inline std::string SimFile(const std::string& address, const std::string& name)
{
    return SimDir(address) + "/" + name;
}

inline Json ReadJson(const std::string& path)
{
    return Poco::JSON::Parser().parse(ReadFile(path)).extract<Json>();
}

// Changes a server's updater state while no program runs.
inline void SetUpdates(const std::string& address, const std::function<void(Json&)>& change)
{
    Json doc = ReadJson(SimFile(address, "updates.json"));
    change(doc);
    std::ostringstream out;
    doc->stringify(out);
    WriteFile(SimFile(address, "updates.json"), out.str());
}

inline std::vector<std::string> Installed(const std::string& address)
{
    std::vector<std::string> ids;
    Poco::JSON::Array::Ptr list = ReadJson(SimFile(address, "updates.json"))->getArray("installed");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        ids.push_back(list->getObject(unsigned(i))->getValue<std::string>("update_id"));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Takes an installed patch off the server again, so that an apply needs it.
inline void Uninstall(const std::string& address, const std::string& id)
{
    SetUpdates(address, [&](Json& doc) {
        Poco::JSON::Array::Ptr list = doc->getArray("installed");
        Poco::JSON::Array::Ptr kept = new Poco::JSON::Array;
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            if (list->getObject(unsigned(i))->getValue<std::string>("update_id") != id) {
                kept->add(list->get(unsigned(i)));
            }
        }
        doc->set("installed", kept);
    });
}

inline std::string LockId(const std::string& address)
{
    Json lock = ReadJson(SimFile(address, "updates.json"))->getObject("lock");
    return lock ? lock->getValue<std::string>("id") : std::string();
}

inline bool Installing(const std::string& address, const std::string& kind)
{
    Poco::JSON::Array::Ptr work = ReadJson(SimFile(address, "updates.json"))->getArray("installations");
    for (std::size_t i = 0; work && i < work->size(); ++i) {
        if (work->getObject(unsigned(i))->optValue<std::string>("kind", "") == kind) {
            return true;
        }
    }
    return false;
}

// The "RKNG" text of an item path in a summary manifest ("(none)" when absent).
inline std::string Reckoning(const std::string& zip, const std::vector<std::string>& path)
{
    const Json node = Node(Manifest(zip), path);
    return node && node->has("RKNG") ? node->getValue<std::string>("RKNG") : std::string("(none)");
}

class OmbrixPatchRun : public ::testing::Test
{
protected:
    static constexpr const char* kA = "10.18.0.1"; // history P1, P2
    static constexpr const char* kB = "10.18.0.2"; // history P1

    void SetUp() override
    {
        OmbrixHarness::CreateServer("colour2", kA);
        OmbrixHarness::CreateServer("colour", kB);
        ASSERT_EQ(h.Run({kA, "--ImportPath=" + package}).exitCode, 0);
    }

    std::vector<std::string> ApplyArgs() const
    {
        std::vector<std::string> args{kB, "--ExportPath=" + package, "--ExportManifestPath=" + summary};
        args.insert(args.end(), selection.begin(), selection.end());
        return args;
    }

    // The saved sync session in the printer database ("{}" when cleared).
    Json Saved()
    {
        for (const auto& row : h.Sql("SELECT syncstate FROM VelmarPrinterInformation")) {
            if (!row.empty() && row != "{}") {
                return Poco::JSON::Parser().parse(row).extract<Json>();
            }
        }
        return new Poco::JSON::Object;
    }
    std::string SavedText()
    {
        const std::vector<std::string> rows = h.Sql("SELECT syncstate FROM VelmarPrinterInformation");
        return rows.empty() ? std::string() : rows.front();
    }

    // Runs Ombrix with args (the apply to B by default) and kills it
    // (SIGKILL, by its id) once ready() holds, after act() when given; false
    // when ready() never held. Documents being written while ready() reads
    // them count as not ready yet.
    bool RunAndKillWhen(const std::function<bool()>& ready, std::string* output,
                        const std::function<void()>& act = nullptr, std::vector<std::string> args = {})
    {
        bool hit = false;
        *output = RunAndActWhen(
            h, args.empty() ? ApplyArgs() : args,
            [&] {
                try {
                    return ready();
                } catch (const Poco::Exception&) {
                    return false;
                }
            },
            [&](Poco::ProcessHandle& child) {
                if (act) {
                    act();
                }
                if (Poco::Process::isRunning(child)) {
                    Poco::Process::kill(child);
                }
            },
            &hit);
        return hit;
    }

    // Applies the package to B and kills the run while B installs (kind
    // "support": updater support B lacks, else "patches"), once the saved
    // session says so; B's installation takes `seconds`. False (output
    // given) when that moment never came.
    ::testing::AssertionResult KillWhileInstalling(const std::string& kind, int seconds)
    {
        const bool support = kind == "support";
        SetUpdates(kB, [&](Json& doc) {
            if (support) {
                doc->set("supported", false);
            }
            doc->set(support ? "supportSeconds" : "installSeconds", seconds);
        });
        const std::string patchop = support ? "applyingzelto" : "applyingpatches";
        std::string output;
        if (RunAndKillWhen(
                [&] { return Installing(kB, kind) && Saved()->optValue<std::string>("patchop", "") == patchop; },
                &output)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << output;
    }

    std::vector<std::string> ApplyArgsWithoutResume() const
    {
        std::vector<std::string> args = ApplyArgs();
        args.push_back("--AllowResume=false");
        return args;
    }

    // What a finished apply of the package leaves: the summary at the saved
    // path, the session cleared, its files gone, B patched and its lock free.
    void ExpectFinished(const std::string& syncfile, const std::string& tempdir)
    {
        EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch0"}), "success:already installed");
        EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:patch applied");
        EXPECT_EQ(Reckoning(summary, {"patchlog"}), "success:patches applied");
        if (selection.empty()) {
            EXPECT_NE(Reckoning(summary, {"logicalprinters"}), "(none)") << "the reckoning from before the kill";
        }
        EXPECT_EQ(Saved()->size(), 0u);
        EXPECT_FALSE(Poco::File(syncfile).exists()) << syncfile;
        EXPECT_FALSE(Poco::File(tempdir).exists()) << tempdir;
        EXPECT_EQ(Installed(kB), (std::vector<std::string>{"P1", "P2"}));
        EXPECT_EQ(LockId(kB), "");
        OmbrixHarness::ExpectCleanUnload(kB);
    }

    // A later apply that needs a patch: P2 taken off B again and installed
    // under a lock of its own.
    void ExpectALaterPatchApplySucceeds()
    {
        Uninstall(kB, "P2");
        RunResult r = h.Run(ApplyArgs());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("Success: full configuration applied"));
        EXPECT_THAT(r.out + r.err, ::testing::Not(::testing::HasSubstr("failed aquire lock")));
        EXPECT_EQ(Reckoning(summary, {"patchlog", "patches", "patch1"}), "success:patch applied");
        EXPECT_EQ(Installed(kB), (std::vector<std::string>{"P1", "P2"}));
        EXPECT_EQ(LockId(kB), "");
    }

    OmbrixHarness h;
    std::string package = h.dir.file("a.zip");
    std::string summary = h.dir.file("summary.zip");
    // Options every apply of the package adds (a selection).
    std::vector<std::string> selection;
};

} // namespace kvt_test
