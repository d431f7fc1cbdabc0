/* Glimmet colour sessions and colour properties (our own stand-in).
 *
 * A colour session (COLR) is opened on a device with a colour resource and an
 * access level. Resources: "ICCM" (profile work, see GlimmetICCM.h), "EDIT"
 * (property work), "SPOT" (separation maps, see GlimmetSpot.h); every resource
 * reads and writes properties. Access levels: "ADMIN" may write; any other
 * level reads only (writes give OSTREL_E_AUTH).
 *
 * Colour properties are texts under dotted keys, for example
 * "SYSTEM.SETTINGS.CURRENT.RENDERINGINTENT". ostrel_COLR_getProperties with a
 * key gives "name=value" texts for every property below it, the name being
 * the rest of the key after "<key>."; the empty key gives every property with
 * its full key. Besides the server's own groups the colour manager offers:
 *   "ICC.ALL"                     "%<profile>.<property>" for every profile
 *   "ICC.<TYPE>.%<profile>.<p>"   the properties of one profile
 *   "SYSTEM.USER.<user>.<field>"  the colour users (read only)
 *   "SPOT.MULTICOLORMAP..."       the separation maps (read only here)
 * Texts of the colour framework are UTF-8 whatever the server's default
 * encoding (its values may begin with a UTF-8 byte-order mark).
 *
 * ostrel_COLR_setProperty: 0 written; -9 the server skips the property (read
 * only: factory settings, users, separation maps, locked profiles and the
 * descriptive properties of a profile); -6 the server does not support the
 * key (no such property and no template for it); OSTREL_E_NOT_FOUND for a
 * profile reference (association) naming no profile.
 */
#ifndef GLIMMET_GLIMMETCOLOR_H
#define GLIMMET_GLIMMETCOLOR_H

#include "platform/ostrel/OstrelTypes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of the colour calls: 0 success; besides the values below the
 * refusals of OstrelTypes.h (OSTREL_E_*). */
typedef enum ostrel_e_color_status {
    ostrel_color_ok = 0,
    ostrel_color_unsupported = -6,  /* key unknown to this server */
    ostrel_color_skipped = -9,      /* property the server does not change */
    ostrel_color_no_handle = -10,   /* used by callers for an all-zero handle */
    ostrel_color_status_min = INT32_MIN,
    ostrel_color_status_max = INT32_MAX
} ostrel_e_color_status;

/* ICC colour types (profile classes). */
typedef enum ostrel_e_color_icc_type {
    ostrel_icc_none = 0,
    ostrel_icc_rgbsource = 1,
    ostrel_icc_simulation = 2,
    ostrel_icc_output = 3,
    ostrel_icc_namedcolor = 4,
    ostrel_icc_devicelink = 5,
    ostrel_icc_emulation = 6
} ostrel_e_color_icc_type;

/* A colour event (events.json family "COLR"; entry "event" members "type",
 * "key", "value", "profile"). The texts live for the callback only. */
typedef struct ostrel_OstrelExtendedColorEvent {
    int32_t eventType;     /* 1 property changed, 2 profile added, 3 profile deleted */
    const char* key;       /* property key, or "" */
    const char* value;     /* new value, or "" */
    const char* profileId; /* "%<n>", or "" */
} ostrel_OstrelExtendedColorEvent;

typedef void (*ostrel_ColorEventCallback)(ostrel_OstrelExtendedColorEvent* event, void* user);

ostrel_e_color_status ostrel_COLR_openSession(OstrelServerHandle* server, const char* deviceName,
                                              const char* colorResource, const char* accessLevel,
                                              const char* user, const char* password, const char* application,
                                              OstrelSessionHandle* handle, void* reserved);
ostrel_e_color_status ostrel_COLR_closeSession(OstrelSessionHandle* handle, void* reserved);

/* "name=value" texts below the key; release with freeStringList. An empty
 * result gives count 0 (and a list that is not to be released). */
ostrel_e_color_status ostrel_COLR_getProperties(OstrelSessionHandle* handle, const char* key, char*** list,
                                                int32_t* count, void* reserved);
/* One property's value; release with ostrel_free. */
ostrel_e_color_status ostrel_COLR_getProperty(OstrelSessionHandle* handle, const char* key, char** value,
                                              void* reserved);
/* The names below the key (the rest of each key after "<key>."). */
ostrel_e_color_status ostrel_COLR_getList(OstrelSessionHandle* handle, const char* key, char*** names,
                                          int32_t* count, void* reserved);
ostrel_e_color_status ostrel_COLR_setProperty(OstrelSessionHandle* handle, const char* key, const char* value,
                                              void* reserved);

/* Colour events on the framework's thread until NB_cancel_block_destroy. */
ostrel_e_color_status ostrel_COLR_getEvents2(OstrelServerHandle* server, ostrel_ColorEventCallback callback,
                                             void* user, OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
