/* Glimmet colour defaults (our own stand-in).
 *
 * Each colour-default property (a bare name such as "RENDERINGINTENT") offers
 * a list of default values and holds one of them as its default. Values that
 * name profiles are profile ids without their "%". A session walks the values
 * of the selected property with ostrel_CLDF_getNextValue.
 *
 * While the colour manager is busy (server condition "colorBusyUntil", epoch
 * seconds) ostrel_CLDF_openSession gives ostrel_cldf_busy; callers retry later.
 */
#ifndef GLIMMET_GLIMMETDEFAULTS_H
#define GLIMMET_GLIMMETDEFAULTS_H

#include "platform/ostrel/OstrelTypes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which defaults a session works on; only the current ones are kept. */
typedef enum ostrel_ColorDefaultSettings {
    ostrel_cldf_current = 0
} ostrel_ColorDefaultSettings;

/* Status of the colour-default calls: 0 success, otherwise a refusal. */
typedef enum ostrel_ColorDefaultStatus {
    ostrel_cldf_ok = 0,
    ostrel_cldf_end = OSTREL_E_NOT_FOUND,        /* no further value, or unknown property/value */
    ostrel_cldf_busy = OSTREL_E_BUSY,            /* colour manager busy: try again later */
    ostrel_cldf_unavailable = OSTREL_E_UNAVAILABLE,
    ostrel_cldf_status_min = INT32_MIN,
    ostrel_cldf_status_max = INT32_MAX
} ostrel_ColorDefaultStatus;

/* The four texts after the name are not used by this server (pass null). */
ostrel_ColorDefaultStatus ostrel_CLDF_openSession(OstrelServerHandle* server, const char* deviceName,
                                                  const char* user, const char* password, const char* application,
                                                  const char* locale, ostrel_ColorDefaultSettings settings,
                                                  OstrelSessionHandle* handle, void* reserved);
ostrel_ColorDefaultStatus ostrel_CLDF_closeSession(OstrelSessionHandle* handle, void* reserved);
/* Selects a property and restarts its value list. */
ostrel_ColorDefaultStatus ostrel_CLDF_setCurrentKey(OstrelSessionHandle* handle, const char* name, void* reserved);
/* The next default value of the selected property (release with ostrel_free);
 * ostrel_cldf_end after the last. */
ostrel_ColorDefaultStatus ostrel_CLDF_getNextValue(OstrelSessionHandle* handle, char** value, void* reserved);
/* Selects the property and makes the value (one of its values) its default. */
ostrel_ColorDefaultStatus ostrel_CLDF_setCurrentKey_setDefaultValue(OstrelSessionHandle* handle, const char* name,
                                                                    const char* value, void* reserved);
/* The default of a property (release with ostrel_free); selects the property. */
ostrel_ColorDefaultStatus ostrel_CLDF_getDefaultValue(OstrelSessionHandle* handle, const char* name, char** value,
                                                      void* reserved);

#ifdef __cplusplus
}
#endif

#endif
