/* Tavik: server identity, reboot and restart, server events. */
#ifndef TAVIK_SERVER_H
#define TAVIK_SERVER_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The server record. Texts are in the server's default encoding. Members
   after the first three are our choice. */
typedef struct OstrelServerInfo {
    char* serverName;
    char* buildVersion;
    char* serialNumber;   /* null when the server reports none */
    char* productId;
    char* systemVersion;
    char* hostName;
    int32_t deviceCount;
    int64_t serverTime;   /* seconds since 1970 */
} OstrelServerInfo;

OstrelStatus SERVER_getInfo(OstrelServerHandle* server, OstrelServerInfo** info, void* reserved);
OstrelStatus SERVER_freeInfo(OstrelServerHandle* server, OstrelServerInfo* info, void* reserved);
/* Released with ostrel_free. */
OstrelStatus SERVER_getProductID(OstrelServerHandle* server, char** productId, void* reserved);

/* Both make the server unreachable for a while (server.json "rebootSeconds",
   default 30; "restartSeconds", default 10); connections made before become
   invalid. */
OstrelStatus SERVER_reboot(OstrelServerHandle* server, void* reserved);
OstrelStatus SERVER_restart(OstrelServerHandle* server, void* reserved);

/* Events scheduled under "SERVER": {"type": n, "message": "..."}. The record
   lives for the callback only. */
typedef struct OstrelServerEvent {
    int32_t eventType;
    char* message;
} OstrelServerEvent;
typedef void (*OstrelServerEventCallback)(OstrelServerEvent* event, void* user);
OstrelStatus SERVER_getEventsEx(OstrelServerHandle* server, OstrelServerEventCallback callback, void* user,
                                OstrelNotificationBlock* registration);

/* Events scheduled under "STATUS": {"state": n, "status": "...", "progress": n}. */
typedef struct OstrelServerStatusInfoEvent {
    int32_t state;
    char* statusText;
    int32_t progress;
} OstrelServerStatusInfoEvent;
typedef void (*OstrelServerStatusCallback)(OstrelServerStatusInfoEvent* event);
OstrelStatus SERVER_getStatusEvents(OstrelServerHandle* server, OstrelServerStatusCallback callback,
                                    OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
