// Fixtures of the simulated print server and the comparison form of its
// configuration. Each framework family seeds and compares its own documents.
#ifndef PRINTSIM_FIXTURE_H
#define PRINTSIM_FIXTURE_H

#include "platform/ostrelsim/OstrelSim.h"

#include <cstddef>
#include <string>

namespace printsim {

struct FixtureSpec {
    // "colour": the full colour server; "colour2": a colour server that differs
    // from it in every section; "bw": a black-and-white server; "macroman": a
    // server whose texts are in MacRoman; "factory": a server of the colour
    // model as delivered (its template and locked media, its locked profile,
    // factory colour settings, only the default logical printer).
    std::string kind = "colour";
    std::string address;           // the server's address (also its folder name)
    int media = 0;                 // 0: the fixture's own media; N: scaled to N
    int mediaColumns = 0;          // 0: the fixture's own columns; N: N visible columns
    int profiles = 0;              // 0: the fixture's own profiles; N: scaled to N
    std::size_t profileBytes = 0;  // 0: the fixture's own sizes
    bool allFeatures = false;      // "colour2" with every capability of "colour"
};

// Seeding: each writes its family's documents into a new, empty server folder.
void seedServerInfo(osim::Server& server, const FixtureSpec& fixture);   // server.json, files/
void seedPrinters(osim::Server& server, const FixtureSpec& fixture);     // printers.json, resources/, jobs.json
void seedCatalog(osim::Server& server, const FixtureSpec& fixture);      // catalog/
void seedColour(osim::Server& server, const FixtureSpec& fixture);       // colour/, icc/
void seedUpdates(osim::Server& server, const FixtureSpec& fixture);      // updates.json

// Comparison form: the family's configuration as JSON with what is specific
// to one server left out (ids, serial numbers, the default logical printer,
// job defaults, job log); references by id are replaced by what they name.
osim::Json compareServerInfo(osim::Server& server);
osim::Json comparePrinters(osim::Server& server);
osim::Json compareCatalog(osim::Server& server);
osim::Json compareColour(osim::Server& server);
osim::Json compareUpdates(osim::Server& server);

// What an ICC profile id names, for comparisons across servers (its
// description); empty for an unknown id. Implemented with the colour fixture.
std::string profileKey(osim::Server& server, const std::string& profileId);

} // namespace printsim

#endif
