/* Tavik: every family of the framework. */
#ifndef TAVIK_H
#define TAVIK_H

#include "platform/tavik/TavikAttr.h"
#include "platform/tavik/TavikDev.h"
#include "platform/tavik/TavikFeat.h"
#include "platform/tavik/TavikFiles.h"
#include "platform/tavik/TavikInit.h"
#include "platform/tavik/TavikJobs.h"
#include "platform/tavik/TavikLP.h"
#include "platform/tavik/TavikLocl.h"
#include "platform/tavik/TavikMemory.h"
#include "platform/tavik/TavikServer.h"

#endif
