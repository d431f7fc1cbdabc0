#include "agent/webservices/MessageFeed.h"

#include <Poco/Exception.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace MessageFeed {

namespace {

// Blocks in flight: one being read while the others wait for the digest.
// Small blocks keep the ring in the reader's cache, so copying into it stays
// cheap; the reader, once ahead by the whole ring, waits until half of it is
// free again, so the two threads wake each other once per half ring, not once
// per block.
const int kBlocks = 8;
const int kResume = kBlocks / 2;

struct Block
{
    // Left uninitialised: a short message touches only the pages it fills.
    std::unique_ptr<char[]> data;
    std::streamsize size = 0;
};

// Reads blocks into a ring on its own thread; the digest takes them in order.
class Ring
{
public:
    Ring(std::istream& in, std::size_t blockSize, Block first) : in(in), blockSize(blockSize)
    {
        blocks[0] = std::move(first);
        filled = 1;
        for (int i = 1; i < kBlocks; ++i)
            blocks[i].data.reset(new char[blockSize]);
        reader = std::thread([this] { Read(); });
    }

    ~Ring()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        changed.notify_all();
        reader.join();
    }

    // The next block, or nullptr at the end; Done hands it back.
    const Block* Next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        digestWaits = true;
        changed.wait(lock, [this] { return filled > 0 || finished; });
        digestWaits = false;
        if (filled > 0)
            return &blocks[head];
        if (failure)
            std::rethrow_exception(failure);
        return nullptr;
    }

    void Done()
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            head = (head + 1) % kBlocks;
            --filled;
            wake = readerWaits && filled <= kResume;
        }
        if (wake)
            changed.notify_all();
    }

private:
    void Read()
    {
        int tail = 1;
        try
        {
            for (;;)
            {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (filled == kBlocks)
                    {
                        readerWaits = true;
                        changed.wait(lock, [this] { return filled <= kResume || cancelled; });
                        readerWaits = false;
                    }
                    if (cancelled)
                        break;
                }
                // The slot at tail is the reader's alone until it counts as filled.
                Block& block = blocks[tail];
                in.read(block.data.get(), static_cast<std::streamsize>(blockSize));
                block.size = in.gcount();
                if (in.bad())
                    throw Poco::ReadFileException("unable to read the message");
                const bool more = in.good();
                if (block.size > 0)
                {
                    bool wake = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++filled;
                        wake = digestWaits;
                    }
                    if (wake)
                        changed.notify_all();
                    tail = (tail + 1) % kBlocks;
                }
                if (!more)
                    break;
            }
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        changed.notify_all();
    }

    std::istream& in;
    const std::size_t blockSize;
    Block blocks[kBlocks];
    std::mutex mutex;
    std::condition_variable changed;
    int head = 0;
    int filled = 0;
    bool finished = false;
    bool cancelled = false;
    // Who sleeps on changed, so the other side wakes it only then.
    bool digestWaits = false;
    bool readerWaits = false;
    std::exception_ptr failure;
    std::thread reader;
};

}  // namespace

void Feed(std::istream& in, Poco::DigestEngine& engine, std::size_t blockSize)
{
    // The first block on this thread: a message that fits needs no second one.
    Block first;
    first.data.reset(new char[blockSize]);
    in.read(first.data.get(), static_cast<std::streamsize>(blockSize));
    first.size = in.gcount();
    if (in.bad())
        throw Poco::ReadFileException("unable to read the message");
    if (!in.good())
    {
        if (first.size > 0)
            engine.update(first.data.get(), static_cast<std::size_t>(first.size));
        return;
    }
    Ring ring(in, blockSize, std::move(first));
    while (const Block* block = ring.Next())
    {
        engine.update(block->data.get(), static_cast<std::size_t>(block->size));
        ring.Done();
    }
}

}  // namespace MessageFeed
