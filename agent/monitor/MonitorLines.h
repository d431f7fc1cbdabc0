// How the command monitor's files classify and trace the lines of the line protocol.
#ifndef KVT_AGENT_MONITOR_MONITORLINES_H
#define KVT_AGENT_MONITOR_MONITORLINES_H

#include <Poco/JSON/Object.h>

#include <string>

namespace MonitorLines {

// Stream modes whose lines are JSON packets.
bool IsPacketMode(const std::string& mode);

// One trace line of a JSON line: labelled by its reply identifier, else by its
// workorder, else by "!!!".
std::string MarkedLine(const Poco::JSON::Object::Ptr& packet, const std::string& line, const char* replyMarker,
                       const char* workorderMarker, const char* bareMarker);

}  // namespace MonitorLines

#endif
