/* Jobs, the accounting log and job download of the Tavik framework (our own stand-in).
 *
 * Texts handed out (job ids, attribute names and values) are in the server's
 * default encoding; texts handed in are read in that encoding as well.
 *
 * Choices where the callers fix nothing:
 * - Job ids are decimal texts, unique on the server and never reused. Id
 *   slots and the DL_getJobID buffer hold OSTREL_JOB_ID_SIZE bytes.
 * - Every job's attribute list holds "ID" (its id), "title", "username",
 *   "status" ("held", "printing", "printed"), "destination" and
 *   "timestamp ripping"; more where the server has them.
 * - The accounting log is numbered from its first index on; each entry is an
 *   attribute list holding the job's "ID" and "timestamp ripping".
 * - The second argument of the job-list calls and of JOBM_getEventsEx is a
 *   filter; 0 (all jobs, all events) is the only one known.
 * - JOBM_performAction action 1 releases held jobs: each one is printed and
 *   gets an accounting entry. A job that is not held refuses it
 *   (OSTREL_E_ARGUMENT); an unknown id gives OSTREL_E_NOT_FOUND; other
 *   actions give OSTREL_E_ARGUMENT.
 * - ACCT_getLatestLogEntryWithSelectedID gives the latest entry whose "ID" is
 *   the given job id (an empty id: the latest entry); none: OSTREL_E_NOT_FOUND.
 * - ACCT_getJobLogPortionEx returns at most min(*count, asked) entries from the
 *   start index on; a start outside [first index, first index + length]
 *   gives OSTREL_E_ARGUMENT.
 * - DL_openSession takes a logical printer name as destination
 *   (OSTREL_E_NOT_FOUND when there is none), the job's title as name and its
 *   owner as third text. The job exists (with its id) from the open on; the
 *   bytes written go to the server when the sub-session is closed: to a
 *   destination whose name ends in "hold" as a held job, otherwise as a
 *   printed job with an accounting entry. DL_writeFile sends a local file.
 * - Bad or closed sub-session handles give OSTREL_E_HANDLE; null out-parameters
 *   and malformed arguments give OSTREL_E_ARGUMENT.
 * - Events come from the server's schedule (events.json "JOBM" / "ACCT"
 *   entries, whose "event" object gives the members below by name).
 *   OstrelJobEvent: the members the program reads, in its order; the type is
 *   1 (NEW_JOB) when the schedule names none; "changed" is set for CHANGED
 *   events (type 3) only. OstrelAccountingEvent: type (0 new
 *   entry), the job id and the entry's log index. Records and texts belong to
 *   the framework and are valid during the callback only.
 */
#ifndef TAVIK_JOBS_H
#define TAVIK_JOBS_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { OSTREL_JOB_ID_SIZE = 64 };

typedef struct OstrelJobEvent {
    int32_t type;
    char* job;
    int32_t bytes;
    int32_t page;
    OstrelAttributes* changed;
} OstrelJobEvent;

typedef struct OstrelAccountingEvent {
    int32_t type;
    char* job;
    int64_t index;
} OstrelAccountingEvent;

typedef void (*OstrelJobEventCallback)(OstrelJobEvent* event, void* user);
typedef void (*OstrelAccountingEventCallback)(OstrelAccountingEvent* event, void* user);

/* ---- Accounting log ---- */
OstrelStatus ACCT_openSession(OstrelServerHandle* server, OstrelSessionHandle* acct, void* reserved);
OstrelStatus ACCT_closeSession(OstrelSessionHandle* acct, void* reserved);
OstrelStatus ACCT_getJobLogLength(OstrelSessionHandle* acct, int32_t* length, void* reserved);
OstrelStatus ACCT_getFirstIndex(OstrelSessionHandle* acct, int64_t* first, void* reserved);
/* Entries from the start index on; *count: in the room the caller has, out the number
 * returned. Release every list with freeOstrelAttributes and the array with ostrel_free. */
OstrelStatus ACCT_getJobLogPortionEx(OstrelSessionHandle* acct, OstrelAttributes*** entries, int32_t* count,
                                     int64_t start, int32_t asked, void* reserved);
OstrelStatus ACCT_getLatestLogEntryWithSelectedID(OstrelSessionHandle* acct, const char* id,
                                                  OstrelAttributes** entry, void* reserved);
OstrelStatus ACCT_getEventsEx(OstrelSessionHandle* acct, OstrelAccountingEventCallback callback, void* user,
                              OstrelNotificationBlock* registration);

/* ---- Jobs ---- */
OstrelStatus JOBM_openSession(OstrelServerHandle* server, OstrelSessionHandle* jobm, void* reserved);
OstrelStatus JOBM_closeSession(OstrelSessionHandle* jobm, void* reserved);
/* Up to count jobs: slot i (OSTREL_JOB_ID_SIZE bytes) gets the id of job i, lists[i] its
 * attributes. Release every list with freeOstrelAttributes and the array with ostrel_free. */
OstrelStatus JOBM_getJobListWithAttributes(OstrelSessionHandle* jobm, int32_t filter, int32_t count, char** ids,
                                           OstrelAttributes*** lists, int32_t* jobCount, void* reserved);
/* The same with only the attributes named in the selected list. */
OstrelStatus JOBM_getJobListWithSelectedAttributes(OstrelSessionHandle* jobm, int32_t filter, int32_t count,
                                                   char** ids, const OstrelAttributes* selected,
                                                   OstrelAttributes*** lists, int32_t* jobCount, void* reserved);
OstrelStatus JOBM_getJobAttributes(OstrelSessionHandle* jobm, const char* id, OstrelAttributes** attributes,
                                   void* reserved);
/* One attribute's value; release with ostrel_free. */
OstrelStatus JOBM_getJobAttribute(OstrelSessionHandle* jobm, const char* id, const char* name, char** value,
                                  void* reserved);
OstrelStatus JOBM_performAction(OstrelSessionHandle* jobm, const char* const* ids, int32_t count, int32_t action,
                                void* reserved);
OstrelStatus JOBM_getEventsEx(OstrelSessionHandle* jobm, int32_t filter, OstrelJobEventCallback callback,
                              void* user, OstrelNotificationBlock* registration);

/* ---- Job download ---- */
OstrelStatus DL_openSession(OstrelServerHandle* server, const char* destination, const char* name,
                            const char* owner, OstrelSessionHandle* dl, void* reserved);
/* Sends the job (see above) and ends the sub-session. */
OstrelStatus DL_closeSession(OstrelSessionHandle* dl, void* reserved);
/* Copies the job's id into buffer (at least OSTREL_JOB_ID_SIZE bytes). */
OstrelStatus DL_getJobID(OstrelSessionHandle* dl, char* buffer, void* reserved);
OstrelStatus DL_writeBuffer(OstrelSessionHandle* dl, const void* buffer, int32_t bytes, void* reserved);
OstrelStatus DL_writeFile(OstrelSessionHandle* dl, const char* path, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
