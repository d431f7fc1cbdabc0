// A readable summary of a sync manifest: per section, how many items were
// applied, found equal, warned about or failed.
#include "tools/printsim/Summary.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

namespace printsim {
namespace {

struct Counts {
    int applied = 0;
    int equal = 0;
    int warnings = 0;
    int failed = 0;
};

// "status:message" (the root's text has a blank after the colon).
void count(const std::string& reckoning, Counts& c)
{
    const std::string status = reckoning.substr(0, reckoning.find(':'));
    if (status == "success") {
        (reckoning.find("already") != std::string::npos ? c.equal : c.applied)++;
    } else if (status == "warning") {
        c.warnings++;
    } else if (status == "failed") {
        c.failed++;
    }
}

void walk(const Poco::JSON::Object::Ptr& node, Counts& c)
{
    auto children = node->getObject("RSCS");
    if (!children) {
        return;
    }
    for (const auto& member : *children) {
        auto child = children->getObject(member.first);
        if (!child) {
            continue;
        }
        if (child->has("RKNG")) {
            count(child->getValue<std::string>("RKNG"), c);
        }
        walk(child, c);
    }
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
    out << std::left << std::setw(20) << "section" << std::right << std::setw(9) << "applied" << std::setw(8)
        << "equal" << std::setw(10) << "warnings" << std::setw(8) << "failed" << "  result\n";
    auto sections = root->getObject("RSCS");
    if (sections) {
        for (const auto& member : *sections) {
            auto section = sections->getObject(member.first);
            if (!section) {
                continue;
            }
            Counts c;
            walk(section, c);
            out << std::left << std::setw(20) << member.first << std::right << std::setw(9) << c.applied
                << std::setw(8) << c.equal << std::setw(10) << c.warnings << std::setw(8) << c.failed << "  "
                << section->optValue<std::string>("RKNG", "-") << "\n";
        }
    }
    out << "package: " << root->optValue<std::string>("RKNG", "(no result)") << "\n";
}

} // namespace printsim
