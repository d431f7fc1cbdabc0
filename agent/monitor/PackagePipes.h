// Input streams over a command process's output pipes. A read takes what the
// pipe holds at once and waits only when it is empty; the wait also watches a
// wake-up descriptor, so that the monitor can cut a reader off even while
// some descendant of the process still holds the pipe's write end.
#ifndef KVT_AGENT_MONITOR_PACKAGEPIPES_H
#define KVT_AGENT_MONITOR_PACKAGEPIPES_H

#include <Poco/BufferedStreamBuf.h>
#include <Poco/Pipe.h>

#include <atomic>
#include <istream>

namespace PackagePipes {

class PipeStreamBuf : public Poco::BasicBufferedStreamBuf<char, std::char_traits<char>>
{
public:
    PipeStreamBuf(const Poco::Pipe& pipe, std::ios::openmode mode);
    ~PipeStreamBuf() override;

    // Closes both ends of the pipe.
    void close();
    // A waiting or later read ends as the end of the stream.
    void Abort();

protected:
    int readFromDevice(char* buffer, std::streamsize length) override;
    int writeToDevice(const char* buffer, std::streamsize length) override;

private:
    Poco::Pipe pipe;
    std::atomic<bool> aborted{false};
    // Written by Abort to end a wait; -1 when none could be made (then waits are bounded).
    int wake = -1;
};

class PipeInputStream : public std::istream
{
public:
    explicit PipeInputStream(const Poco::Pipe& pipe);
    ~PipeInputStream() override;

    void close();
    void Abort();

private:
    PipeStreamBuf buf;
};

}  // namespace PackagePipes

#endif
