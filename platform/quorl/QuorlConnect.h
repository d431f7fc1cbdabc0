/* Quorl: the authenticated connection to a print server. */
#ifndef QUORL_CONNECT_H
#define QUORL_CONNECT_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the server at `address` (UTF-8 texts). The user must be one of
   server.json "users" ("admin" when the server lists none): otherwise
   OSTREL_E_AUTH. A server that does not exist or cannot be reached gives
   OSTREL_E_UNREACHABLE. application: the client's name (journalled);
   password, port and timeout are accepted as given ("" and -1 in practice).
   The handle is ended with INIT_disconnect. */
OstrelStatus QORM_connectUTF8(const char* address, const char* user, const char* application,
                              const char* password, int32_t port, int32_t timeoutSeconds,
                              OstrelServerHandle** server, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
