// Clone tests: a sync package in a form two servers can share (ids replaced
// by what they name), the checks every run must pass (clean unload, empty
// temporary folder, no secret in any file), and the journal calls that
// change a server.
#pragma once

#include "tests/e2e/OmbrixHarness.h"
#include "tests/e2e/PackageFiles.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StringTokenizer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace kvt_test {

using Flat = std::map<std::string, std::string>;

namespace clone_detail {

inline void flatten(const Json& node, const std::string& path, Flat& out)
{
    if (!node) {
        return;
    }
    for (const char* tag : {"DATA", "DESC"}) {
        if (node->has(tag)) {
            out[path + "#" + tag] = node->getValue<std::string>(tag);
        }
    }
    if (Json children = node->getObject("RSCS")) {
        for (const auto& member : *children) {
            flatten(children->getObject(member.first), path + "/" + member.first, out);
        }
    }
}

inline Json parseObject(const std::string& text)
{
    try {
        return Poco::JSON::Parser().parse(text).extract<Json>();
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

inline std::string stringify(const Json& o)
{
    std::ostringstream s;
    o->stringify(s);
    return s.str();
}

inline std::string digest(const std::string& bytes)
{
    Poco::SHA1Engine sha;
    sha.update(bytes);
    return Poco::DigestEngine::digestToHex(sha.digest());
}

} // namespace clone_detail

// A package as "path#TAG" -> text with every server-specific id replaced by
// what it names (profiles by type and description, measurement data by its
// profile, media by name and size) and what only one server knows left out
// (serial, MAC address, profile creation time and file name); entries as
// "entry:<name>" -> digest of their bytes.
inline Flat NormalisedPackage(const std::string& zip)
{
    using namespace clone_detail;
    Json root = Manifest(zip);
    Flat raw;
    flatten(root, "", raw);

    // What the ids name.
    std::map<std::string, std::string> profiles; // "7" -> "OUTPUT:House ..."
    std::map<std::string, std::string> measurements; // "%M1" -> "meas(OUTPUT:House ...)"
    std::map<std::string, std::string> media;   // "12" -> "Silk210x297"
    const std::regex profileEntry(R"(^/profilesdesc/([^/]+)/([^/#]+)#DATA$)");
    const std::regex xrefEntry(R"(^/mediacatalogxref/([^/#]+)#DATA$)");
    std::smatch m;
    for (const auto& kv : raw) {
        if (std::regex_match(kv.first, m, profileEntry)) {
            Json p = parseObject(kv.second);
            const std::string name = m[1].str() + ":" + (p ? p->optValue<std::string>("DESC", "") : "");
            profiles[m[2].str()] = name;
            if (p && p->has("MEAS")) {
                measurements[p->getValue<std::string>("MEAS")] = "meas(" + name + ")";
            }
        } else if (std::regex_match(kv.first, m, xrefEntry)) {
            media[m[1].str()] = kv.second;
        }
    }
    // Profiles the package names but does not carry (locked ones), by their settings.
    const std::regex iccDesc(R"(^/colorproperties/ICC\.([A-Z]+)\.%(\d+)\.DESC#DATA$)");
    for (const auto& kv : raw) {
        if (std::regex_match(kv.first, m, iccDesc) && !profiles.count(m[2].str())) {
            profiles[m[2].str()] = m[1].str() + ":" + kv.second;
        }
    }
    auto profile = [&](const std::string& id) {
        auto it = profiles.find(id);
        return it == profiles.end() ? "profile(" + id + ")?" : "profile(" + it->second + ")";
    };
    auto medium = [&](const std::string& id) {
        auto it = media.find(id);
        return it == media.end() ? "medium(" + id + ")?" : "medium(" + it->second + ")";
    };
    // "%<n>" and "%M<n>" anywhere in a key or value.
    auto translate = [&](const std::string& text) {
        static const std::regex ids(R"(%(M?)(\d+))");
        std::string out;
        std::sregex_iterator it(text.begin(), text.end(), ids), end;
        std::size_t last = 0;
        for (; it != end; ++it) {
            out += text.substr(last, std::size_t(it->position()) - last);
            const std::string whole = it->str();
            if ((*it)[1].length()) {
                auto mm = measurements.find(whole);
                out += mm == measurements.end() ? whole + "?" : mm->second;
            } else {
                out += profile((*it)[2].str());
            }
            last = std::size_t(it->position() + it->length());
        }
        return out + text.substr(last);
    };

    // Catalog entries by what they hold: their order and ids are the server's.
    auto mediumText = [](Json entry) {
        for (const char* id : {"QOR:MID", "MID"}) {
            entry->remove(id);
        }
        return stringify(entry);
    };
    std::map<std::string, int> seen;

    Flat out;
    const std::regex mediaNode(R"(^/(mediaassociations|mediacatalogxref)/([^/#]+)(.*)$)");
    const std::regex profileNode(R"(^/(profilesdesc/[^/]+|profilesxref)/([^/#]+)(#.*)$)");
    const std::regex assocSide(R"(^/mediaassociations/[^/]+/(front|back)#DATA$)");
    const std::regex trayMedium(R"(^/trayassociations/[^/]+/MID#DATA$)");
    for (const auto& kv : raw) {
        const std::string& path = kv.first;
        std::string key = path, value = kv.second;
        if (path.rfind("/velmarinfo/serialnumber", 0) == 0 || path.rfind("/velmarinfo/servername", 0) == 0) {
            continue;
        }
        if (path == "/velmarinfo/attributes#DATA") {
            if (Json a = parseObject(value)) {
                a->remove("eth0_mac_address");
                value = stringify(a);
            }
        }
        if (path.rfind("/mediacatalogdesc/medialist/", 0) == 0 && path.size() > 5 &&
            path.compare(path.size() - 5, 5, "#DATA") == 0) {
            if (Json entry = parseObject(value)) {
                const std::string text = mediumText(entry);
                out["/mediacatalogdesc/medialist/" + translate(text) + "#" + std::to_string(seen[text]++)] = "";
                continue;
            }
        }
        if (path.rfind("/mediacatalogdesc/medialist/", 0) == 0 && path.find("#DESC") != std::string::npos) {
            continue;
        }
        if (path == "/mediacatalogdesc/jsonedition#DATA") {
            std::vector<std::string> entries;
            Poco::JSON::Array::Ptr all;
            try {
                all = Poco::JSON::Parser().parse(value).extract<Poco::JSON::Array::Ptr>();
            } catch (const Poco::Exception&) {
            }
            for (std::size_t i = 0; all && i < all->size(); ++i) {
                if (Json entry = all->getObject(unsigned(i))) {
                    entries.push_back(mediumText(entry));
                }
            }
            std::sort(entries.begin(), entries.end());
            value.clear();
            for (const auto& e : entries) {
                value += e + "\n";
            }
        }
        if (std::regex_match(path, assocSide)) {
            value = profile(value);
        } else if (std::regex_match(path, trayMedium)) {
            value = medium(value);
        }
        if (std::regex_match(path, m, profileNode)) {
            key = "/" + m[1].str() + "/" + profile(m[2].str()) + m[3].str();
            if (m[3].str() == "#DESC") {
                value = profile(value);
            }
            if (Json p = m[3].str() == "#DATA" ? parseObject(value) : nullptr) {
                p->remove("DATETIME");
                p->remove("ORIGFILENAME");
                value = translate(stringify(p));
            }
        } else if (std::regex_match(path, m, mediaNode)) {
            key = "/" + m[1].str() + "/" + medium(m[2].str()) + m[3].str();
            if (m[3].str() == "#DESC") {
                value = medium(value);
            }
        } else if (path.rfind("/colorproperties/ICC.", 0) == 0 &&
                   (path.find(".DATETIME#") != std::string::npos || path.find(".ORIGFILENAME#") != std::string::npos)) {
            continue;
        }
        out[translate(key)] = translate(value);
    }

    // Entries other than the manifest, by translated name.
    RunResult list = RunProcess("unzip", {"-Z1", zip});
    Poco::StringTokenizer names(list.out, "\n", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    const std::regex profileFile(R"(^profilesdesc/([^/]+)/([^/]+)$)");
    for (const std::string& name : names) {
        if (name == "manifest" || name == "mediacatalogdesc") { // the catalog: by entry above
            continue;
        }
        std::string key = name;
        if (std::regex_match(name, m, profileFile)) {
            key = "profilesdesc/" + m[1].str() + "/" + profile(m[2].str());
        }
        out["entry:" + key] = digest(EntryBytes(zip, name));
    }
    return out;
}

// Lines "key: a != b" for every difference.
inline std::string FlatDifferences(const Flat& a, const Flat& b)
{
    std::string lines;
    for (const auto& kv : a) {
        auto it = b.find(kv.first);
        if (it == b.end()) {
            lines += kv.first + ": " + kv.second + " != (missing)\n";
        } else if (it->second != kv.second) {
            lines += kv.first + ": " + kv.second + " != " + it->second + "\n";
        }
    }
    for (const auto& kv : b) {
        if (!a.count(kv.first)) {
            lines += kv.first + ": (missing) != " + kv.second + "\n";
        }
    }
    return lines;
}

// Regular files below a folder (relative paths).
inline std::vector<std::string> FilesBelow(const std::string& dir, const std::string& prefix = "")
{
    std::vector<std::string> files;
    Poco::File folder(dir);
    if (!folder.exists()) {
        return files;
    }
    std::vector<std::string> names;
    folder.list(names);
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        if (Poco::File(path).isDirectory() && !Poco::File(path).isLink()) {
            for (const auto& f : FilesBelow(path, prefix + name + "/")) {
                files.push_back(f);
            }
        } else {
            files.push_back(prefix + name);
        }
    }
    return files;
}

// After every run: the server's frameworks were released completely, the
// program left nothing in its temporary folder, and no file it wrote shows
// the configuration's secret (only the configuration itself holds it).
inline void ExpectHygiene(OmbrixHarness& h, const std::string& address)
{
    OmbrixHarness::ExpectCleanUnload(address);
    EXPECT_EQ(FilesBelow(h.dir.file("tmp")), std::vector<std::string>{}) << "left in TMPDIR after a run on " << address;
    for (const auto& name : FilesBelow(h.dir.path())) {
        if (name == "bin/Ombrix.properties" || name == "bin/Ombrix") {
            continue;
        }
        const std::string bytes = ReadFile(h.dir.file(name));
        EXPECT_EQ(bytes.find(OmbrixHarness::kSecret), std::string::npos) << name << " shows the secret";
    }
}

// Calls in a server's journal, from line `from` on, that can change it (a
// cursor move of the colour defaults is none).
inline std::vector<std::string> ChangingCalls(const std::string& address, std::size_t from)
{
    static const std::regex changing(
        R"(_(create|delete|remove|write|set|put|import|update|install|assign|replace|add|rename|reset|enable|apply|lock|release))",
        std::regex::icase);
    std::vector<std::string> calls;
    const std::vector<Json> lines = OmbrixHarness::SimJournal(address);
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string fn = lines[i]->getValue<std::string>("fn");
        if (fn != "ostrel_CLDF_setCurrentKey" && std::regex_search(fn, changing)) {
            calls.push_back(fn);
        }
    }
    return calls;
}

} // namespace kvt_test
