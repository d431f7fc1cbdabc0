/* The resource manager of the Quorl framework (our own stand-in).
 *
 * Resources have a type, a name unique within the type, an attribute list
 * and files under file keys. Texts handed out are in the server's default
 * encoding; texts handed in are read in that encoding as well.
 *
 * Choices where the callers fix nothing:
 * - The types are "preset" and "controlbar"; RESMAN_getResourceTypes gives
 *   them with a description each (two string lists of one count, each
 *   released with freeStringList). Another type gives OSTREL_E_ARGUMENT.
 * - A resource's attribute list ends with one attribute "resman file" when it
 *   has files: a child per file key, each with the children "path" (the
 *   file's server path) and "size". It reflects the files; RESMAN_createResource
 *   ignores a "resman file" attribute it is given.
 * - RESMAN_createResource of an existing name gives OSTREL_E_EXISTS;
 *   RESMAN_deleteResource of an unknown one OSTREL_E_NOT_FOUND; a deleted
 *   resource is gone with its files.
 * - RESMAN_getFile writes the file to the local path; RESMAN_NO_FILE (-5) when
 *   the resource has no file under the key, OSTREL_E_NOT_FOUND for an unknown
 *   resource, OSTREL_E_FAIL when the local file cannot be written.
 * - RESMAN_addFile refuses a key the resource has already (OSTREL_E_EXISTS) and
 *   returns the file's server path (release with ostrel_free);
 *   RESMAN_updateFile replaces an existing file (OSTREL_E_NOT_FOUND when the key
 *   has none). An unreadable local file gives OSTREL_E_NOT_FOUND.
 * - Bad or closed sub-session handles give OSTREL_E_HANDLE; null out-parameters,
 *   empty names and malformed attribute lists give OSTREL_E_ARGUMENT.
 * - OstrelResourceEvent: type (0 created, 1 changed, 2 deleted, as the
 *   schedule gives it), resource type and name; valid during the callback only.
 */
#ifndef QUORL_RESMAN_H
#define QUORL_RESMAN_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RESMAN_NO_FILE = -5 };

typedef struct OstrelResourceEvent {
    int32_t type;
    char* resourceType;
    char* name;
} OstrelResourceEvent;

typedef void (*OstrelResourceEventCallback)(OstrelResourceEvent* event, void* user);

OstrelStatus RESMAN_openSession(OstrelServerHandle* server, OstrelSessionHandle* resman, void* reserved);
OstrelStatus RESMAN_closeSession(OstrelSessionHandle* resman, void* reserved);
OstrelStatus RESMAN_getResourceTypes(OstrelSessionHandle* resman, char*** types, char*** descriptions,
                                     int32_t* count, void* reserved);
/* Names and attribute lists of every resource of the type, index by index. Release every
 * list with freeOstrelAttributes, the array with ostrel_free, the names with freeStringList. */
OstrelStatus RESMAN_getResourceWithSettingsInContainer(OstrelSessionHandle* resman, const char* type, char*** names,
                                                       OstrelAttributes*** lists, int32_t* count, void* reserved);
OstrelStatus RESMAN_getFile(OstrelSessionHandle* resman, const char* type, const char* name, const char* localPath,
                            const char* fileKey, void* reserved);
OstrelStatus RESMAN_addFile(OstrelSessionHandle* resman, const char* type, const char* name, const char* fileKey,
                            const char* localPath, char** serverPath, void* reserved);
OstrelStatus RESMAN_updateFile(OstrelSessionHandle* resman, const char* type, const char* name,
                               const char* fileKey, const char* localPath, void* reserved);
OstrelStatus RESMAN_createResource(OstrelSessionHandle* resman, const char* type, const char* name,
                                   const OstrelAttributes* attributes, void* reserved);
OstrelStatus RESMAN_deleteResource(OstrelSessionHandle* resman, const char* type, const char* name,
                                   void* reserved);
OstrelStatus RESMAN_getEventsEx(OstrelSessionHandle* resman, OstrelResourceEventCallback callback, void* user,
                                OstrelNotificationBlock* registration);

#ifdef __cplusplus
}
#endif

#endif
