// The colour manager's state on the simulated server, shared by the Glimmet
// families (internal to the library).
//
// Documents (relative to the server folder):
//   colour/properties.json  {"properties": {key: value}, "readOnly": [key prefix],
//                            "groups": [key that exists even when empty]}
//   colour/users.json       {"users": {user: {"DESC","LEVEL","LOCALE","APP","DATETIME"}}}
//   colour/spot.json        {"separations": {"SEP1": {"NAME","MAP","MODE","PROFILE"}},
//                            "factory": {...same shape...}}
//   colour/defaults.json    {"keys": {name: {"values": [...], "default": v}}}; a key with
//                            "profileType" offers "NONE" and the ids (without "%") of
//                            the profiles of that type instead of "values"
//   colour/l10n.json        {"strings": {language: {key: text}}}
//   colour/iccseq.json      {"next": n}: the number of the next profile id
//   icc/<n>.json            one profile: {"id": "%<n>", "type", "description", "name",
//                            "descriptions": {language: text}, "locked", "properties": {...},
//                            "size"}; its data in icc/<n>.icc; a created OUTPUT profile gets
//                            measurement data "DATANAME.MEAS.%M<n>.*" named by its "MEAS"
#ifndef GLIMMET_COLOURSTORE_H
#define GLIMMET_COLOURSTORE_H

#include "platform/glimmet/GlimmetColor.h"
#include "platform/ostrelsim/OstrelSimCall.h"

#include <Poco/Dynamic/Var.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace glimmet {

extern const char* const kPropertiesDoc;
extern const char* const kUsersDoc;
extern const char* const kSpotDoc;
extern const char* const kDefaultsDoc;
extern const char* const kL10nDoc;
extern const char* const kProfileSeqDoc;

using PropertyMap = std::map<std::string, std::string>;

// ---- calls --------------------------------------------------------------------

// A text argument ("" for null).
inline std::string textArg(const char* text)
{
    return text ? text : "";
}
// A JSON value as text ("" when it is none).
std::string textOf(const Poco::Dynamic::Var& value);

// Opens a colour sub-session (COLR, CLDF, L10N) on a device. check(call)
// journals and checks the family's own arguments (non-zero refuses); setup
// fills the new session. Colour-default sessions wait while the colour
// manager is busy.
int openCall(OstrelServerHandle* server, const char* family, const char* function, const char* device,
             OstrelSessionHandle* handle, const std::function<int(osim::Call&)>& check,
             const std::function<void(osim::SubSession&)>& setup);

// ---- sessions ----------------------------------------------------------------

// The open colour session behind a handle (family "COLR"); null otherwise.
std::shared_ptr<osim::SubSession> colourSession(const OstrelSessionHandle* handle);
bool mayWrite(const osim::SubSession& session);
// Server-wide conditions of the colour manager.
bool colourUnavailable(osim::Server& server);
bool colourBusy(osim::Server& server);
// Whether the server has a device of that name (any name when it lists none).
bool knownDevice(osim::Server& server, const std::string& device);

// ---- lists handed out --------------------------------------------------------

// A tracked string list, or a shared empty list (count 0, not to be released).
char** giveList(const std::vector<std::string>& texts, int32_t* count, const std::shared_ptr<osim::Server>& owner);

// ---- profiles ----------------------------------------------------------------

const char* typeName(int type);       // "OUTPUT" ..., "" for none
int typeOf(const std::string& name);  // 0 for none

struct Profile {
    int number = 0;
    osim::Json doc; // shared with the simulator's cache: only to be read
    std::string id() const { return "%" + std::to_string(number); }
};

// The number of an id given with or without "%"; -1 when it is none.
int profileNumber(const std::string& id);
std::string profileDocPath(int number);
std::string profileDataPath(int number);
bool findProfile(osim::Server& server, const std::string& id, Profile& out);
std::vector<Profile> allProfiles(osim::Server& server); // by number
// The first profile by number for which wanted holds; the walk stops there.
bool firstProfile(osim::Server& server, const std::function<bool(const Profile&)>& wanted, Profile& out);
// The profile of a description; the same result as a firstProfile walk,
// which it takes only when its index of descriptions has no checked answer.
bool profileByDescription(osim::Server& server, const std::string& description, Profile& out);
// A profile's colour properties (stored ones plus DESC, TYPE, NAME, LOCKED).
PropertyMap profileProperties(const osim::Json& doc);
// Properties that describe a profile's data, and the reference to its
// measurement data ("MEAS"); property writes never change them.
bool descriptiveProperty(const std::string& name);
// Profile numbers that a profile association names.
bool profileInUse(osim::Server& server, int number);
// The next free profile number (under the server lock).
int takeProfileNumber(osim::Server& server);

// ---- properties --------------------------------------------------------------

// Every property with its full key whose key begins with "<key>." (all for
// an empty key).
PropertyMap collectProperties(osim::Server& server, const std::string& key);
// "ICC.ALL": "%<n>.<property>" of every profile.
PropertyMap allProfileProperties(osim::Server& server);
// Whether the colour manager knows the key as a group (also when empty).
bool knownGroup(osim::Server& server, const std::string& key, const PropertyMap& below);
bool readProperty(osim::Server& server, const std::string& key, std::string& value);
// Writes one property; the status of ostrel_COLR_setProperty.
int writeProperty(osim::Server& server, const std::string& key, const std::string& value);

} // namespace glimmet

#endif
