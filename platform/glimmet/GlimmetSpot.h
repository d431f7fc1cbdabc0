/* Glimmet spot-colour separation maps (our own stand-in).
 *
 * Separations "SEP1".."SEP8", numbered without gaps; each holds NAME, MAP, MODE and PROFILE, shown
 * as the colour properties SPOT.MULTICOLORMAP.SEPARATIONS.<sep>.<field> (the
 * server's factory maps under SPOT.MULTICOLORMAP.FACTORY) together with
 * SPOT.MULTICOLORMAP.NSEPARATIONS.
 */
#ifndef GLIMMET_GLIMMETSPOT_H
#define GLIMMET_GLIMMETSPOT_H

#include "platform/glimmet/GlimmetColor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets a separation's name, map and profile (a profile id, "NONE" or empty);
 * its mode stays (a new separation takes the factory mode, else "SPOT").
 * Needs a colour session of the resource "SPOT" with write access.
 * A separation past the last one extends the table (the ones between take
 * their factory maps). OSTREL_E_ARGUMENT for a bad separation name or an
 * empty name or map,
 * OSTREL_E_NOT_FOUND for a profile the server does not have. */
ostrel_e_color_status ostrel_SPOT_updateMultiColorMapping(OstrelSessionHandle* handle, const char* separation,
                                                          const char* name, const char* map, const char* profile,
                                                          void* reserved);

#ifdef __cplusplus
}
#endif

#endif
