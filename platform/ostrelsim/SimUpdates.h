// The server's updater state ("updates.json"), shared by the update-history
// framework and the updater module:
//   "supported"        updater support present on the server (bool)
//   "apiVersion", "apiUpdated", "minimumApi", "swPlatform", "remoteUpdate",
//   "torvikAvailable"  what the updater reports about itself
//   "installSeconds"   time one patch installation takes (default 3)
//   "supportSeconds"   time adding updater support takes (default 3)
//   "rebootSeconds"    unreachable window after each installation (default 0)
//   "catalogue"        patches the update service offers: {"update_id",
//                      "sequence", "type" (1 OS, 2 server, 3 utility), "level",
//                      "version", "release_date" (s), "size", "title",
//                      "short_description", "long_description",
//                      "post_install_act", "params", "sha256" of the bytes in
//                      "updates/<update_id>.bin", "failInstall" (the
//                      installation ends without installing it)}
//   "apiVersions"      the updater programming interface versions offered
//   "installed"        history: {"update_id","type","title","install_date",
//                      "size","short_description"}
//   "pending"          pending update items of the update-history family
//   "lock"             {"id", "taken"} while the patching lock is held
//   "installations"    running work: {"kind": "patches"|"support", "ids",
//                      "start" (s), "perItem" (s), "done" (count)}
//   "messages"         status messages {"seq","message","time"}; "nextSeq"
#pragma once

#include "platform/ostrelsim/OstrelSim.h"

#include <string>
#include <vector>

namespace osim {
namespace updates {

// Seconds since 1970, with fractions.
double now();

// Brings the server's installations up to now (finished patches join the
// installed set, progress and completion messages are posted, a reboot
// window opens after an installation when configured) and returns the
// document as it then is.
Json settle(Server& server);

struct Work {
    std::string current;                 // empty when nothing is being installed
    std::vector<std::string> scheduled;  // queued after the current one
};
Work running(const Json& doc);

// Adds a status message to the document (under the caller's update).
void post(Json& doc, const std::string& message);

// The SHA-256 of bytes, lower-case hexadecimal.
std::string sha256(const std::string& bytes);

} // namespace updates
} // namespace osim
