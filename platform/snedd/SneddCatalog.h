/* Snedd: the paper catalog, its trays and media colour-profile associations. */
#ifndef SNEDD_CATALOG_H
#define SNEDD_CATALOG_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every call takes the server handle first and a reserved pointer last (pass
   null) and returns 0 on success; OSTREL_E_HANDLE for an unknown handle,
   OSTREL_E_ARGUMENT for a null out-parameter or bad value, OSTREL_E_NOT_FOUND
   for an unknown media id, tray or value. Out-parameters are cleared first.
   Texts passed in and handed out are in the server's default encoding; media
   lists (PCAT_export, PCAT_import) are XML documents, written in UTF-8.

   Catalog order is ascending media id. Media ids are the server's own: unique,
   never reused, and a deleted medium is gone. A medium's name is its
   "DescriptiveName" followed by its "Dimension"; names need not be unique. */

/* Row status of a medium. 102 and 104..108 mean in use: such a medium cannot
   be deleted. The simulated server reports 104 for a medium in a tray and the
   stored status of media that jobs, presets or printers use. */
typedef enum PC_Status {
    PC_STATUS_AVAILABLE = 101,
    PC_STATUS_IN_JOB = 102,
    PC_STATUS_TEMPLATE = 103,   /* no "Dimension"; not in use */
    PC_STATUS_IN_TRAY = 104,
    PC_STATUS_IN_PRESET = 105,
    PC_STATUS_IN_PRINTER = 106,
    PC_STATUS_IN_QUEUE = 107,
    PC_STATUS_PRINTING = 108,
    PC_STATUS_LOCKED = 109      /* "LockingLevel" above 0; not in use */
} PC_Status;

/* One catalog row: the medium's value texts in the order of the columns asked
   for, and their count. Arrays of rows are released with PCAT_freeRows. */
typedef struct PCAT_Row {
    char** values;
    int32_t count;
} PCAT_Row;

/* One paper tray; media id -1 when it holds none. Released with
   PCAT_freeTrayInfo. */
typedef struct PCAT_TrayInfo {
    int32_t trayNo;
    char* trayName;
    char* trayDisp;
    int32_t mid;
} PCAT_TrayInfo;

/* A catalog event (events.json "PCAT": {"type", "mid", "name"}). The record
   and its text are the framework's; valid during the callback only. */
typedef struct OstrelPCATEvent {
    int32_t type; /* 1 added, 2 changed, 3 deleted, 4 tray changed */
    int32_t mid;
    char* name;
} OstrelPCATEvent;

typedef void (*OstrelPCATEventCallback)(OstrelPCATEvent* event, void* user);

/* ---- Reading the catalog ---- */

/* Visible column names and their display names (both text lists of count
   entries, freeStringList). */
OstrelStatus PCAT_getVisibleColumnNames(OstrelServerHandle* server, const char* locale, char*** names,
                                        char*** displayNames, int32_t* count, void* reserved);

/* Every medium's values in the given columns ("" for a value it has not), its
   media id (ostrel_free), its name and a second text that callers release and
   never read (two text lists of rowCount entries, freeStringList; this stand-in
   gives "0"), the rows (PCAT_freeRows). Row statuses: PCAT_getPCRowStatus. */
OstrelStatus PCAT_getAllRowsEx(OstrelServerHandle* server, const char* locale, const char* const* columns,
                               int32_t columnCount, int32_t** mids, char*** names, char*** statuses, PCAT_Row** rows,
                               int32_t* rowCount, void* reserved);
OstrelStatus PCAT_freeRows(PCAT_Row* rows, int32_t count);

/* The PPD keys of the catalog (freeStringList); a medium's PPD value for a
   key is its value of the attribute of that name. */
OstrelStatus PCAT_getPPDKeys(OstrelServerHandle* server, char*** keys, int32_t* count, void* reserved);
OstrelStatus PCAT_getPPDValues(OstrelServerHandle* server, int32_t mid, char*** values, int32_t* count,
                               void* reserved);

/* Media ids (ostrel_free) and names (freeStringList) in catalog order. */
OstrelStatus PCAT_getMIDs(OstrelServerHandle* server, int32_t** mids, char*** names, int32_t* count,
                          void* reserved);

/* One value of a medium (ostrel_free); a leading "QOR:" of the key is ignored.
   OSTREL_E_NOT_FOUND when the medium has no such value. */
OstrelStatus PCAT_getPCValue(OstrelServerHandle* server, const char* locale, int32_t mid, const char* key,
                             char** value, void* reserved);
OstrelStatus PCAT_getPCRowStatus(OstrelServerHandle* server, int32_t mid, PC_Status* status, void* reserved);

/* ---- Changing the catalog ---- */

/* Deletes a medium. OSTREL_E_LOCKED for a locked one, OSTREL_E_IN_USE for one
   in use (a tray holds it, or a job, preset or printer uses it). The flag is
   recorded only. */
OstrelStatus PCAT_deleteRow(OstrelServerHandle* server, int32_t mid, int32_t flag, void* reserved);

/* Sets one value (a leading "QOR:" of the name is ignored); locked media take
   values too. The identifiers "MID" and "ZuPaperCatalogID" are refused. */
OstrelStatus PCAT_putPCValue(OstrelServerHandle* server, const char* locale, int32_t mid, const char* name,
                             const char* value, void* reserved);

/* ---- Media lists ---- */

/* The whole catalog as a UTF-8 media-list XML document, its length counting
   one trailing NUL byte (ostrel_free). Each medium is a "Media" element whose
   attributes are "QOR:MID" (its id), its values, and the server-kept values
   "QOR:Publish", "QOR:FrontColorProfile" and "QOR:BackColorProfile". */
OstrelStatus PCAT_export(OstrelServerHandle* server, char** buffer, int32_t* length, void* reserved);

/* Imports every "Media" element of a media list (length bytes; a trailing NUL
   is allowed). "QOR:" is taken off attribute names; identifiers and tray
   numbers in the list are the exporting server's and are not kept.
   flag 0 adds every element as a new medium. flag 1 merges: an element whose
   identifier ("QOR:ZuPaperCatalogID", else "QOR:MID") names a medium of this server with the same name (compared
   without regard to case) updates that medium's values; every other element
   is added. All or nothing: text that is not a media list or holds no "Media"
   element gives OSTREL_E_ARGUMENT, a merge that would change a locked medium
   OSTREL_E_LOCKED, and the catalog is left as it was. */
OstrelStatus PCAT_import(OstrelServerHandle* server, const char* buffer, int32_t length, int32_t flag,
                         void* reserved);

/* ---- Trays and colour-profile associations ---- */

/* The trays in tray-number order: an array of count pointers to records. */
OstrelStatus PCAT_getAllTrayInfo(OstrelServerHandle* server, const char* locale, PCAT_TrayInfo*** records,
                                 int32_t* count, void* reserved);
OstrelStatus PCAT_freeTrayInfo(PCAT_TrayInfo** records, int32_t count);

/* Loads a medium into a tray; media id -1 empties the tray. An unknown tray or
   medium is OSTREL_E_NOT_FOUND; a template (no "Dimension") or another
   negative id OSTREL_E_ARGUMENT. */
OstrelStatus PCAT_assignTrayInTable(OstrelServerHandle* server, int32_t trayNo, int32_t mid, void* reserved);

/* The front and back profile references of a medium ("FrontColorProfile" and
   "BackColorProfile"); a side without a profile gives null, others ostrel_free.
   The references are stored as given (the colour family owns profile ids). */
OstrelStatus PCAT_getColorProfileAssociation(OstrelServerHandle* server, int32_t mid, char** front, char** back,
                                             void* reserved);
/* Sets both sides; an empty or null text means no profile. */
OstrelStatus PCAT_updateColorProfileAssociation(OstrelServerHandle* server, int32_t mid, const char* front,
                                                const char* back, void* reserved);

/* ---- Events ---- */

/* Registers for catalog events (scheduled under "PCAT" in events.json);
   cancelled with NB_cancel_block_destroy. */
OstrelStatus PCAT_getEvents(OstrelServerHandle* server, const char* locale, OstrelPCATEventCallback callback,
                            void* user, OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
