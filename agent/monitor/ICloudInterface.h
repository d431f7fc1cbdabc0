// The cloud interface as the agent uses it: the operations of the maker's
// library, reached only through this header.
#ifndef KVT_AGENT_MONITOR_ICLOUDINTERFACE_H
#define KVT_AGENT_MONITOR_ICLOUDINTERFACE_H

#include "platform/quellisext/QuellisExt.h"

#endif
