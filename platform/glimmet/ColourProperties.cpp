// Colour properties: the server's own groups plus the views the colour manager
// derives from users, separation maps and profiles.
#include "platform/glimmet/ColourStore.h"

#include <Poco/Dynamic/Var.h>

namespace glimmet {

namespace {

const std::string kUserRoot = "SYSTEM.USER";
const std::string kSpotRoot = "SPOT.MULTICOLORMAP";
const std::string kIccRoot = "ICC";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A key lies below a group key (every key below the empty one).
bool below(const std::string& key, const std::string& group)
{
    return group.empty() || (key.size() > group.size() && startsWith(key, group) && key[group.size()] == '.');
}

// below(prefix + name, group), without joining the texts (most members of a
// group's source lie elsewhere).
bool belowJoined(const std::string& prefix, const std::string& name, const std::string& group)
{
    if (group.empty()) {
        return true;
    }
    if (prefix.size() + name.size() <= group.size()) {
        return false;
    }
    const auto at = [&](std::size_t i) { return i < prefix.size() ? prefix[i] : name[i - prefix.size()]; };
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (at(i) != group[i]) {
            return false;
        }
    }
    return at(group.size()) == '.';
}

// The group key and a source root can share keys.
bool overlaps(const std::string& key, const std::string& root)
{
    return key.empty() || key == root || below(key, root) || below(root, key);
}

void addObject(PropertyMap& out, const std::string& prefix, const osim::Json& object, const std::string& key)
{
    if (!object) {
        return;
    }
    for (const auto& member : *object) {
        if (belowJoined(prefix, member.first, key)) {
            out[prefix + member.first] = textOf(member.second);
        }
    }
}

void addSpot(osim::Server& server, PropertyMap& out, const std::string& key)
{
    osim::Json doc = server.view(kSpotDoc);
    osim::Json separations = doc->getObject("separations");
    std::string count = std::to_string(separations ? separations->size() : 0);
    if (below(kSpotRoot + ".NSEPARATIONS", key)) {
        out[kSpotRoot + ".NSEPARATIONS"] = count;
    }
    for (const char* part : {"SEPARATIONS", "FACTORY"}) {
        osim::Json maps = doc->getObject(part == std::string("SEPARATIONS") ? "separations" : "factory");
        if (!maps) {
            continue;
        }
        for (const auto& sep : *maps) {
            addObject(out, kSpotRoot + "." + part + "." + sep.first + ".", maps->getObject(sep.first), key);
        }
    }
}

void addProfile(PropertyMap& out, const Profile& profile, const std::string& key)
{
    std::string prefix = "ICC." + profile.doc->optValue<std::string>("type", "") + "." + profile.id() + ".";
    for (const auto& prop : profileProperties(profile.doc)) {
        if (below(prefix + prop.first, key)) {
            out[prefix + prop.first] = prop.second;
        }
    }
}

// "ICC.<TYPE>.%<n>[.<property>]": the parts, when the key names a profile.
bool profileKey(const std::string& key, std::string& type, std::string& id, std::string& property)
{
    if (!startsWith(key, "ICC.")) {
        return false;
    }
    std::size_t a = key.find('.', 4);
    if (a == std::string::npos) {
        return false;
    }
    std::size_t b = key.find('.', a + 1);
    type = key.substr(4, a - 4);
    id = key.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    property = b == std::string::npos ? "" : key.substr(b + 1);
    return !id.empty() && id[0] == '%';
}

bool readOnlyKey(const osim::Json& doc, const std::string& key)
{
    if (startsWith(key, "SYSTEM.SETTINGS.FACTORY.")) {
        return true;
    }
    if (osim::JsonArray prefixes = doc->getArray("readOnly")) {
        for (std::size_t i = 0; i < prefixes->size(); ++i) {
            std::string prefix = textOf(prefixes->get(static_cast<unsigned>(i)));
            if (!prefix.empty() && (key == prefix || below(key, prefix))) {
                return true;
            }
        }
    }
    return false;
}

// "SYSTEM.ARCH.APP.ICCM.<TYPE>.ASSOC.<name>": the value names a profile.
bool associationKey(const std::string& key)
{
    const std::string root = "SYSTEM.ARCH.APP.ICCM.";
    if (!startsWith(key, root)) {
        return false;
    }
    std::size_t dot = key.find('.', root.size());
    return dot != std::string::npos && startsWith(key.substr(dot), ".ASSOC.");
}

int writeProfileProperty(osim::Server& server, const std::string& type, const std::string& id,
                         const std::string& property, const std::string& value)
{
    Profile profile;
    if (property.empty() || !findProfile(server, id, profile) ||
        profile.doc->optValue<std::string>("type", "") != type) {
        return ostrel_color_unsupported;
    }
    if (profile.doc->optValue<bool>("locked", false) || descriptiveProperty(property)) {
        return ostrel_color_skipped;
    }
    osim::Json statics = server.view(kPropertiesDoc)->getObject("properties");
    bool templated = statics && statics->has("ICC." + type + ".TEMPLATE." + property);
    int status = ostrel_color_ok;
    server.update(profileDocPath(profile.number), [&](osim::Json& doc) {
        if (!doc->has("id")) {
            status = ostrel_color_unsupported; // deleted meanwhile
            return false;
        }
        osim::Json props = doc->getObject("properties");
        if (!props) {
            props = new Poco::JSON::Object;
            doc->set("properties", props);
        }
        if (!props->has(property) && !templated) {
            status = ostrel_color_unsupported;
            return false;
        }
        props->set(property, value);
        return true;
    });
    return status;
}

} // namespace

PropertyMap collectProperties(osim::Server& server, const std::string& key)
{
    PropertyMap out;
    addObject(out, "", server.view(kPropertiesDoc)->getObject("properties"), key);
    if (overlaps(key, kUserRoot)) {
        if (osim::Json users = server.view(kUsersDoc)->getObject("users")) {
            for (const auto& user : *users) {
                addObject(out, kUserRoot + "." + user.first + ".", users->getObject(user.first), key);
            }
        }
    }
    if (overlaps(key, kSpotRoot)) {
        addSpot(server, out, key);
    }
    if (overlaps(key, kIccRoot)) {
        std::string type, id, property;
        Profile one;
        if (profileKey(key, type, id, property)) {
            if (findProfile(server, id, one)) {
                addProfile(out, one, key);
            }
        } else if (key.find('.', kIccRoot.size() + 1) == std::string::npos) {
            // Profile keys are "ICC.<TYPE>.%<n>.<property>": a key whose
            // third part names no profile has none below it.
            for (const Profile& profile : allProfiles(server)) {
                addProfile(out, profile, key);
            }
        }
    }
    return out;
}

PropertyMap allProfileProperties(osim::Server& server)
{
    PropertyMap out;
    for (const Profile& profile : allProfiles(server)) {
        for (const auto& prop : profileProperties(profile.doc)) {
            out[profile.id() + "." + prop.first] = prop.second;
        }
    }
    return out;
}

bool knownGroup(osim::Server& server, const std::string& key, const PropertyMap& found)
{
    if (!found.empty() || key.empty() || key == "ICC.ALL" || key == kUserRoot || key == kSpotRoot ||
        key == kIccRoot || key == "DATANAME.MEAS") {
        return true;
    }
    if (startsWith(key, "ICC.") && typeOf(key.substr(4)) != 0) {
        return true;
    }
    if (osim::JsonArray groups = server.view(kPropertiesDoc)->getArray("groups")) {
        for (std::size_t i = 0; i < groups->size(); ++i) {
            if (textOf(groups->get(static_cast<unsigned>(i))) == key) {
                return true;
            }
        }
    }
    return false;
}

bool readProperty(osim::Server& server, const std::string& key, std::string& value)
{
    std::size_t dot = key.rfind('.');
    PropertyMap near = collectProperties(server, dot == std::string::npos ? "" : key.substr(0, dot));
    auto it = near.find(key);
    if (it == near.end()) {
        return false;
    }
    value = it->second;
    return true;
}

int writeProperty(osim::Server& server, const std::string& key, const std::string& value)
{
    std::string type, id, property;
    if (profileKey(key, type, id, property)) {
        return writeProfileProperty(server, type, id, property, value);
    }
    if (below(key, kUserRoot) || below(key, kSpotRoot)) {
        std::string current;
        return readProperty(server, key, current) ? ostrel_color_skipped : ostrel_color_unsupported;
    }
    if (associationKey(key) && !value.empty() && value != "NONE") {
        Profile profile;
        if (!findProfile(server, value, profile)) {
            return OSTREL_E_NOT_FOUND;
        }
    }
    int status = ostrel_color_ok;
    server.update(kPropertiesDoc, [&](osim::Json& doc) {
        osim::Json props = doc->getObject("properties");
        if (!props || !props->has(key)) {
            status = ostrel_color_unsupported;
            return false;
        }
        if (readOnlyKey(doc, key)) {
            status = ostrel_color_skipped;
            return false;
        }
        if (textOf(props->get(key)) == value) {
            return false;
        }
        props->set(key, value);
        return true;
    });
    return status;
}

} // namespace glimmet
