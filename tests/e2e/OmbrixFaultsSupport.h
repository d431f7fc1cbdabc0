// Fault runs of Ombrix applies: a server's configuration as items by name
// (so that two servers, or one server before and after, compare item by
// item whatever ids they gave), the failed items of a summary manifest, and
// an apply killed or interrupted at a chosen moment.
#pragma once

#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/DigestEngine.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Stopwatch.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvt_test {

using Items = std::map<std::string, std::string>;

inline std::string SimDir(const std::string& address)
{
    const char* root = ::getenv("OSTREL_SIM_ROOT");
    return std::string(root ? root : "") + "/" + address;
}

inline std::string Digest(const std::string& bytes)
{
    Poco::SHA1Engine sha;
    sha.update(bytes);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

inline std::string Text(const Poco::Dynamic::Var& value)
{
    if (value.isEmpty()) {
        return "";
    }
    if (value.isString()) {
        return value.toString();
    }
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// A server's configuration as "kind:name" -> value. Profile ids ("%n"),
// measurement ids ("%Mn") and media ids are replaced by what they name, so
// an item given another id by a later run still compares equal.
class ServerItems
{
public:
    explicit ServerItems(const std::string& address)
    {
        const std::string shown = OmbrixHarness::PrintSim({"show", address}).out;
        Json doc = Poco::JSON::Parser().parse(shown).extract<Json>();
        const std::string dir = SimDir(address);

        std::vector<std::string> names;
        doc->getNames(names);
        // Profiles and media first: the names that ids translate to.
        for (const auto& name : names) {
            if (name.rfind("icc/", 0) == 0) {
                Json p = doc->getObject(name);
                const std::string desc = p->getValue<std::string>("description");
                profiles_[p->getValue<std::string>("id")] = "icc{" + desc + "}";
                Json props = p->getObject("properties");
                if (props && props->has("MEAS")) {
                    profiles_[props->getValue<std::string>("MEAS")] = "meas{" + desc + "}";
                }
            } else if (name.rfind("catalog/media/", 0) == 0) {
                Json m = doc->getObject(name);
                Json v = m->getObject("values");
                media_[m->getValue<long>("mid")] =
                    v->optValue<std::string>("DescriptiveName", "") + v->optValue<std::string>("Dimension", "");
            }
        }
        std::map<std::string, std::vector<std::string>> multi; // names that may repeat
        for (const auto& name : names) {
            Json o = doc->getObject(name);
            if (name.rfind("icc/", 0) == 0) {
                Json props = o->getObject("properties");
                if (props) {
                    // Ids and the install time are the server's own.
                    props->remove("MEAS");
                    props->remove("DATETIME");
                }
                const std::string id = o->getValue<std::string>("id");
                o->remove("id");
                const std::string bytes = ReadFile(dir + "/icc/" + id.substr(1) + ".icc");
                multi["profile:" + o->getValue<std::string>("description")].push_back(Ids(Text(o)) + " bytes " +
                                                                                       Digest(bytes));
            } else if (name.rfind("catalog/media/", 0) == 0) {
                Json v = o->getObject("values");
                // Media name their profiles by number, without the "%".
                for (const char* side : {"FrontColorProfile", "BackColorProfile"}) {
                    const std::string id = v->optValue<std::string>(side, "");
                    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
                        v->set(side, "%" + id);
                    }
                }
                multi["media:" + media_[o->getValue<long>("mid")]].push_back(Ids(Text(v)));
            } else if (name == "catalog/catalog.json") {
                Poco::JSON::Array::Ptr trays = o->getArray("trays");
                for (std::size_t i = 0; trays && i < trays->size(); ++i) {
                    Json t = trays->getObject(unsigned(i));
                    const long mid = t->getValue<long>("mid");
                    items["tray:" + t->getValue<std::string>("name")] = mid > 0 ? "media{" + media_[mid] + "}" : "none";
                }
            } else if (name == "printers.json") {
                Poco::JSON::Array::Ptr list = o->getArray("printers");
                for (std::size_t i = 0; list && i < list->size(); ++i) {
                    Json lp = list->getObject(unsigned(i));
                    items["lp:" + lp->getValue<std::string>("name")] = Attributes(lp->getArray("attributes"));
                }
            } else if (name == "resources/preset.json") {
                Poco::JSON::Array::Ptr list = o->getArray("resources");
                for (std::size_t i = 0; list && i < list->size(); ++i) {
                    Json r = list->getObject(unsigned(i));
                    std::string value = Attributes(r->getArray("attributes"));
                    Json files = r->getObject("files");
                    std::vector<std::string> keys;
                    if (files) {
                        files->getNames(keys);
                    }
                    for (const auto& key : keys) {
                        value += " file " + key + "=" +
                                 Digest(ReadFile(dir + "/" + files->getObject(key)->getValue<std::string>("store")));
                    }
                    items["preset:" + r->getValue<std::string>("name")] = value;
                }
            } else if (name == "colour/properties.json") {
                Json props = o->getObject("properties");
                std::vector<std::string> keys;
                props->getNames(keys);
                for (const auto& key : keys) {
                    items["colour:" + Ids(key)] = Ids(Text(props->get(key)));
                }
            } else if (name == "colour/defaults.json") {
                Json keys = o->getObject("keys");
                std::vector<std::string> names;
                keys->getNames(names);
                for (const auto& key : names) {
                    // Defaults name profiles by number, without the "%".
                    Json d = keys->getObject(key);
                    const std::string value = d->optValue<std::string>("default", "");
                    items["default:" + key] = d->has("profileType") && !value.empty() &&
                                                      std::isdigit(static_cast<unsigned char>(value[0]))
                                                  ? Ids("%" + value)
                                                  : value;
                }
            } else if (name == "colour/spot.json") {
                Json seps = o->getObject("separations");
                std::vector<std::string> keys;
                seps->getNames(keys);
                for (const auto& key : keys) {
                    items["spot:" + key] = Ids(Text(seps->get(key)));
                }
            }
        }
        for (auto& m : multi) {
            std::sort(m.second.begin(), m.second.end());
            std::string joined;
            for (const auto& v : m.second) {
                joined += (joined.empty() ? "" : " | ") + v;
            }
            items[m.first] = joined;
        }
        // Files written on the server outside the frameworks' own documents (preflight rules).
        Files(dir + "/files", "");
    }

    Items items;

private:
    // The order the server lists attributes (and their children) in is not
    // part of the item: an apply writes them in name order.
    static std::string Attributes(const Poco::JSON::Array::Ptr& list)
    {
        std::vector<std::string> parts;
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            Json attribute = list->getObject(unsigned(i));
            Poco::JSON::Array::Ptr children = attribute ? attribute->getArray("children") : nullptr;
            if (children) {
                attribute->set("children", Attributes(children));
            }
            parts.push_back(Text(list->get(unsigned(i))));
        }
        std::sort(parts.begin(), parts.end());
        std::string joined;
        for (const auto& p : parts) {
            joined += p + ";";
        }
        return joined;
    }

    // Profile and measurement ids by what they name ("%7" -> "icc{desc}").
    std::string Ids(const std::string& text) const
    {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '%') {
                std::size_t j = i + 1;
                if (j < text.size() && text[j] == 'M') {
                    ++j;
                }
                const std::size_t digits = j;
                while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
                    ++j;
                }
                if (j > digits) {
                    auto it = profiles_.find(text.substr(i, j - i));
                    out += it != profiles_.end() ? it->second : "unknown{" + text.substr(i, j - i) + "}";
                    i = j;
                    continue;
                }
            }
            out += text[i++];
        }
        return out;
    }

    void Files(const std::string& path, const std::string& relative)
    {
        if (!Poco::File(path).exists()) {
            return;
        }
        for (Poco::DirectoryIterator it(path), end; it != end; ++it) {
            const std::string rel = relative + "/" + it.name();
            if (it->isDirectory()) {
                Files(it->path(), rel);
            } else {
                items["file:" + rel] = Digest(ReadFile(it->path()));
            }
        }
    }

    std::map<std::string, std::string> profiles_;
    std::map<long, std::string> media_;
};

// A package retrieved from a source server (in the fixture's SetUp) and
// applied to targets, patching through the simulated updater.
class PackageApplies
{
protected:
    PackageApplies() { h.config["VUPath"] = TROVANE_PATH; }

    // The source's configuration retrieved into the package.
    void Retrieve(const std::string& source)
    {
        RunResult r = h.Run({source, "--ImportPath=" + package});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Server `source` (colour) and targets (colour2 with every capability)
    // made, and the source retrieved.
    void RetrieveForTargets(const std::string& source, const std::vector<std::string>& targets)
    {
        OmbrixHarness::CreateServer("colour", source);
        for (const auto& target : targets) {
            OmbrixHarness::PrintSim({"create", "colour2", target, "--all-features"});
        }
        Retrieve(source);
    }
    // An apply of the package (or of another `zip`) to `address` that writes
    // its summary manifest to `summaryZip`, with more options.
    std::vector<std::string> ApplyArgs(const std::string& address, const std::string& summaryZip,
                                       const std::vector<std::string>& more = {}, const std::string& zip = "") const
    {
        std::vector<std::string> args{address, "--ExportPath=" + (zip.empty() ? package : zip),
                                      "--ExportManifestPath=" + summaryZip};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    RunResult Apply(const std::string& address, const std::string& summaryZip,
                    const std::vector<std::string>& more = {}, const std::string& zip = "")
    {
        return h.Run(ApplyArgs(address, summaryZip, more, zip));
    }
    // The saved sync sessions that hold anything (an empty object counts as none).
    std::vector<std::string> StoredSessions() const
    {
        return h.Sql("SELECT syncstate FROM VelmarPrinterInformation WHERE syncstate NOT IN ('', '{}')");
    }

    OmbrixHarness h;
    std::string package = h.dir.file("package.zip");
    std::string summary = h.dir.file("summary.zip");
};

// The items of some kinds, by the prefixes of their names ("preset:", "lp:").
inline Items OfKinds(const Items& items, const std::vector<std::string>& kinds)
{
    Items some;
    for (const auto& item : items) {
        for (const auto& kind : kinds) {
            if (item.first.rfind(kind, 0) == 0) {
                some.insert(item);
                break;
            }
        }
    }
    return some;
}

// Items of `after` that hold neither their `before` value nor the value a
// clean apply gives (an absent item counts as the value "<absent>").
inline std::vector<std::string> NeitherOldNorNew(const Items& before, const Items& after, const Items& clean)
{
    std::map<std::string, int> keys;
    for (const Items* m : {&before, &after, &clean}) {
        for (const auto& kv : *m) {
            keys[kv.first] = 1;
        }
    }
    auto value = [](const Items& m, const std::string& key) {
        auto it = m.find(key);
        return it == m.end() ? std::string("<absent>") : it->second;
    };
    std::vector<std::string> bad;
    for (const auto& k : keys) {
        const std::string a = value(after, k.first);
        if (a != value(before, k.first) && a != value(clean, k.first)) {
            bad.push_back(k.first + "\n  before: " + value(before, k.first) + "\n  after:  " + a +
                          "\n  clean:  " + value(clean, k.first));
        }
    }
    return bad;
}

// An item's value with the profiles it names by description without a
// byte-order mark: a profile an apply installed has one, as the server gives
// it, the fixtures' profiles have none.
inline std::string WithoutDescriptionMarks(const std::string& value)
{
    return Poco::replace(value, std::string("{\xEF\xBB\xBF"), std::string("{"));
}

// The items of the colour section reckoned successful whose value on the
// server (`after`) is not the one `wanted` holds (a clean apply's target, or
// the package's server): a success must be what the server holds.
inline std::vector<std::string> ColourSuccessesNotHeld(const std::string& summaryZip, const Items& after,
                                                       const Items& wanted)
{
    std::vector<std::string> bad;
    Json colour = Node(Manifest(summaryZip), {"colorproperties"});
    Json children = colour ? colour->getObject("RSCS") : nullptr;
    std::vector<std::string> keys;
    if (children) {
        children->getNames(keys);
    }
    auto value = [](const Items& m, const std::string& key) {
        auto it = m.find(key);
        return it == m.end() ? std::string("<absent>") : WithoutDescriptionMarks(it->second);
    };
    for (const auto& key : keys) {
        const std::string item = "colour:" + key;
        if (Tag(children->getObject(key), "RKNG").rfind("success", 0) == 0 && value(after, item) != value(wanted, item)) {
            bad.push_back(item + " " + Tag(children->getObject(key), "RKNG") + "\n  holds:  " + value(after, item) +
                          "\n  wanted: " + value(wanted, item));
        }
    }
    return bad;
}

// Colour settings, profile associations, defaults and separation maps that
// name a profile the server does not have.
inline std::vector<std::string> NamesOfMissingProfiles(const Items& items)
{
    std::vector<std::string> bad;
    for (const auto& item : items) {
        const bool named = item.first.rfind("colour:SYSTEM.SETTINGS.CURRENT.", 0) == 0 ||
                           (item.first.rfind("colour:SYSTEM.ARCH.APP.ICCM.", 0) == 0 &&
                            item.first.find(".ASSOC.") != std::string::npos) ||
                           item.first.rfind("spot:", 0) == 0 || item.first.rfind("default:", 0) == 0;
        if (named && item.second.find("unknown{") != std::string::npos) {
            bad.push_back(item.first + " = " + item.second);
        }
    }
    return bad;
}

// Items of a summary manifest whose reckoning starts with `result`
// ("failed", "warning"), per top-level section.
inline std::map<std::string, int> ReckonedItems(const std::string& summaryZip, const std::string& result)
{
    std::map<std::string, int> failed;
    std::function<void(const Json&, const std::string&)> walk = [&](const Json& node, const std::string& section) {
        if (!node) {
            return;
        }
        if (!section.empty() && Tag(node, "RKNG").rfind(result, 0) == 0) {
            ++failed[section];
        }
        Json children = node->getObject("RSCS");
        std::vector<std::string> names;
        if (children) {
            children->getNames(names);
        }
        for (const auto& name : names) {
            walk(children->getObject(name), section.empty() ? name : section);
        }
    };
    walk(Manifest(summaryZip), "");
    return failed;
}

// `printsim compare` of a target with its twins after one and after two
// clean applies (a second apply changes what the first one freed, e.g.
// media that a tray held): empty when it equals either, else both outputs.
inline std::string CompareWithTwins(const std::string& target, const std::string& once, const std::string& twice)
{
    std::string diffs;
    for (const auto& twin : {once, twice}) {
        RunResult r = RunProcess(PRINTSIM_BIN, {"compare", target, twin});
        if (r.exitCode == 0) {
            return "";
        }
        diffs += "against " + twin + ":\n" + r.out;
    }
    return diffs;
}

// Whether a run's output says that the deleted entries of a medium ("media:" item),
// or a deleted preset or logical printer, could not be put back. The medium's line
// names the package's entry, whose name may differ from the server's in case only.
inline bool NamedAsNotPutBack(const std::string& output, const std::string& item)
{
    // A preset or logical printer is named as itself.
    for (const auto& kind : {std::make_pair("preset:", "preset"), std::make_pair("lp:", "logical printer")}) {
        if (item.rfind(kind.first, 0) == 0) {
            return output.find(std::string(kind.second) + " \"" + item.substr(std::strlen(kind.first)) +
                               "\" was removed and could not be put back") != std::string::npos;
        }
    }
    if (item.rfind("media:", 0) != 0) {
        return false;
    }
    return Poco::toLower(output).find("deleted media of the name " + Poco::toLower(item.substr(6)) +
                                      " could not be put back") != std::string::npos;
}

// The saved sync sessions of the database, one JSON text per printer.
inline std::string SavedSessions(const OmbrixHarness& h)
{
    std::string all;
    for (const auto& row : h.Sql("SELECT syncstate FROM VelmarPrinterInformation")) {
        all += row + "\n";
    }
    return all;
}

// Whether the saved session keeps the deleted entries of a medium ("media:"
// item) for the next run to put back. They go by the name of the first of
// them, which may differ from the item's in case.
inline bool KeptForPutBack(const OmbrixHarness& h, const std::string& item)
{
    return item.rfind("media:", 0) == 0 &&
           Poco::toLower(SavedSessions(h)).find("\"" + Poco::toLower(item.substr(6)) + " (media ") != std::string::npos;
}

inline bool JournalHas(const std::string& address, const std::string& function)
{
    std::ifstream in(SimDir(address) + "/journal.jsonl");
    const std::string needle = "\"fn\":\"" + function + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline std::string PatchingLock(const std::string& address)
{
    Json doc = Poco::JSON::Parser().parse(ReadFile(SimDir(address) + "/updates.json")).extract<Json>();
    Json lock = doc->getObject("lock");
    return lock ? Text(lock) : std::string();
}

// Runs Ombrix with `args` and calls `act` (with the child's id) once
// `ready` holds; the run is then left to end (or killed by `act`).
// Returns the run's output; *hit tells whether `ready` held in time.
inline std::string RunAndActWhen(OmbrixHarness& h, const std::vector<std::string>& args,
                                 const std::function<bool()>& ready,
                                 const std::function<void(Poco::ProcessHandle&)>& act, bool* hit)
{
    std::string properties;
    for (const auto& kv : h.config) {
        properties += kv.first + " = " + kv.second + "\n";
    }
    WriteFile(h.dir.file("bin/Ombrix.properties"), properties);
    Poco::Pipe outPipe, errPipe;
    Poco::Process::Env env{{"TMPDIR", h.dir.file("tmp")}};
    Poco::ProcessHandle child = Poco::Process::launch(h.program(), args, h.dir.path(), nullptr, &outPipe, &errPipe, env);
    std::string out, err;
    std::thread outReader([&] {
        Poco::PipeInputStream in(outPipe);
        Poco::StreamCopier::copyToString(in, out);
    });
    std::thread errReader([&] {
        Poco::PipeInputStream in(errPipe);
        Poco::StreamCopier::copyToString(in, err);
    });
    *hit = false;
    Poco::Stopwatch clock;
    clock.start();
    while (!*hit && clock.elapsedSeconds() < 150 && Poco::Process::isRunning(child)) {
        Poco::Thread::sleep(5);
        *hit = ready();
    }
    if (*hit) {
        act(child);
    } else if (Poco::Process::isRunning(child)) {
        Poco::Process::kill(child);
    }
    child.wait();
    outReader.join();
    errReader.join();
    return out + err;
}

} // namespace kvt_test
