// Runs the real Ombrix against simulated servers in a private simulator root.
// The program is started through a link in a private folder, so that its
// configuration file ("Ombrix.properties") lies beside it; its temporary
// folder (default log, work folder) is private too.
#pragma once

#include "tests/support/RunProcess.h"
#include "tests/support/SimRoot.h"
#include "tests/support/TestFiles.h"

#include <Poco/DateTimeParser.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <Poco/UTF8Encoding.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvt_test {

using Json = Poco::JSON::Object::Ptr;

// What a run printed, both streams.
inline std::string Output(const RunResult& r)
{
    return r.out + r.err;
}

inline bool ValidUTF8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const int n = utf8.sequenceLength(p, int(end - p));
        if (n <= 0 || !utf8.isLegal(p, n)) {
            return false;
        }
        p += n;
    }
    return true;
}

// skipRaw: lines that are no valid JSON are passed over (the simulator
// journals texts in the server's own encoding as they are).
inline std::vector<Json> ReadJsonLines(const std::string& path, bool skipRaw = false)
{
    std::vector<Json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        try {
            lines.push_back(Poco::JSON::Parser().parse(line).extract<Json>());
        } catch (const Poco::Exception&) {
            if (!skipRaw) {
                throw;
            }
        }
    }
    return lines;
}

// The longest time between two consecutive log lines of a run's output, in
// milliseconds, with the line that ended it; -1 when fewer than two lines
// carry a time.
struct QuietSpan {
    long ms = -1;
    std::string endedBy;
};
inline QuietSpan LongestQuiet(const std::string& output)
{
    static const std::regex stamped(R"(^\d+> (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) )");
    QuietSpan longest;
    Poco::Timestamp previous;
    bool any = false;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, stamped)) {
            continue;
        }
        int tz = 0;
        const Poco::Timestamp t = Poco::DateTimeParser::parse("%Y-%m-%d %H:%M:%S.%i", m[1].str(), tz).timestamp();
        if (any && (t - previous) / 1000 > longest.ms) {
            longest.ms = long((t - previous) / 1000);
            longest.endedBy = line;
        }
        previous = t;
        any = true;
    }
    return longest;
}

class OmbrixHarness
{
public:
    // The secret every run's configuration holds; no output may show it.
    static constexpr const char* kSecret = "hunter2-proxy-secret";

    OmbrixHarness()
    {
        Poco::File(dir.file("bin")).createDirectories();
        Poco::File(dir.file("tmp")).createDirectories();
        if (::symlink(OMBRIX_BIN, program().c_str()) != 0) {
            throw std::runtime_error("cannot link the program");
        }
        config["Brimlet.JournalFile"] = journalFile();
        config["Brimlet.StatusFile"] = dir.file("status.jsonl");
        config["DBPath"] = dbPath();
        config["Proxy.Enabled"] = "True";
        config["Proxy.Server"] = "127.0.0.1";
        config["Proxy.Password"] = kSecret;
    }

    std::string program() const { return dir.file("bin/Ombrix"); }
    std::string dbPath() const { return dir.file("printers.db"); }
    std::string journalFile() const { return dir.file("brimlet.jsonl"); }
    // The program's own work folder under its private temporary folder.
    std::string workFolder() const { return dir.file("tmp/Ombrix-work-" + std::to_string(::getuid())); }

    RunResult Run(const std::vector<std::string>& args)
    {
        std::string properties;
        for (const auto& kv : config) {
            properties += kv.first + " = " + kv.second + "\n";
        }
        WriteFile(dir.file("bin/Ombrix.properties"), properties);
        if (Poco::File(journalFile()).exists()) {
            Poco::File(journalFile()).remove();
        }
        RunOptions options;
        options.workingDir = dir.path();
        options.env["TMPDIR"] = dir.file("tmp");
        RunResult r = RunProcess(program(), args, options);
        EXPECT_EQ(r.out.find(kSecret), std::string::npos);
        EXPECT_EQ(r.err.find(kSecret), std::string::npos);
        return r;
    }

    static RunResult PrintSim(const std::vector<std::string>& args)
    {
        RunResult r = RunProcess(PRINTSIM_BIN, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }
    static void CreateServer(const std::string& kind, const std::string& address)
    {
        PrintSim({"create", kind, address});
    }
    // A "colour" source retrieved into the package and a "colour2" target to
    // apply it to; false when the retrieval failed.
    bool ColourPackageAndTarget(const std::string& source, const std::string& target, const std::string& package)
    {
        CreateServer("colour", source);
        CreateServer("colour2", target);
        return Run({source, "--ImportPath=" + package}).exitCode == 0;
    }

    // Rows of a query through the sqlite3 command, columns joined by "|".
    std::vector<std::string> Sql(const std::string& query) const
    {
        RunResult r = RunProcess("sqlite3", {"-batch", dbPath(), query});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> rows;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        return rows;
    }

    // The reporting library's entry points in the last run, in order.
    std::vector<std::string> BrimletEvents(Json* initialize = nullptr) const
    {
        std::vector<std::string> events;
        if (!Poco::File(journalFile()).exists()) {
            return events;
        }
        for (const auto& line : ReadJsonLines(journalFile())) {
            events.push_back(line->getValue<std::string>("event"));
            if (initialize && events.back() == "initialize") {
                *initialize = line;
            }
        }
        return events;
    }

    // The simulator's journal of a server: calls by name.
    static std::vector<Json> SimJournal(const std::string& address)
    {
        const std::string path = SimRootPath() + "/" + address + "/journal.jsonl";
        return Poco::File(path).exists() ? ReadJsonLines(path, true) : std::vector<Json>{};
    }
    static int CallCount(const std::string& address, const std::string& function)
    {
        int n = 0;
        for (const auto& line : SimJournal(address)) {
            n += line->getValue<std::string>("fn") == function;
        }
        return n;
    }
    // The last unload must have found nothing outstanding and no bad release.
    static void ExpectCleanUnload(const std::string& address)
    {
        Json last;
        for (const auto& line : SimJournal(address)) {
            if (line->getValue<std::string>("fn") == "ostrel_unload") {
                last = line->getObject("args");
            }
        }
        ASSERT_TRUE(last) << "no ostrel_unload in the journal of " << address;
        EXPECT_EQ(last->getValue<int>("outstanding"), 0) << address;
        EXPECT_EQ(last->getValue<int>("badReleases"), 0) << address;
    }

    std::map<std::string, std::string> config;
    TempDir dir;

private:
    static std::string SimRootPath()
    {
        const char* root = ::getenv("OSTREL_SIM_ROOT");
        return root ? root : "";
    }

    SimRoot sim_;
};

} // namespace kvt_test
