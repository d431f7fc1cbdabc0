/* Tavik: server files (file transfer). Paths are absolute Unix paths on the
   server; ".." is refused. */
#ifndef TAVIK_FILES_H
#define TAVIK_FILES_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

OstrelStatus FT_openSession(OstrelServerHandle* server, OstrelSessionHandle* session, void* reserved);
OstrelStatus FT_closeSession(OstrelSessionHandle* session, void* reserved);

OstrelStatus FT_getFileLength(OstrelSessionHandle* session, const char* path, int32_t* length, void* reserved);
/* *size: in, the buffer's room; out, the bytes read (0 at or past the end). */
OstrelStatus FT_read(OstrelSessionHandle* session, const char* path, void* buffer, int32_t offset, int32_t* size,
                     void* reserved);
/* *exists: 1 for a file, 2 for a directory, 0 when absent. */
OstrelStatus FT_fileExists(OstrelSessionHandle* session, const char* path, int32_t* exists, void* reserved);
/* Files only; OSTREL_E_NOT_FOUND when absent. */
OstrelStatus FT_delete(OstrelSessionHandle* session, const char* path, void* reserved);
/* The parent must exist; OSTREL_E_EXISTS when the path exists. */
OstrelStatus FT_mkdir(OstrelSessionHandle* session, const char* path, void* reserved);
/* Offset 0 replaces the file; a larger offset writes into it (zero-filled up
   to the offset). The parent directory must exist. */
OstrelStatus FT_write(OstrelSessionHandle* session, const char* path, const void* data, int32_t offset,
                      int32_t size, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
