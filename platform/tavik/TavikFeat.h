/* Tavik: the server's features. */
#ifndef TAVIK_FEAT_H
#define TAVIK_FEAT_H

#include "platform/ostrel/OstrelTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parallel lists of feature names and values (or options), in the server's
   order; both released with freeStringList. No features: null lists, count 0. */
OstrelStatus FEAT_getFeatureList(OstrelServerHandle* server, char*** names, char*** values, int32_t* count,
                                 void* reserved);
OstrelStatus FEAT_getFeatureOptions(OstrelServerHandle* server, char*** names, char*** options, int32_t* count,
                                    void* reserved);

#ifdef __cplusplus
}
#endif

#endif
