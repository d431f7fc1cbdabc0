/* Tavik: releasing what the frameworks hand out. */
#ifndef TAVIK_MEMORY_H
#define TAVIK_MEMORY_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A single text, buffer or array handed out by any of the frameworks.
   Records with a release call of their own are refused (OSTREL_E_ARGUMENT). */
OstrelStatus ostrel_free(void* block);

/* A text list with its count; null or a count of 0 is a no-op. */
OstrelStatus freeStringList(char** list, int32_t count);

/* One attribute list with its names, values, flags and children. */
OstrelStatus freeOstrelAttributes(OstrelAttributes* list);

/* End of the process's use of the frameworks: what is still outstanding and
   every bad release go into each server's journal. */
void ostrel_unload(void);

#ifdef __cplusplus
}
#endif

#endif
