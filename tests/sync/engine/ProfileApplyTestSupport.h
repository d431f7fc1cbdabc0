// Profile apply runs: server A's package against server B, with both servers'
// profiles, associations and media read straight from their documents.
#pragma once

#include "platform/snedd/SneddStore.h"
#include "tests/sync/engine/ApplyTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <map>
#include <string>
#include <vector>

namespace profile_test {

typedef std::map<std::string, std::string> TextMap;

inline Poco::JSON::Object::Ptr parseObject(const std::string& json)
{
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

inline std::string withoutBOM(const std::string& text)
{
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text;
}

inline std::string bare(const std::string& id)
{
    return !id.empty() && id[0] == '%' ? id.substr(1) : id;
}

struct ProfilesRun : apply_test::ApplyRun {
    explicit ProfilesRun(const std::string& kindA = "colour", const std::string& kindB = "colour2")
        : apply_test::ApplyRun(kindA, kindB)
    {
    }

    static osim::Server& server(const std::string& address) { return session_test::server(address); }

    bool applyProfiles() { return (*this)(&CVelmarSync::ApplyProfiles, "profilesdesc"); }
    bool applyProfileSettings() { return (*this)(&CVelmarSync::ApplyProfilesSettings, "profilesdesc"); }

    // Retrieves A afresh (after a test changed it).
    void retrieveAgain() { usePackage(apply_test::retrievePackage(addressA)); }

    // The profile number of a description (without its byte-order mark); 0 when none.
    static int profileOf(const std::string& address, const std::string& description)
    {
        for (const std::string& name : server(address).list("icc")) {
            osim::Json doc = server(address).read("icc/" + name + ".json");
            if (doc->has("id") && withoutBOM(doc->optValue<std::string>("description", "")) == description)
                return std::stoi(bare(doc->getValue<std::string>("id")));
        }
        return 0;
    }
    static osim::Json profileDoc(const std::string& address, int number)
    {
        return server(address).read("icc/" + std::to_string(number) + ".json");
    }
    static std::string profileProperty(const std::string& address, int number, const std::string& name)
    {
        osim::Json props = profileDoc(address, number)->getObject("properties");
        return props && props->has(name) ? props->getValue<std::string>(name) : std::string();
    }
    static std::string bytes(const std::string& address, int number)
    {
        std::string data;
        server(address).readBytes("icc/" + std::to_string(number) + ".icc", data);
        return data;
    }
    static void updateProfile(const std::string& address, int number, const std::function<void(osim::Json&)>& change)
    {
        server(address).update("icc/" + std::to_string(number) + ".json", [&](osim::Json& doc) {
            change(doc);
            return true;
        });
    }
    static std::string colourProperty(const std::string& address, const std::string& key)
    {
        osim::Json props = server(address).read("colour/properties.json")->getObject("properties");
        return props->has(key) ? props->getValue<std::string>(key) : std::string();
    }
    // A medium's front and back references.
    static std::pair<std::string, std::string> sides(const std::string& address, int32_t mid)
    {
        osim::Json values = snedd::readMedium(server(address), mid)->getObject("values");
        return {snedd::text(values, "FrontColorProfile"), snedd::text(values, "BackColorProfile")};
    }
    static void setSides(const std::string& address, int32_t mid, const std::string& front, const std::string& back)
    {
        server(address).update(snedd::mediaDoc(mid), [&](osim::Json& doc) {
            doc->getObject("values")->set("FrontColorProfile", front);
            doc->getObject("values")->set("BackColorProfile", back);
            return true;
        });
    }
    // What a profile reference names: the description of the profile.
    static std::string named(const std::string& address, const std::string& reference)
    {
        return reference.empty() ? reference : printsim::profileKey(server(address), reference);
    }
    std::size_t callsB(const std::string& function) const { return session_test::journal(addressB, function).size(); }

    // A's media matched to B's by name and size, as the catalog merge would.
    void mapMedia()
    {
        std::map<std::string, std::vector<int32_t>> byName;
        for (int32_t mid : snedd::mediaIds(server(addressB))) {
            osim::Json values = snedd::readMedium(server(addressB), mid)->getObject("values");
            byName[snedd::mediumName(values) + "|" + snedd::text(values, "Dimension")].push_back(mid);
        }
        for (int32_t mid : snedd::mediaIds(server(addressA))) {
            osim::Json values = snedd::readMedium(server(addressA), mid)->getObject("values");
            auto& candidates = byName[snedd::mediumName(values) + "|" + snedd::text(values, "Dimension")];
            if (candidates.empty())
                continue;
            mediaIdMap->set(std::to_string(mid), candidates.front());
            candidates.erase(candidates.begin());
        }
    }
};

} // namespace profile_test
