/* Types shared by the print-server client frameworks (our own stand-ins). */
#ifndef OSTREL_TYPES_H
#define OSTREL_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OstrelStatus; /* 0 is success */

/* One authenticated server connection; opaque. */
typedef struct OstrelServer OstrelServerHandle;

/* One sub-session of one family; filled by the family's open call. */
typedef struct OstrelSessionHandle {
    unsigned char opaque[16];
} OstrelSessionHandle;

/* One event registration; filled by a registration call, ended by NB_cancel_block_destroy. */
typedef struct OstrelNotificationBlock {
    unsigned char opaque[16];
} OstrelNotificationBlock;

/* An attribute list. Lists the frameworks hand out are released with freeOstrelAttributes. */
typedef struct OstrelAttributes {
    char** names;
    char** values;
    unsigned char* locked;             /* may be null */
    struct OstrelAttributes** children; /* may be null, as may any entry */
    int32_t count;
} OstrelAttributes;

/* Statuses the stand-ins give for refused calls (the frameworks give no meaning to these). */
enum {
    OSTREL_E_FAIL = -101,
    OSTREL_E_ARGUMENT = -102,
    OSTREL_E_HANDLE = -103,
    OSTREL_E_NOT_FOUND = -104,
    OSTREL_E_EXISTS = -105,
    OSTREL_E_IN_USE = -106,
    OSTREL_E_LOCKED = -107,
    OSTREL_E_BUSY = -108,
    OSTREL_E_UNAVAILABLE = -109,
    OSTREL_E_UNREACHABLE = -110,
    OSTREL_E_AUTH = -111
};

#ifdef __cplusplus
}
#endif

#endif
