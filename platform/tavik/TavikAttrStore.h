// The attribute documents behind the ATTR family (not installed).
#ifndef TAVIK_ATTRSTORE_H
#define TAVIK_ATTRSTORE_H

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikServerSide.h"

namespace tavik {

// server.json "attributes" -> "keys" -> "<scope>": the keys of a scope (null when none).
osim::JsonArray scopeKeys(const osim::Json& serverDoc, int32_t scope);
// The key of that name in a scope (null when none).
osim::Json findKey(const osim::Json& serverDoc, int32_t scope, const std::string& name);
// The chosen value of a key: the first current, else the last factory; -1 for none.
int chosenValue(const osim::Json& key);

// A key handed to the caller (texts in the server's encoding); ATTR_freeKey ends it.
OstrelKey* makeKey(const osim::Json& key, const std::shared_ptr<osim::Server>& srv);
// False (and a journalled bad release) for a key that is not live.
bool freeKey(OstrelKey* key);

} // namespace tavik

#endif
