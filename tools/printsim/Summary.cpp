// A readable summary of a sync manifest: per section, how many items were
// applied, found equal, skipped, warned about or failed, and which failed why.
#include "tools/printsim/Summary.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace printsim {
namespace {

struct Counts {
    int items = 0;
    int applied = 0;
    int equal = 0;
    int skipped = 0;
    int warnings = 0;
    int failed = 0;
    // "path: reason" of each failed item.
    std::vector<std::string> failures;
};

// "status:message" (the root's text has a blank after the colon).
void count(const std::string& path, const std::string& reckoning, Counts& c)
{
    const std::string status = reckoning.substr(0, reckoning.find(':'));
    const std::string message = reckoning.find(':') == std::string::npos ? "" : reckoning.substr(reckoning.find(':') + 1);
    c.items++;
    if (status == "success") {
        if (message.find("skipped") != std::string::npos) {
            c.skipped++;
        } else if (message.find("already") != std::string::npos) {
            c.equal++;
        } else {
            c.applied++;
        }
    } else if (status == "warning") {
        c.warnings++;
    } else if (status == "failed") {
        c.failed++;
        c.failures.push_back(path + ": " + message);
    }
}

bool walk(const Poco::JSON::Object::Ptr& node, const std::string& path, Counts& c);

// Walks the nodes below; returns whether any of them has a result.
bool walkBelow(const Poco::JSON::Object::Ptr& node, const std::string& path, Counts& c)
{
    bool below = false;
    if (auto children = node->getObject("RSCS")) {
        for (const auto& member : *children) {
            if (auto child = children->getObject(member.first)) {
                below = walk(child, path + "/" + member.first, c) || below;
            }
        }
    }
    return below;
}

// An item is a node with a result of its own and none below it: the groups
// above items (a profile type, the patch list) only sum up their items.
// Returns whether the node or anything below it has a result.
bool walk(const Poco::JSON::Object::Ptr& node, const std::string& path, Counts& c)
{
    if (walkBelow(node, path, c)) {
        return true;
    }
    if (!node->has("RKNG")) {
        return false;
    }
    count(path, node->getValue<std::string>("RKNG"), c);
    return true;
}

} // namespace

std::string readManifestEntry(const std::string& zipPath)
{
    std::ifstream in(zipPath, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + zipPath);
    }
    Poco::Zip::ZipArchive archive(in);
    auto it = archive.findHeader("manifest");
    if (it == archive.headerEnd()) {
        throw std::runtime_error(zipPath + " holds no manifest");
    }
    in.clear();
    Poco::Zip::ZipInputStream entry(in, it->second);
    std::string text;
    Poco::StreamCopier::copyToString(entry, text);
    return text;
}

void printSummary(const std::string& manifestText, std::ostream& out)
{
    Poco::JSON::Object::Ptr root = Poco::JSON::Parser().parse(manifestText).extract<Poco::JSON::Object::Ptr>();
    out << std::left << std::setw(20) << "section" << std::right << std::setw(7) << "items" << std::setw(9)
        << "applied" << std::setw(7) << "equal" << std::setw(9) << "skipped" << std::setw(10) << "warnings"
        << std::setw(8) << "failed" << "  result\n";
    std::vector<std::string> failures;
    if (auto sections = root->getObject("RSCS")) {
        for (const auto& member : *sections) {
            auto section = sections->getObject(member.first);
            if (!section) {
                continue;
            }
            Counts c;
            walkBelow(section, "/" + member.first, c);
            out << std::left << std::setw(20) << member.first << std::right << std::setw(7) << c.items
                << std::setw(9) << c.applied << std::setw(7) << c.equal << std::setw(9) << c.skipped
                << std::setw(10) << c.warnings << std::setw(8) << c.failed << "  "
                << section->optValue<std::string>("RKNG", "-") << "\n";
            failures.insert(failures.end(), c.failures.begin(), c.failures.end());
        }
    }
    out << "package: " << root->optValue<std::string>("RKNG", "(no result)") << "\n";
    if (!failures.empty()) {
        out << "failed items:\n";
        for (const auto& f : failures) {
            out << "  " << f << "\n";
        }
    }
}

} // namespace printsim
