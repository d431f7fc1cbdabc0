#include "agent/monitor/PackagePipes.h"

#include "common/BoundedLines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace PackagePipes {

namespace {

// Without a wake-up descriptor a wait looks at the flags this often.
const int kFallbackPollMilliseconds = 100;
// What one read asks the pipe for.
const std::size_t kReadBlock = 4096;

}  // namespace

LineSource::LineSource(const Poco::Pipe& pipe_, std::size_t limit_): pipe(pipe_), limit(limit_)
{
    // The read end is ours alone (the process has the write end), so it may
    // answer at once when empty; the wait is then ours to do.
    const int fd = pipe.readHandle();
    if (fd >= 0)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LineSource::~LineSource()
{
    if (wake >= 0)
        ::close(wake);
}

void LineSource::Wake()
{
    if (wake < 0)
        return;
    const uint64_t one = 1;
    ssize_t n;
    do
    {
        n = ::write(wake, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
}

void LineSource::Interrupt()
{
    interrupted = true;
    Wake();
}

void LineSource::Abort()
{
    aborted = true;
    Wake();
}

void LineSource::Consumed()
{
    // The rest moves to the front only once the consumed part outweighs it.
    if (begin == buffer.size())
    {
        buffer.clear();
        begin = scanned = 0;
    }
    else if (begin > kReadBlock && begin > buffer.size() / 2)
    {
        buffer.erase(0, begin);
        scanned -= begin;
        begin = 0;
    }
}

void LineSource::MakeRoom()
{
    const std::string::size_type needed = buffer.size() + kReadBlock;
    if (needed <= buffer.capacity())
        return;
    if (begin > 0)
    {
        buffer.erase(0, begin);
        scanned -= begin;
        begin = 0;
        if (buffer.size() + kReadBlock <= buffer.capacity())
            return;
    }
    // No further than a line of the bound needs.
    kvt_common::ReserveWithin(buffer, buffer.size() + kReadBlock, limit + 2 * kReadBlock);
}

LineSource::Take LineSource::TakeLine(std::string* line, bool refuse)
{
    const char* data = buffer.data();
    if (skipping)
    {
        const void* found = std::memchr(data + begin, '\n', buffer.size() - begin);
        if (!found)
        {
            buffer.clear();
            begin = scanned = 0;
            return Take::None;
        }
        begin = scanned = static_cast<const char*>(found) - data + 1;
        skipping = false;
        Consumed();
        data = buffer.data();
    }
    const void* found = std::memchr(data + scanned, '\n', buffer.size() - scanned);
    if (!found)
    {
        scanned = buffer.size();
        if (buffer.size() - begin <= limit || !refuse)
            return Take::None;
        // Refused before its end comes, which may be never.
        buffer.clear();
        begin = scanned = 0;
        skipping = true;
        return Take::Oversized;
    }
    const std::string::size_type end = static_cast<const char*>(found) - data;
    if (end - begin > limit)
    {
        if (!refuse)
            return Take::None;
        begin = scanned = end + 1;
        Consumed();
        return Take::Oversized;
    }
    line->assign(data + begin, end - begin);
    begin = scanned = end + 1;
    Consumed();
    return Take::Line;
}

bool LineSource::Buffered(std::string* line)
{
    return !aborted && TakeLine(line, false) == Take::Line;
}

LineSource::Result LineSource::Next(std::string* line, long timeoutMilliseconds)
{
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline =
        timeoutMilliseconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    const int fd = pipe.readHandle();
    for (;;)
    {
        if (aborted)
            return Result::End;
        const Take taken = TakeLine(line, true);
        if (taken == Take::Line)
            return Result::Line;
        if (taken == Take::Oversized)
            return Result::Oversized;
        if (ended || fd < 0)
        {
            ended = true;
            // A last line without its '\n' is a line as well.
            if (skipping || begin == buffer.size())
            {
                buffer.clear();
                begin = scanned = 0;
                skipping = false;
                return Result::End;
            }
            line->assign(buffer, begin, std::string::npos);
            buffer.clear();
            begin = scanned = 0;
            return Result::Line;
        }
        if (interrupted.exchange(false))
            return Result::Interrupted;

        // A pipe the last read left empty is waited on first: a read would only say so.
        if (!drained)
        {
            MakeRoom();
            const std::string::size_type had = buffer.size();
            buffer.resize(had + kReadBlock);
            const ssize_t n = ::read(fd, &buffer[had], kReadBlock);
            buffer.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n > 0)
            {
                drained = static_cast<std::size_t>(n) < kReadBlock;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            {
                // A read error ends the output as its end does.
                ended = true;
                continue;
            }
            drained = true;
        }

        int wait = -1;
        bool last = false;  // the time is up once this wait finds nothing
        if (deadline != Clock::time_point::max())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            last = left <= 0;
            wait = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
        }
        if (wake < 0 && (wait < 0 || wait > kFallbackPollMilliseconds))
            wait = kFallbackPollMilliseconds;
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(entries, wake >= 0 ? 2 : 1, wait);
        if (ready == 0 && last)
            return Result::TimedOut;
        if (ready < 0 && errno != EINTR)
            ended = true;
        else if (ready > 0 && (entries[0].revents & POLLNVAL))
            ended = true;
        if (ready > 0 && entries[0].revents)
            drained = false;
        if (ready > 0 && wake >= 0 && (entries[1].revents & POLLIN) && !aborted)
        {
            // Emptied only here; a wake that finds the flag down is a stale one.
            uint64_t count;
            while (::read(wake, &count, sizeof(count)) < 0 && errno == EINTR)
            {
            }
        }
    }
}

}  // namespace PackagePipes
