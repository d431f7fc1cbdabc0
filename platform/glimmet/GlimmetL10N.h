/* Glimmet colour localisation (our own stand-in).
 *
 * A session is opened on a device for a language ("en_US" when empty) and an
 * encoding ("UTF8"; any other converter name gives texts in that encoding).
 * Keys are the colour manager's own names; "%<n>" gives the name of the
 * profile with that id. Texts missing in the language fall back to "en_US".
 */
#ifndef GLIMMET_GLIMMETL10N_H
#define GLIMMET_GLIMMETL10N_H

#include "platform/glimmet/GlimmetColor.h"

#ifdef __cplusplus
extern "C" {
#endif

ostrel_e_color_status ostrel_L10N_openSession(OstrelServerHandle* server, const char* deviceName,
                                              const char* language, const char* encoding,
                                              OstrelSessionHandle* handle, void* reserved);
ostrel_e_color_status ostrel_L10N_closeSession(OstrelSessionHandle* handle, void* reserved);
/* The text of a key (release with ostrel_free); OSTREL_E_NOT_FOUND for an unknown key. */
ostrel_e_color_status ostrel_L10N_getString(OstrelSessionHandle* handle, const char* key, char** text,
                                            void* reserved);

#ifdef __cplusplus
}
#endif

#endif
