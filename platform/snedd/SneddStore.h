// How the simulated server keeps its paper catalog (shared by the Snedd
// stand-in and the printsim fixtures, so header-only).
//
//   catalog/catalog.json   {"columns": [{"name", "display"}], "ppdKeys": [...],
//                           "nextMid": n, "trays": [{"no", "name", "display", "mid"}]}
//   catalog/media/<id>.json {"mid": id, "values": {attribute: text}, "use": status}
//
// One document per medium keeps the cost of a change independent of the
// catalog's size. "use" is the in-use status jobs, presets or printers give a
// medium (0: none); tray use is worked out from the trays.
#ifndef SNEDD_SNEDDSTORE_H
#define SNEDD_SNEDDSTORE_H

#include "platform/ostrelsim/OstrelSim.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace snedd {

inline const char* catalogDoc() { return "catalog/catalog.json"; }
inline const char* mediaFolder() { return "catalog/media"; }
inline std::string mediaDoc(std::int32_t mid) { return std::string(mediaFolder()) + "/" + std::to_string(mid) + ".json"; }

// Values kept under these names are written with "QOR:" in media lists.
inline const std::vector<std::string>& serverKeptValues()
{
    static const std::vector<std::string> names{"Publish", "FrontColorProfile", "BackColorProfile"};
    return names;
}

// Media-list attributes that belong to the exporting server, never imported.
inline bool isServerIdentifier(const std::string& plainName)
{
    static const std::vector<std::string> names{"MID", "ZuPaperCatalogID", "MGID", "EngineMID", "TrayNo"};
    return std::find(names.begin(), names.end(), plainName) != names.end();
}

inline std::string plainName(const std::string& name)
{
    return name.compare(0, 4, "QOR:") == 0 ? name.substr(4) : name;
}

inline std::string text(const osim::Json& values, const std::string& name)
{
    return values ? values->optValue<std::string>(name, "") : std::string();
}

// Decimal with "," allowed as thousands separator.
inline bool parseInt(std::string s, int& out)
{
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return Poco::NumberParser::tryParse(Poco::trim(s), out);
}

inline std::string mediumName(const osim::Json& values)
{
    return text(values, "DescriptiveName") + text(values, "Dimension");
}

inline bool isLocked(const osim::Json& values)
{
    int level = 0;
    return parseInt(text(values, "LockingLevel"), level) && level > 0;
}

inline bool isTemplate(const osim::Json& values) { return text(values, "Dimension").empty(); }

// Media ids of the catalog, ascending.
inline std::vector<std::int32_t> mediaIds(osim::Server& server)
{
    std::vector<std::int32_t> ids;
    for (const auto& name : server.list(mediaFolder())) {
        int id = 0;
        if (Poco::NumberParser::tryParse(name, id)) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline osim::Json mediumOrNull(const osim::Json& doc)
{
    return doc->has("mid") && doc->getObject("values") ? doc : nullptr;
}

// A medium's document, the caller's own; null when there is none.
inline osim::Json readMedium(osim::Server& server, std::int32_t mid)
{
    return mediumOrNull(server.read(mediaDoc(mid)));
}

// The same, shared with the simulator's cache: only to be read.
inline osim::Json viewMedium(osim::Server& server, std::int32_t mid)
{
    return mediumOrNull(server.view(mediaDoc(mid)));
}

inline bool inTray(const osim::Json& catalog, std::int32_t mid)
{
    osim::JsonArray trays = catalog->getArray("trays");
    for (std::size_t i = 0; trays && i < trays->size(); ++i) {
        osim::Json tray = trays->getObject(static_cast<unsigned>(i));
        if (tray && tray->optValue<int>("mid", -1) == mid) {
            return true;
        }
    }
    return false;
}

// PC_Status values (see SneddCatalog.h).
inline int rowStatus(const osim::Json& catalog, const osim::Json& medium)
{
    int use = medium->optValue<int>("use", 0);
    if (use != 0) {
        return use;
    }
    if (inTray(catalog, medium->optValue<int>("mid", -1))) {
        return 104;
    }
    osim::Json values = medium->getObject("values");
    if (isLocked(values)) {
        return 109;
    }
    return isTemplate(values) ? 103 : 101;
}

// Value names and texts must fit a media-list XML attribute.
inline bool isValueName(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') {
        return false;
    }
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == ':' || c >= 0x80;
        if (!ok) {
            return false;
        }
    }
    return true;
}
inline bool isValueText(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Sets values of a medium; false (nothing written) when there is none.
inline bool setValues(osim::Server& server, std::int32_t mid,
                      const std::vector<std::pair<std::string, std::string>>& values)
{
    return server.update(mediaDoc(mid), [&](osim::Json& doc) {
        osim::Json v = doc->getObject("values");
        if (!doc->has("mid") || !v) {
            return false;
        }
        for (const auto& nv : values) {
            v->set(nv.first, nv.second);
        }
        return true;
    });
}

inline bool isInUseStatus(int status)
{
    return status == 102 || (status >= 104 && status <= 108);
}

} // namespace snedd

#endif
