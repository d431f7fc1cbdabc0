/* Logical printers of the Tavik framework (our own stand-in).
 *
 * Texts handed out (names, attribute names and values) are in the server's
 * default encoding; texts handed in are read in that encoding as well, so
 * what one call returns can be passed back unchanged.
 *
 * Choices where the callers fix nothing:
 * - A logical printer whose attribute "LP hidden" is "yes" is hidden: the
 *   calls of a sub-session see it only after LP_enableHiddenLogicalPrinters.
 * - The server has at most one default logical printer ("LP default" =
 *   "yes"); LP_delete refuses it (OSTREL_E_LOCKED) and LP_create refuses a
 *   second one (OSTREL_E_EXISTS).
 * - Names are unique, hidden printers included: LP_create of an existing name
 *   gives OSTREL_E_EXISTS; LP_delete / LP_getAttributes of an unknown (or, in
 *   a session without hidden printers, hidden) name give OSTREL_E_NOT_FOUND.
 * - Bad or closed sub-session handles give OSTREL_E_HANDLE; null out-parameters,
 *   empty names and malformed attribute lists give OSTREL_E_ARGUMENT.
 * - OstrelLpEvent: type (0 created, 1 changed, 2 deleted, as the schedule
 *   gives it) and the printer's name. The record and its text belong to the
 *   framework and are valid during the callback only.
 */
#ifndef TAVIK_LP_H
#define TAVIK_LP_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OstrelLpEvent {
    int32_t type;
    char* name;
} OstrelLpEvent;

typedef void (*OstrelLpEventCallback)(OstrelLpEvent* event, void* user);

OstrelStatus LP_openSession(OstrelServerHandle* server, OstrelSessionHandle* lp, void* reserved);
OstrelStatus LP_closeSession(OstrelSessionHandle* lp, void* reserved);

/* Names of the logical printers in the server's order; release with freeStringList. */
OstrelStatus LP_getLogicalPrinterNameList(OstrelSessionHandle* lp, char*** names, int32_t* count, void* reserved);

/* One attribute list per logical printer and the names, index by index. Release every
 * list with freeOstrelAttributes, the array with ostrel_free, the names with freeStringList. */
OstrelStatus LP_getLogicalPrinterAttributesList(OstrelSessionHandle* lp, OstrelAttributes*** lists, char*** names,
                                                int32_t* count, void* reserved);

/* The attribute list of one logical printer; release with freeOstrelAttributes. */
OstrelStatus LP_getAttributes(OstrelSessionHandle* lp, const char* name, OstrelAttributes** attributes,
                              void* reserved);

/* From now on this sub-session sees hidden logical printers too. */
OstrelStatus LP_enableHiddenLogicalPrinters(OstrelSessionHandle* lp, void* reserved);

/* Creates a logical printer; the attribute list stays the caller's. */
OstrelStatus LP_create(OstrelSessionHandle* lp, const char* name, const OstrelAttributes* attributes,
                       void* reserved);
OstrelStatus LP_delete(OstrelSessionHandle* lp, const char* name, void* reserved);

/* Registers for logical-printer events; cancel with NB_cancel_block_destroy. */
OstrelStatus LP_getEventsEx(OstrelSessionHandle* lp, OstrelLpEventCallback callback, void* user,
                            OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
