/* Tavik: connection state and event registrations. */
#ifndef TAVIK_INIT_H
#define TAVIK_INIT_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 while the connection is usable: the server is reachable and has not been
   rebooted or restarted since the connection was made. */
OstrelStatus INIT_handleIsValid(OstrelServerHandle* server, void* reserved);

/* Ends the connection; the handle is invalid afterwards. */
OstrelStatus INIT_disconnect(OstrelServerHandle* server, void* reserved);
OstrelStatus INIT_forceDisconnect(OstrelServerHandle* server);

/* Seconds the server waits on this connection (0 or more); kept, not enforced. */
OstrelStatus INIT_setTimeout(OstrelServerHandle* server, int32_t seconds, void* reserved);

/* Server-down notification: the callback gets the user pointer. Both may be
   null (the registration then only exists). Scheduled under "SERVERDOWN"
   in events.json. */
typedef void (*OstrelServerDownCallback)(char* user);
OstrelStatus INIT_monitorServer(OstrelServerHandle* server, OstrelServerDownCallback callback, void* user,
                                OstrelNotificationBlock* registration);

/* Cancels a registration of any family; once it returns, its callback is
   never called again. */
OstrelStatus NB_cancel_block_destroy(OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
