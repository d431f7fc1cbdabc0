// ICC profile documents of the colour manager.
#include "platform/glimmet/ColourStore.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace glimmet {

const char* const kPropertiesDoc = "colour/properties.json";
const char* const kUsersDoc = "colour/users.json";
const char* const kSpotDoc = "colour/spot.json";
const char* const kDefaultsDoc = "colour/defaults.json";
const char* const kL10nDoc = "colour/l10n.json";
const char* const kProfileSeqDoc = "colour/iccseq.json";

namespace {

const char* const kTypes[] = {"", "RGBSOURCE", "SIMULATION", "OUTPUT", "NAMEDCOLOR", "DEVICELINK", "EMULATION"};

} // namespace

// ---- profiles ----------------------------------------------------------------

const char* typeName(int type)
{
    return type >= 1 && type <= 6 ? kTypes[type] : "";
}

int typeOf(const std::string& name)
{
    for (int t = 1; t <= 6; ++t) {
        if (name == kTypes[t]) {
            return t;
        }
    }
    return 0;
}

int profileNumber(const std::string& id)
{
    std::string digits = !id.empty() && id[0] == '%' ? id.substr(1) : id;
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::atoi(digits.c_str());
}

std::string profileDocPath(int number)
{
    return "icc/" + std::to_string(number) + ".json";
}

std::string profileDataPath(int number)
{
    return "icc/" + std::to_string(number) + ".icc";
}

bool findProfile(osim::Server& server, const std::string& id, Profile& out)
{
    int number = profileNumber(id);
    if (number < 0) {
        return false;
    }
    osim::Json doc = server.view(profileDocPath(number));
    if (!doc || !doc->has("id")) {
        return false;
    }
    out.number = number;
    out.doc = doc;
    return true;
}

std::vector<Profile> allProfiles(osim::Server& server)
{
    std::vector<Profile> result;
    for (const std::string& name : server.list("icc")) {
        Profile profile;
        if (findProfile(server, name, profile)) {
            result.push_back(profile);
        }
    }
    std::sort(result.begin(), result.end(), [](const Profile& a, const Profile& b) { return a.number < b.number; });
    return result;
}

bool firstProfile(osim::Server& server, const std::function<bool(const Profile&)>& wanted, Profile& out)
{
    std::vector<std::pair<int, std::string>> names;
    for (const std::string& name : server.list("icc")) {
        const int number = profileNumber(name);
        if (number >= 0) {
            names.emplace_back(number, name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        Profile profile;
        if (findProfile(server, name.second, profile) && wanted(profile)) {
            out = profile;
            return true;
        }
    }
    return false;
}

namespace {

// Description -> profile number per server folder, as a real server keeps an
// index instead of reading every profile per lookup. Only a hint: a hit is
// read back and checked (another process may have changed the profiles), and a
// miss walks them all, since the description may be new to this process.
std::mutex gDescriptionsMutex;
std::map<std::string, std::map<std::string, int>> gDescriptions;

std::string descriptionOf(const Profile& profile)
{
    return profile.doc->optValue<std::string>("description", "");
}

} // namespace

bool profileByDescription(osim::Server& server, const std::string& description, Profile& out)
{
    int hinted = -1;
    {
        std::lock_guard<std::mutex> lock(gDescriptionsMutex);
        const auto& index = gDescriptions[server.dir()];
        const auto hit = index.find(description);
        if (hit != index.end()) {
            hinted = hit->second;
        }
    }
    // Descriptions are unique on a server (creation refuses a taken one), so
    // a checked hit is the first match too.
    Profile profile;
    if (hinted >= 0 && findProfile(server, std::to_string(hinted), profile) && descriptionOf(profile) == description) {
        out = profile;
        return true;
    }
    // The walk goes on past the match, so that one walk indexes every
    // profile and lookups in turn do not each walk again.
    std::map<std::string, int> seen;
    bool found = false;
    firstProfile(server, [&](const Profile& p) {
        const std::string text = descriptionOf(p);
        seen.emplace(text, p.number);
        if (!found && text == description) {
            out = p;
            found = true;
        }
        return false;
    }, profile);
    std::lock_guard<std::mutex> lock(gDescriptionsMutex);
    auto& index = gDescriptions[server.dir()];
    for (auto& entry : seen) {
        index[entry.first] = entry.second;
    }
    if (!found) {
        index.erase(description);
    }
    return found;
}

PropertyMap profileProperties(const osim::Json& doc)
{
    PropertyMap props;
    if (osim::Json stored = doc->getObject("properties")) {
        for (const auto& member : *stored) {
            props[member.first] = textOf(member.second);
        }
    }
    props["DESC"] = doc->optValue<std::string>("description", "");
    props["TYPE"] = doc->optValue<std::string>("type", "");
    props["NAME"] = doc->optValue<std::string>("name", "");
    props["LOCKED"] = doc->optValue<bool>("locked", false) ? "YES" : "NO";
    return props;
}

bool descriptiveProperty(const std::string& name)
{
    static const char* const names[] = {"DESC",     "TYPE",      "NAME",         "LOCKED", "COLORSPACE",
                                        "VERSION",  "DATETIME",  "COPYRIGHT",    "ORIGFILENAME", "VISIBLE",
                                        "MEAS"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

bool profileInUse(osim::Server& server, int number)
{
    osim::Json doc = server.view(kPropertiesDoc);
    osim::Json props = doc ? doc->getObject("properties") : nullptr;
    if (!props) {
        return false;
    }
    const std::string prefix = "SYSTEM.ARCH.APP.ICCM.";
    for (const auto& member : *props) {
        if (member.first.compare(0, prefix.size(), prefix) == 0 && member.first.find(".ASSOC.") != std::string::npos &&
            profileNumber(textOf(member.second)) == number) {
            return true;
        }
    }
    return false;
}

int takeProfileNumber(osim::Server& server)
{
    int next = 1;
    for (const std::string& name : server.list("icc")) {
        next = std::max(next, profileNumber(name) + 1);
    }
    server.update(kProfileSeqDoc, [&](osim::Json& doc) {
        next = std::max(next, doc->optValue<int>("next", 1));
        doc->set("next", next + 1);
        return true;
    });
    return next;
}

} // namespace glimmet
