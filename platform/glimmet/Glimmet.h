/* Glimmet: every family of the framework. */
#ifndef GLIMMET_H
#define GLIMMET_H

#include "platform/glimmet/GlimmetColor.h"
#include "platform/glimmet/GlimmetDefaults.h"
#include "platform/glimmet/GlimmetICCM.h"
#include "platform/glimmet/GlimmetL10N.h"
#include "platform/glimmet/GlimmetSpot.h"

#endif
