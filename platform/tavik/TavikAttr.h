/* Tavik: attributes by scope: defaults and attribute keys.
   Stored in server.json "attributes": {"defaults": {"<scope>": {name: value}},
   "keys": {"<scope>": [key]}} with key = {"name", "type", "attributes"?: [...],
   "values": [{"name", "flags", "attributes"?, "subkeys"?: [key]}]}.
   Texts handed out are in the server's default encoding; texts passed in are
   taken in it too. */
#ifndef TAVIK_ATTR_H
#define TAVIK_ATTR_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OstrelAttributeType;
enum { OSTREL_ATTR_TYPE_STRING = 0, OSTREL_ATTR_TYPE_INTEGER = 1, OSTREL_ATTR_TYPE_FLOAT = 2 };

typedef int32_t OstrelAttributeFlag;
enum {
    OSTREL_ATTR_FLAG_CURRENT = 1,
    OSTREL_ATTR_FLAG_FACTORY = 2,
    OSTREL_ATTR_FLAG_NOT_INSTALLED = 4,
    OSTREL_ATTR_FLAG_UNPUBLISHED = 8,
    OSTREL_ATTR_FLAG_VALUE_CUSTOM = 16
};

struct OstrelValue;

/* One attribute key; released as a whole with ATTR_freeKey. */
typedef struct OstrelKey {
    char* name;
    OstrelAttributes* attributes;  /* may be null */
    OstrelAttributeType type;
    OstrelAttributeFlag* flags;    /* one per value */
    struct OstrelValue** values;
    int32_t valueCount;
} OstrelKey;

typedef struct OstrelValue {
    char* name;
    OstrelAttributes* attributes;  /* may be null */
    struct OstrelKey** subKeys;    /* null when the value has none */
    int32_t subKeyCount;
} OstrelValue;

OstrelStatus ATTR_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void* reserved);
OstrelStatus ATTR_closeSession(OstrelSessionHandle* session, void* reserved);

/* The default of an attribute: the stored default, else the chosen value of
   the key of that name (first current, else last factory); OSTREL_E_NOT_FOUND
   otherwise. ostrel_free. */
OstrelStatus ATTR_getDefault(OstrelSessionHandle* session, int32_t scope, const char* name, char** value,
                             void* reserved);
/* One entry per name, an empty text where there is no default (a list has
   no gaps); *valueCount = nameCount. Released with freeStringList. */
OstrelStatus ATTR_getMultipleDefaults(OstrelSessionHandle* session, int32_t scope, char** names, char*** values,
                                      int32_t nameCount, int32_t* valueCount, void* reserved);
/* Stores a default. When a key of that name lists values, the value must be
   one of them (OSTREL_E_ARGUMENT otherwise) and becomes the current one. */
OstrelStatus ATTR_setDefault(OstrelSessionHandle* session, int32_t scope, const char* name, const char* value,
                             void* reserved);
/* Yes/no defaults: a non-zero byte stores "yes", zero "no". All or nothing. */
OstrelStatus ATTR_setBinaryDefaults(OstrelSessionHandle* session, int32_t scope, char** names,
                                    unsigned char* values, int32_t count, void* reserved);

/* Keys of a scope: keyName null or empty for all, else the key of that name
   (OSTREL_E_NOT_FOUND when there is none). flags: 0 (reserved). */
OstrelStatus ATTR_getAttributeKey(OstrelSessionHandle* session, int32_t scope, const char* keyName,
                                  OstrelKey** key, int32_t flags, void* reserved);
/* Key names, with optional display names (freeStringList) and types
   (ostrel_free); either out may be null. No keys: null lists, count 0. */
OstrelStatus ATTR_getAttributeKeys(OstrelSessionHandle* session, int32_t scope, const char* keyName,
                                   char*** keyNames, char*** displayNames, OstrelAttributeType** types,
                                   int32_t* count, void* reserved);
/* Keys and their names as parallel arrays: each key ATTR_freeKey, the key
   array ostrel_free, the names freeStringList. */
OstrelStatus ATTR_getAttributeKeysEx(OstrelSessionHandle* session, int32_t scope, const char* keyName,
                                     OstrelKey*** keys, char*** keyNames, int32_t* count, void* reserved);
/* The values of the key of that name with their flags; every text and both
   arrays are released with ostrel_free. */
OstrelStatus ATTR_getAttributeValues(OstrelSessionHandle* session, int32_t scope, const char* name,
                                     char*** values, OstrelAttributeFlag** flags, int32_t* count,
                                     void* reserved);
OstrelStatus ATTR_freeKey(OstrelServerHandle* server, OstrelKey* key, void* reserved);

/* Events scheduled under "ATTR": {"scope": n, "name": "...", "value": "..."}. */
typedef struct OstrelScopeEvent {
    int32_t scope;
    char* name;
    char* value;
} OstrelScopeEvent;
typedef void (*OstrelScopeEventCallback)(OstrelScopeEvent* event, void* user);
OstrelStatus ATTR_getScopeEvents(OstrelServerHandle* server, OstrelScopeEventCallback callback, void* user,
                                 OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
