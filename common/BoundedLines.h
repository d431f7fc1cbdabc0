// Lines of the agent's line protocols (directive lines of the Dispatch input,
// the lines a command writes) under one bound, the setting "PacketSizeLimit",
// so that an endless line costs the agent no more memory than the bound.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace kvt_common {

const std::size_t kDefaultPacketSizeLimit = 64 * 1024 * 1024;

// The application's "PacketSizeLimit" in bytes; the default when it is not
// set, not a positive number, or no application runs.
std::size_t PacketSizeLimit();

enum class BoundedLine
{
    Line,     // a line, without its '\n'; a last one without it counts
    TooLong,  // a line longer than the bound, skipped up to its end
    None      // nothing left to read
};

// Makes room for needed bytes in text, growing it by doubling as a string
// would, but never past most unless needed is more.
void ReserveWithin(std::string& text, std::size_t needed, std::size_t most);

// The next line of the stream, of at most limit bytes. A longer one is read
// on without being kept, up to its '\n' or the end, and line is left empty.
BoundedLine ReadBoundedLine(std::istream& in, std::string& line, std::size_t limit);

}  // namespace kvt_common
