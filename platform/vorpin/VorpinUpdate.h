/* Vorpin: the update-history family of the print-server frameworks. */
#ifndef VORPIN_UPDATE_H
#define VORPIN_UPDATE_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OstrelUpdateDependencies {
    char** texts; /* entries may be null */
    int32_t count;
} OstrelUpdateDependencies;

/* One pending update. */
typedef struct OstrelUpdateItem {
    char* UpdateID;
    char* UpdateTitle;
    char* ShortDescription;
    char* DetailedDescription;
    char* InfoURL;
    OstrelUpdateDependencies* dependencies; /* may be null */
    int32_t Severity;
    int32_t Status;
    int32_t Action;
    int32_t Type;
    int32_t Exclusion;
    int32_t Code;
    int32_t Size;
} OstrelUpdateItem;

/* One installed update; every text may be null. */
typedef struct OstrelUpdateHistoryItem {
    char* update_id;
    char* type;
    char* title;
    char* install_date;
    char* size;
    char* short_description;
} OstrelUpdateHistoryItem;

OstrelStatus UPDATE_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void* reserved);
OstrelStatus UPDATE_closeSession(OstrelSessionHandle* session, void* reserved);
/* Lists are arrays of count records, released with the matching free call. */
OstrelStatus UPDATE_getUpdateList(OstrelSessionHandle* session, OstrelUpdateItem** list, int32_t* count,
                                  void* reserved);
OstrelStatus UPDATE_getHistoryList(OstrelSessionHandle* session, OstrelUpdateHistoryItem** list, int32_t* count,
                                   void* reserved);
void UPDATE_freeUpdateList(OstrelUpdateItem* list, int32_t count);
void UPDATE_freeHistoryList(OstrelUpdateHistoryItem* list, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
