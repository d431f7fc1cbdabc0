/* Tavik: the server's devices and device events. */
#ifndef TAVIK_DEV_H
#define TAVIK_DEV_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Display names and raw names, in the server's order (server encoding);
   released with freeStringList. No devices: status 0, null list, count 0. */
OstrelStatus DEV_getPrettyDeviceNameList(OstrelServerHandle* server, char*** names, int32_t* count, void* reserved);
OstrelStatus DEV_getDeviceNameList(OstrelServerHandle* server, char*** names, int32_t* count, void* reserved);

/* Events scheduled under "DEV": {"id": n, "message": "...", "device": "..."}. */
typedef struct OstrelDeviceEvent {
    int32_t eventId;
    char* message;     /* may be null */
    char* deviceName;
} OstrelDeviceEvent;
typedef void (*OstrelDeviceEventCallback)(OstrelDeviceEvent* event, void* user);
/* device: raw device name to listen to; null or empty for every device. */
OstrelStatus DEV_getEvents2(OstrelServerHandle* server, OstrelDeviceEventCallback callback, void* user,
                            const char* device, OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
