/* Tavik: the server's encoding, locale and localised strings. */
#ifndef TAVIK_LOCL_H
#define TAVIK_LOCL_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* selector: device index (0 .. devices - 1); locale: empty or null for the
   server's default; encoding: of the texts this sub-session hands out
   ("UTF8" or an ICU converter name). */
OstrelStatus LOCL_openSession(OstrelServerHandle* server, int32_t selector, const char* locale,
                              const char* encoding, OstrelSessionHandle* session, void* reserved);
OstrelStatus LOCL_closeSession(OstrelSessionHandle* session, void* reserved);

/* The texts as the server stores them (possibly empty); ostrel_free. */
OstrelStatus LOCL_getDefaultEncoding(OstrelServerHandle* server, char** encoding, void* reserved);
OstrelStatus LOCL_getDefaultLocale(OstrelServerHandle* server, char** locale, void* reserved);

/* A translation of the session's locale; OSTREL_E_NOT_FOUND without one. */
OstrelStatus LOCL_getString(OstrelSessionHandle* session, const char* key, char** text, void* reserved);
OstrelStatus LOCL_getStringWithContext(OstrelSessionHandle* session, const char* context, const char* key,
                                       char** text, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
