// Lines of a command process's output pipe. A read takes what the pipe holds
// at once and waits only when it is empty; the wait also watches a wake-up
// descriptor, so that the monitor can cut a reader off even while some
// descendant of the process still holds the pipe's write end, or make a
// reader look up from its wait. A line longer than the source's bound is
// not kept: it is refused as soon as it passes the bound and its bytes are
// dropped up to its end, so a line without end costs no more than the bound.
#ifndef KVT_AGENT_MONITOR_PACKAGEPIPES_H
#define KVT_AGENT_MONITOR_PACKAGEPIPES_H

#include <Poco/Pipe.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>

namespace PackagePipes {

// Read by one thread at a time (the caller sees to that); Interrupt and
// Abort may come from any thread.
class LineSource
{
public:
    enum class Result
    {
        Line,         // a line, without its '\n'; a last line without one counts
        End,          // the end of the output, a read error or Abort; stays so
        Interrupted,  // Interrupt ended the wait
        TimedOut,
        Oversized  // a line longer than the bound; it is dropped up to its end
    };

    // limit: the most bytes a line may have.
    explicit LineSource(const Poco::Pipe& pipe, std::size_t limit = std::numeric_limits<std::size_t>::max() / 2);
    ~LineSource();

    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // The next line; waits at most timeoutMilliseconds (for ever when negative).
    Result Next(std::string* line, long timeoutMilliseconds = -1);
    // A complete line the source holds already, taken without reading the
    // pipe; none when the next one is longer than the bound (Next says so).
    bool Buffered(std::string* line);

    // The current or next wait ends with Interrupted.
    void Interrupt();
    // Every later read ends as the end of the output.
    void Abort();
    bool Aborted() const { return aborted; }

    std::size_t Limit() const { return limit; }

private:
    enum class Take
    {
        None,  // no complete line yet
        Line,
        Oversized
    };
    // refuse: an oversized line is dropped and reported, else left as it is.
    Take TakeLine(std::string* line, bool refuse);
    // Drops what was taken from the front once it outweighs the rest.
    void Consumed();
    // Room for one more read, the buffer never growing far past the bound.
    void MakeRoom();
    void Wake();

    Poco::Pipe pipe;
    const std::size_t limit;
    std::string buffer;
    // Dropping the rest of an oversized line.
    bool skipping = false;
    // Where the unread part of the buffer begins, and how far it is known to hold no '\n'.
    std::string::size_type begin = 0;
    std::string::size_type scanned = 0;
    bool ended = false;
    bool drained = true;  // the last read found the pipe empty, or none was made yet
    std::atomic<bool> aborted{false};
    std::atomic<bool> interrupted{false};
    // Written by Interrupt and Abort to end a wait; -1 when none could be made (then waits are bounded).
    int wake = -1;
};

}  // namespace PackagePipes

#endif
