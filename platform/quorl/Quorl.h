/* Quorl: every family of the framework. */
#ifndef QUORL_H
#define QUORL_H

#include "platform/quorl/QuorlConnect.h"
#include "platform/quorl/QuorlResman.h"

#endif
