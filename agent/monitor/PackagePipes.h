// Lines of a command process's output pipe. A read takes what the pipe holds
// at once and waits only when it is empty; the wait also watches a wake-up
// descriptor, so that the monitor can cut a reader off even while some
// descendant of the process still holds the pipe's write end, or make a
// reader look up from its wait.
#ifndef KVT_AGENT_MONITOR_PACKAGEPIPES_H
#define KVT_AGENT_MONITOR_PACKAGEPIPES_H

#include <Poco/Pipe.h>

#include <atomic>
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
        TimedOut
    };

    explicit LineSource(const Poco::Pipe& pipe);
    ~LineSource();

    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // The next line; waits at most timeoutMilliseconds (for ever when negative).
    Result Next(std::string* line, long timeoutMilliseconds = -1);
    // A complete line the source holds already, taken without reading the pipe.
    bool Buffered(std::string* line);

    // The current or next wait ends with Interrupted.
    void Interrupt();
    // Every later read ends as the end of the output.
    void Abort();
    bool Aborted() const { return aborted; }

private:
    bool TakeLine(std::string* line);
    void Wake();

    Poco::Pipe pipe;
    std::string buffer;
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
