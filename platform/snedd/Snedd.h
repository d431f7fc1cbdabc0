/* Snedd: every family of the framework. */
#ifndef SNEDD_H
#define SNEDD_H

#include "platform/snedd/SneddCatalog.h"

#endif
