// Spot-colour separation maps (ostrel_SPOT_*).
#include "platform/glimmet/GlimmetSpot.h"
#include "platform/glimmet/ColourStore.h"

using namespace glimmet;

namespace {

const int kMaxSeparations = 8;

ostrel_e_color_status st(int status)
{
    return static_cast<ostrel_e_color_status>(status);
}

bool separationName(const std::string& name)
{
    if (name.size() < 4 || name.compare(0, 3, "SEP") != 0) {
        return false;
    }
    int n = profileNumber(name.substr(3));
    return n >= 1 && n <= kMaxSeparations && name.substr(3) == std::to_string(n);
}

} // namespace

extern "C" {

ostrel_e_color_status ostrel_SPOT_updateMultiColorMapping(OstrelSessionHandle* handle, const char* separation,
                                                          const char* name, const char* map, const char* profile,
                                                          void* reserved)
{
    (void)reserved;
    return st(osim::onSession(handle, "COLR", "ostrel_SPOT_updateMultiColorMapping",
                               [&](osim::SubSession& session, osim::Call& call) -> int {
        const std::string sep = textArg(separation), profileId = textArg(profile);
        call.arg("separation", sep).arg("name", textArg(name)).arg("map", textArg(map)).arg("profile", profileId);
        if (session.values["resource"] != "SPOT") {
            return OSTREL_E_HANDLE;
        }
        if (!mayWrite(session)) {
            return OSTREL_E_AUTH;
        }
        if (!separationName(sep) || textArg(name).empty() || textArg(map).empty()) {
            return OSTREL_E_ARGUMENT;
        }
        Profile found;
        if (!profileId.empty() && profileId != "NONE" && !findProfile(*session.server, profileId, found)) {
            return OSTREL_E_NOT_FOUND;
        }
        session.server->update(kSpotDoc, [&](osim::Json& doc) {
            osim::Json maps = doc->getObject("separations");
            if (!maps) {
                maps = new Poco::JSON::Object;
                doc->set("separations", maps);
            }
            // Separations are numbered without gaps. Setting one past the
            // end extends the table: the separations between take their
            // factory maps (this map where the factory has none), so a
            // caller may write the last separation first.
            osim::Json factory = doc->getObject("factory");
            auto separationMap = [&](const std::string& which, osim::Json entry) {
                std::string mode = entry ? entry->optValue<std::string>("MODE", "") : "";
                if (mode.empty()) {
                    osim::Json base = factory ? factory->getObject(which) : nullptr;
                    mode = base ? base->optValue<std::string>("MODE", "SPOT") : "SPOT";
                }
                osim::Json updated = new Poco::JSON::Object;
                updated->set("NAME", std::string(name));
                updated->set("MAP", std::string(map));
                updated->set("MODE", mode);
                updated->set("PROFILE", profileId);
                return updated;
            };
            const int number = profileNumber(sep.substr(3));
            for (int n = static_cast<int>(maps->size()) + 1; n < number; ++n) {
                const std::string between = "SEP" + std::to_string(n);
                osim::Json base = factory ? factory->getObject(between) : nullptr;
                maps->set(between, base ? osim::deepCopy(base) : separationMap(between, nullptr));
            }
            maps->set(sep, separationMap(sep, maps->getObject(sep)));
            return true;
        });
        return 0;
    }));
}

} // extern "C"
