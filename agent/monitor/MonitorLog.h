// The application's logger for the command monitors' own diagnostics.
#ifndef KVT_AGENT_MONITOR_MONITORLOG_H
#define KVT_AGENT_MONITOR_MONITORLOG_H

#include <Poco/Logger.h>

namespace MonitorLog {

// The application's logger; the root logger when no application runs.
Poco::Logger& Logger();

}  // namespace MonitorLog

#endif
