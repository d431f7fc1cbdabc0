// printsim: creates simulated print servers from fixtures, shows and compares
// them, sets faults, conditions and event schedules, reads journals and
// status files.
#include "tools/printsim/Fixture.h"
#include "tools/printsim/Summary.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

namespace {

const char* kUsage = R"(usage: printsim [--root DIR] COMMAND ...
  create FIXTURE ADDRESS [--media N] [--columns N] [--profiles N] [--profile-bytes N] [--all-features]
                                 FIXTURE: colour, colour2, bw, macroman, factory; --all-features
                                 gives colour2 every capability of colour
  show ADDRESS [DOCUMENT]        the server's documents as JSON
  compare ADDRESS ADDRESS        differences of the configurations (exit 1 when any)
  fault ADDRESS FUNCTION [--status N] [--from N] [--count N] [--delay-ms N]
  fault ADDRESS --clear [FUNCTION]
  condition ADDRESS NAME VALUE   unreachable true|false, noSerial true|false,
                                 colorUnavailable true|false, colorBusy SECONDS,
                                 reboot SECONDS [--in SECONDS]
  events ADDRESS FAMILY (--after S | --every S [--for S] [--start S]) [--event JSON]
  events ADDRESS --clear [FAMILY]
  journal ADDRESS [--fn NAME] [--summary]
  status FILE                    the lines of a reporting status file
  summary ZIP                    per section of a sync package's manifest: items,
                                 applied, equal, skipped, warned about, failed;
                                 then the failed items with their reasons
The simulator root is --root, else $OSTREL_SIM_ROOT, else <tmp>/ostrel-sim.
)";

struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> options; // "--x" -> value ("" for flags)
    bool flag(const std::string& name) const { return options.count(name) > 0; }
    std::string option(const std::string& name, const std::string& fallback = "") const
    {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    double number(const std::string& name, double fallback) const
    {
        auto it = options.find(name);
        if (it == options.end()) {
            return fallback;
        }
        double v = 0;
        if (!Poco::NumberParser::tryParseFloat(it->second, v)) {
            throw std::runtime_error("option " + name + " needs a number, not \"" + it->second + "\"");
        }
        return v;
    }
};

const std::vector<std::string> kFlags = {"--clear", "--summary", "--help", "--all-features"};

Args parseArgs(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("--", 0) == 0) {
            if (std::find(kFlags.begin(), kFlags.end(), w) != kFlags.end()) {
                a.options[w] = "";
            } else if (i + 1 < argc) {
                a.options[w] = argv[++i];
            } else {
                throw std::runtime_error("option " + w + " needs a value");
            }
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<osim::Server> existing(const std::string& address)
{
    auto server = osim::findServer(address);
    if (!server) {
        throw std::runtime_error("no simulated server " + address + " under " + osim::rootDir());
    }
    return server;
}

int create(const Args& a)
{
    if (a.words.size() != 3) {
        throw std::runtime_error("create needs FIXTURE ADDRESS");
    }
    printsim::FixtureSpec fixture;
    fixture.kind = a.words[1];
    fixture.address = a.words[2];
    if (fixture.kind != "colour" && fixture.kind != "colour2" && fixture.kind != "bw" && fixture.kind != "macroman" &&
        fixture.kind != "factory") {
        throw std::runtime_error("unknown fixture \"" + fixture.kind + "\" (colour, colour2, bw, macroman, factory)");
    }
    fixture.media = int(a.number("--media", 0));
    fixture.mediaColumns = int(a.number("--columns", 0));
    fixture.profiles = int(a.number("--profiles", 0));
    fixture.profileBytes = std::size_t(a.number("--profile-bytes", 0));
    fixture.allFeatures = a.flag("--all-features");
    if (fixture.allFeatures && fixture.kind != "colour2") {
        throw std::runtime_error("--all-features is for the fixture colour2");
    }
    const std::string dir = osim::serverDir(fixture.address);
    if (Poco::File(dir).exists()) {
        throw std::runtime_error("server " + fixture.address + " exists already: " + dir);
    }
    Poco::File(dir).createDirectories();
    auto server = osim::findServer(fixture.address);
    printsim::seedServerInfo(*server, fixture);
    printsim::seedPrinters(*server, fixture);
    printsim::seedCatalog(*server, fixture);
    printsim::seedColour(*server, fixture);
    printsim::seedUpdates(*server, fixture);
    std::cout << dir << std::endl;
    return 0;
}

void showFolder(osim::Server& server, const std::string& rel, Poco::JSON::Object& out)
{
    Poco::File dir(rel.empty() ? server.dir() : server.path(rel));
    std::vector<std::string> names;
    dir.list(names);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        if (Poco::File(server.path(child)).isDirectory()) {
            showFolder(server, child, out);
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            out.set(child, server.read(child));
        }
    }
}

int show(const Args& a)
{
    if (a.words.size() < 2) {
        throw std::runtime_error("show needs ADDRESS");
    }
    auto server = existing(a.words[1]);
    if (a.words.size() > 2) {
        std::cout << osim::stringify(server->read(a.words[2]), 2) << std::endl;
        return 0;
    }
    Poco::JSON::Object::Ptr all = new Poco::JSON::Object;
    showFolder(*server, "", *all);
    std::cout << osim::stringify(all, 2) << std::endl;
    return 0;
}

std::string scalar(const Poco::Dynamic::Var& v)
{
    if (v.isEmpty()) {
        return "null";
    }
    return v.isString() ? "\"" + v.toString() + "\"" : v.toString();
}

// Prints one line per differing path; returns the number of differences.
int diff(const std::string& path, const Poco::Dynamic::Var& a, const Poco::Dynamic::Var& b, std::ostream& out)
{
    auto asObject = [](const Poco::Dynamic::Var& v) -> osim::Json {
        return v.type() == typeid(osim::Json) ? v.extract<osim::Json>() : nullptr;
    };
    auto asArray = [](const Poco::Dynamic::Var& v) -> osim::JsonArray {
        return v.type() == typeid(osim::JsonArray) ? v.extract<osim::JsonArray>() : nullptr;
    };
    osim::Json oa = asObject(a), ob = asObject(b);
    if (oa && ob) {
        int n = 0;
        std::vector<std::string> keys;
        oa->getNames(keys);
        std::vector<std::string> kb;
        ob->getNames(kb);
        keys.insert(keys.end(), kb.begin(), kb.end());
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const auto& k : keys) {
            n += diff(path + "/" + k, oa->get(k), ob->get(k), out);
        }
        return n;
    }
    osim::JsonArray aa = asArray(a), ab = asArray(b);
    if (aa && ab) {
        int n = 0;
        std::size_t size = std::max(aa->size(), ab->size());
        for (std::size_t i = 0; i < size; ++i) {
            n += diff(path + "/" + std::to_string(i), i < aa->size() ? aa->get(unsigned(i)) : Poco::Dynamic::Var(),
                      i < ab->size() ? ab->get(unsigned(i)) : Poco::Dynamic::Var(), out);
        }
        return n;
    }
    if (oa || ob || aa || ab) {
        out << path << ": " << (oa || aa ? "structure" : scalar(a)) << " != " << (ob || ab ? "structure" : scalar(b))
            << "\n";
        return 1;
    }
    if (scalar(a) != scalar(b)) {
        out << path << ": " << scalar(a) << " != " << scalar(b) << "\n";
        return 1;
    }
    return 0;
}

int compare(const Args& a)
{
    if (a.words.size() != 3) {
        throw std::runtime_error("compare needs two addresses");
    }
    auto x = existing(a.words[1]);
    auto y = existing(a.words[2]);
    using Fn = osim::Json (*)(osim::Server&);
    const std::vector<std::pair<std::string, Fn>> sections = {{"server", printsim::compareServerInfo},
                                                              {"printers", printsim::comparePrinters},
                                                              {"catalog", printsim::compareCatalog},
                                                              {"colour", printsim::compareColour},
                                                              {"updates", printsim::compareUpdates}};
    int total = 0;
    for (const auto& s : sections) {
        std::ostringstream lines;
        int n = diff(s.first, Poco::Dynamic::Var(s.second(*x)), Poco::Dynamic::Var(s.second(*y)), lines);
        total += n;
        std::cout << lines.str();
    }
    std::cout << (total == 0 ? "equal" : std::to_string(total) + " difference(s)") << std::endl;
    return total == 0 ? 0 : 1;
}

int fault(const Args& a)
{
    if (a.words.size() < 2) {
        throw std::runtime_error("fault needs ADDRESS");
    }
    auto server = existing(a.words[1]);
    const std::string function = a.words.size() > 2 ? a.words[2] : "";
    if (a.flag("--clear")) {
        server->update("faults.json", [&](osim::Json& doc) {
            for (const char* member : {"functions", "calls"}) {
                osim::Json o = doc->getObject(member);
                if (o && !function.empty()) {
                    o->remove(function);
                } else if (o) {
                    doc->remove(member);
                }
            }
            return true;
        });
        return 0;
    }
    if (function.empty()) {
        throw std::runtime_error("fault needs FUNCTION or --clear");
    }
    server->update("faults.json", [&](osim::Json& doc) {
        osim::Json fns = doc->getObject("functions");
        if (!fns) {
            fns = new Poco::JSON::Object;
            doc->set("functions", fns);
        }
        osim::Json f = new Poco::JSON::Object;
        f->set("status", int(a.number("--status", OSTREL_E_FAIL)));
        f->set("from", long(a.number("--from", 1)));
        f->set("count", long(a.number("--count", 0)));
        f->set("delayMs", long(a.number("--delay-ms", 0)));
        fns->set(function, f);
        if (osim::Json calls = doc->getObject("calls")) {
            calls->remove(function); // counting starts again
        }
        return true;
    });
    return 0;
}

bool boolWord(const std::string& w)
{
    if (w == "true") {
        return true;
    }
    if (w == "false") {
        return false;
    }
    throw std::runtime_error("expected true or false, not \"" + w + "\"");
}

int condition(const Args& a)
{
    if (a.words.size() != 4) {
        throw std::runtime_error("condition needs ADDRESS NAME VALUE");
    }
    auto server = existing(a.words[1]);
    const std::string name = a.words[2], value = a.words[3];
    double seconds = 0;
    if ((name == "colorBusy" || name == "reboot") && !Poco::NumberParser::tryParseFloat(value, seconds)) {
        throw std::runtime_error(name + " needs a number of seconds");
    }
    server->update("faults.json", [&](osim::Json& doc) {
        osim::Json c = doc->getObject("conditions");
        if (!c) {
            c = new Poco::JSON::Object;
            doc->set("conditions", c);
        }
        if (name == "colorBusy") {
            c->set("colorBusyUntil", now() + seconds);
        } else if (name == "reboot") {
            osim::Json r = new Poco::JSON::Object;
            r->set("at", now() + a.number("--in", 0));
            r->set("seconds", seconds);
            c->set("reboot", r);
        } else if (name == "unreachable" || name == "noSerial" || name == "colorUnavailable") {
            c->set(name, boolWord(value));
        } else {
            throw std::runtime_error("unknown condition \"" + name + "\"");
        }
        return true;
    });
    return 0;
}

int events(const Args& a)
{
    if (a.words.size() < 2) {
        throw std::runtime_error("events needs ADDRESS");
    }
    auto server = existing(a.words[1]);
    const std::string family = a.words.size() > 2 ? a.words[2] : "";
    if (a.flag("--clear")) {
        server->update("events.json", [&](osim::Json& doc) {
            if (family.empty()) {
                doc = new Poco::JSON::Object;
            } else {
                doc->remove(family);
            }
            return true;
        });
        return 0;
    }
    if (family.empty() || (!a.flag("--after") && !a.flag("--every"))) {
        throw std::runtime_error("events needs FAMILY and --after or --every");
    }
    osim::Json entry = new Poco::JSON::Object;
    if (a.flag("--after")) {
        entry->set("after", a.number("--after", 0));
    } else {
        entry->set("every", a.number("--every", 1));
        entry->set("for", a.number("--for", 86400));
        entry->set("start", a.number("--start", a.number("--every", 1)));
    }
    if (a.flag("--event")) {
        entry->set("event", osim::parse(a.option("--event")));
    }
    server->update("events.json", [&](osim::Json& doc) {
        osim::JsonArray list = doc->getArray(family);
        if (!list) {
            list = new Poco::JSON::Array;
            doc->set(family, list);
        }
        list->add(entry);
        return true;
    });
    return 0;
}

int journal(const Args& a)
{
    if (a.words.size() != 2) {
        throw std::runtime_error("journal needs ADDRESS");
    }
    auto server = existing(a.words[1]);
    std::ifstream in(server->path("journal.jsonl"));
    const std::string only = a.option("--fn");
    std::map<std::string, std::pair<int, int>> counts; // calls, failures
    std::string lastUnload = "none";
    for (std::string line; std::getline(in, line);) {
        osim::Json o;
        try {
            o = osim::parse(line);
        } catch (const Poco::Exception&) {
            continue;
        }
        const std::string fn = o->optValue<std::string>("fn", "");
        if (!only.empty() && fn != only) {
            continue;
        }
        if (!a.flag("--summary")) {
            std::cout << line << "\n";
            continue;
        }
        auto& c = counts[fn];
        c.first++;
        if (o->optValue<int>("status", 0) != 0) {
            c.second++;
        }
        if (fn == "ostrel_unload" && o->getObject("args")) {
            lastUnload = osim::stringify(o->getObject("args"));
        }
    }
    if (a.flag("--summary")) {
        for (const auto& c : counts) {
            std::cout << c.first << " " << c.second.first << " calls, " << c.second.second << " failed\n";
        }
        std::cout << "last unload: " << lastUnload << "\n";
    }
    return 0;
}

int status(const Args& a)
{
    if (a.words.size() != 2) {
        throw std::runtime_error("status needs FILE");
    }
    std::ifstream in(a.words[1]);
    if (!in) {
        throw std::runtime_error("cannot read " + a.words[1]);
    }
    for (std::string line; std::getline(in, line);) {
        try {
            osim::Json o = osim::parse(line);
            std::cout << "[" << o->optValue<std::string>("state", "") << "] " << o->optValue<std::string>("line", "")
                      << "\n";
        } catch (const Poco::Exception&) {
            std::cout << line << "\n";
        }
    }
    return 0;
}

int summary(const Args& a)
{
    if (a.words.size() != 2) {
        throw std::runtime_error("summary needs ZIP");
    }
    printsim::printSummary(printsim::readManifestEntry(a.words[1]), std::cout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        Args a = parseArgs(argc, argv);
        if (a.flag("--root")) {
            ::setenv("OSTREL_SIM_ROOT", a.option("--root").c_str(), 1);
        }
        if (a.words.empty() || a.words[0] == "help" || a.flag("--help")) {
            std::cout << kUsage;
            return a.words.empty() && !a.flag("--help") ? 2 : 0;
        }
        const std::map<std::string, int (*)(const Args&)> commands = {
            {"create", create}, {"show", show},     {"compare", compare}, {"fault", fault},
            {"condition", condition}, {"events", events}, {"journal", journal}, {"status", status}, {"summary", summary}};
        auto it = commands.find(a.words[0]);
        if (it == commands.end()) {
            std::cerr << "printsim: unknown command \"" << a.words[0] << "\"\n" << kUsage;
            return 2;
        }
        return it->second(a);
    } catch (const Poco::Exception& e) {
        std::cerr << "printsim: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "printsim: " << e.what() << std::endl;
    }
    return 2;
}
