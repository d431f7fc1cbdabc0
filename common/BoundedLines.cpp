#include "common/BoundedLines.h"

#include <Poco/NumberParser.h>
#include <Poco/Util/Application.h>

#include <algorithm>
#include <limits>

namespace kvt_common {

namespace {

// Small enough for the stack of any thread that reads.
const std::size_t kChunk = 16 * 1024;

}  // namespace

std::size_t PacketSizeLimit()
{
    std::string text;
    try
    {
        text = Poco::Util::Application::instance().config().getString("PacketSizeLimit", "");
    }
    catch (...)
    {
        return kDefaultPacketSizeLimit;  // no application
    }
    Poco::UInt64 limit = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(text, limit) || limit == 0)
        return kDefaultPacketSizeLimit;
    return static_cast<std::size_t>(std::min<Poco::UInt64>(limit, std::numeric_limits<std::size_t>::max() / 2));
}

void ReserveWithin(std::string& text, std::size_t needed, std::size_t most)
{
    if (needed <= text.capacity())
        return;
    const std::size_t target = std::max(needed, std::min(2 * text.capacity(), most));
    if (target >= 2 * text.capacity())
    {
        text.reserve(target);
        return;
    }
    // A string asked for less than twice its room would take twice all the same.
    std::string grown;
    grown.reserve(target);
    grown.append(text);
    text.swap(grown);
}

BoundedLine ReadBoundedLine(std::istream& in, std::string& line, std::size_t limit)
{
    line.clear();
    char chunk[kChunk];
    bool any = false;
    for (;;)
    {
        in.getline(chunk, sizeof(chunk));
        const std::size_t taken = static_cast<std::size_t>(in.gcount());
        const bool full = in.fail() && !in.eof() && taken == sizeof(chunk) - 1;
        // The '\n' is counted when it was taken, never stored.
        const std::size_t stored = full || in.eof() || in.fail() ? taken : taken - 1;
        any = any || taken > 0;
        if (line.size() + stored > limit)
        {
            std::string().swap(line);
            if (full)
            {
                in.clear(in.rdstate() & ~std::ios::failbit);
                in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            }
            return BoundedLine::TooLong;
        }
        ReserveWithin(line, line.size() + stored, limit);
        line.append(chunk, stored);
        if (!full)
            return any ? BoundedLine::Line : BoundedLine::None;
        in.clear(in.rdstate() & ~std::ios::failbit);
    }
}

}  // namespace kvt_common
