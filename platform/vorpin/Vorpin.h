/* Vorpin: every family of the framework. */
#ifndef VORPIN_H
#define VORPIN_H

#include "platform/vorpin/VorpinUpdate.h"

#endif
