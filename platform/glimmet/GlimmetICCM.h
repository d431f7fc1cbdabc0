/* Glimmet ICC profiles (our own stand-in).
 *
 * Every call takes a colour session opened with the colour resource "ICCM"
 * (GlimmetColor.h); other sessions are refused with OSTREL_E_HANDLE.
 *
 * Profile ids are "%" followed by a decimal number; they are unique on a
 * server and never reused, also after a deletion. Descriptions are matched
 * exactly as stored (a description given with a byte-order mark keeps it).
 *
 * Reading: ostrel_ICCM_openProfile with mode 1 (read) snapshots the profile's
 * data; each ostrel_ICCM_readProfile gives up to *size bytes and *size 0 at
 * the end. A profile whose data the server cannot hand out gives placeholder
 * blocks (FF CC 33 00 00 repeated, then 00 00; 8192 bytes).
 *
 * Writing: ostrel_ICCM_createProfile starts a new profile, ostrel_ICCM_writeProfile
 * appends data, ostrel_ICCM_closeProfile makes it exist and hands out its new id.
 * The close refuses (non-zero, no id, nothing created) when a write failed or
 * the data is not an ICC profile (fewer than 128 bytes or no "acsp" signature
 * at offset 36).
 *
 * Deleting: a locked profile gives OSTREL_E_LOCKED; a profile that a profile
 * association (SYSTEM.ARCH.APP.ICCM.<TYPE>.ASSOC.*) names gives OSTREL_E_IN_USE;
 * an unknown id OSTREL_E_NOT_FOUND.
 */
#ifndef GLIMMET_GLIMMETICCM_H
#define GLIMMET_GLIMMETICCM_H

#include "platform/glimmet/GlimmetColor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One profile opened for reading or being created; ended by ostrel_ICCM_closeProfile. */
typedef struct ostrel_ICCProfile* ostrel_ICCProfileHandle;

enum { ostrel_icc_open_read = 1 };

ostrel_e_color_status ostrel_ICCM_openProfile(OstrelSessionHandle* handle, const char* profileId, int32_t mode,
                                              ostrel_ICCProfileHandle* profile, void* reserved);
/* *size: the buffer's size in, the bytes given out (0 at the end). */
ostrel_e_color_status ostrel_ICCM_readProfile(ostrel_ICCProfileHandle profile, void* buffer, int32_t* size,
                                              void* reserved);
/* Ends a profile handle. For a created profile the profile comes into being
 * here and *profileId (when given) receives its id (release with ostrel_free). */
ostrel_e_color_status ostrel_ICCM_closeProfile(ostrel_ICCProfileHandle profile, char** profileId, void* reserved);

ostrel_e_color_status ostrel_ICCM_createProfile(OstrelSessionHandle* handle, ostrel_e_color_icc_type type,
                                                const char* description, const char* name,
                                                ostrel_ICCProfileHandle* profile, void* reserved);
ostrel_e_color_status ostrel_ICCM_writeProfile(ostrel_ICCProfileHandle profile, const void* buffer, int32_t count,
                                               int32_t* written, void* reserved);
ostrel_e_color_status ostrel_ICCM_deleteProfile(OstrelSessionHandle* handle, const char* profileId, void* reserved);

/* Two parallel lists (language, description); release each with freeStringList. */
ostrel_e_color_status ostrel_ICCM_getProfileDescriptions(OstrelSessionHandle* handle, const char* profileId,
                                                         char*** languages, char*** descriptions,
                                                         int32_t* count, void* reserved);
/* The id of the profile with exactly this description (release with ostrel_free);
 * OSTREL_E_NOT_FOUND when none has it. */
ostrel_e_color_status ostrel_ICCM_mapDescriptionToProfile(OstrelSessionHandle* handle, const char* description,
                                                          char** profileId, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
