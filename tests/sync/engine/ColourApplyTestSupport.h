// Colour apply runs: server A's package against server B, with B's colour
// state read straight from its documents.
#pragma once

#include "tests/sync/engine/ApplyTestSupport.h"

#include <Poco/JSON/Parser.h>

#include <map>
#include <string>
#include <vector>

namespace colour_test {

typedef std::map<std::string, std::string> TextMap;

inline Poco::JSON::Object::Ptr parseObject(const std::string& json)
{
    return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

struct ColourRun : apply_test::ApplyRun {
    explicit ColourRun(const std::string& kindA = "colour", const std::string& kindB = "colour2")
        : apply_test::ApplyRun(kindA, kindB), openSessions(openSubSessionsB())
    {
    }

    // The package's colour properties (a copy tests may change).
    Poco::JSON::Object::Ptr colour() const
    {
        return parseObject([&] {
            std::ostringstream out;
            section("colorproperties")->stringify(out);
            return out.str();
        }());
    }
    // A's profile ids as B holds them: 1 <-> 2 swapped, the rest the same.
    void useSwappedLookup() { lookups["profilelookup"] = parseObject(R"({"1":"2","2":"1","3":"3","4":"4","5":"5"})"); }
    bool applyColour() { return (*this)(&CVelmarSync::ApplyColorProperties, "colorproperties"); }
    bool applyColour(Poco::JSON::Object::Ptr settings)
    {
        return call(&CVelmarSync::ApplyColorProperties, "colorproperties", settings);
    }

    osim::Server& serverB() const { return session_test::server(addressB); }
    // B's stored properties below a prefix (full keys).
    TextMap propertiesB(const std::string& prefix) const
    {
        TextMap out;
        Poco::JSON::Object::Ptr props = serverB().read("colour/properties.json")->getObject("properties");
        for (const auto& member : *props) {
            if (member.first.compare(0, prefix.size(), prefix) == 0)
                out[member.first] = member.second.convert<std::string>();
        }
        return out;
    }
    void setPropertyB(const std::string& key, const std::string& value)
    {
        serverB().update("colour/properties.json", [&](osim::Json& doc) {
            doc->getObject("properties")->set(key, value);
            return true;
        });
    }
    // B's separation maps: "SEP1.NAME" -> text.
    TextMap separationsB() const
    {
        TextMap out;
        Poco::JSON::Object::Ptr maps = serverB().read("colour/spot.json")->getObject("separations");
        for (const auto& sep : *maps) {
            for (const auto& field : *maps->getObject(sep.first))
                out[sep.first + "." + field.first] = field.second.convert<std::string>();
        }
        return out;
    }
    std::string defaultB(const std::string& name) const
    {
        return serverB().read("colour/defaults.json")->getObject("keys")->getObject(name)->getValue<std::string>(
            "default");
    }
    std::size_t callsB(const std::string& function) const { return session_test::journal(addressB, function).size(); }
    // Colour sub-sessions of B opened and not closed (B's session keeps one).
    long openSubSessionsB() const
    {
        long open = 0;
        for (const char* family : {"COLR", "CLDF"}) {
            for (const auto& line : session_test::journal(addressB, std::string("ostrel_") + family + "_openSession"))
                open += line->optValue<int>("status", -1) == 0 ? 1 : 0;
            for (const auto& line : session_test::journal(addressB, std::string("ostrel_") + family + "_closeSession"))
                open -= line->optValue<int>("status", -1) == 0 ? 1 : 0;
        }
        return open;
    }
    // The separations B's spot framework was handed, in call order.
    std::vector<std::string> spotCallsB() const
    {
        std::vector<std::string> out;
        for (const auto& line : session_test::journal(addressB, "ostrel_SPOT_updateMultiColorMapping"))
            out.push_back(line->getObject("args")->getValue<std::string>("separation"));
        return out;
    }
    void faultB(const std::string& function, int status, int from = 1, int count = 0)
    {
        session_test::setFaults(addressB, R"({"functions": {")" + function + R"(": {"status": )" +
                                              std::to_string(status) + R"(, "from": )" + std::to_string(from) +
                                              R"(, "count": )" + std::to_string(count) + "}}}");
    }
    void clearFaultsB() { session_test::setFaults(addressB, "{}"); }
    // Every colour sub-session opened since the start is closed again.
    void expectSessionsClosed() const { EXPECT_EQ(openSessions, openSubSessionsB()) << "colour sub-sessions left open"; }

    long openSessions;
};

// A's profile reference as B holds it under the swapped lookup.
inline std::string swapped(const std::string& value)
{
    if (value == "%1")
        return "%2";
    if (value == "%2")
        return "%1";
    return value;
}

} // namespace colour_test
