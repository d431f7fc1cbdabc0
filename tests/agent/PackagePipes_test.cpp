// Lines of a command's output pipe as the monitor's readers and waiters take them.
#include "agent/monitor/PackagePipes.h"

#include <Poco/Pipe.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using PackagePipes::LineSource;
typedef LineSource::Result Result;

void Write(Poco::Pipe& pipe, const std::string& text)
{
    ASSERT_EQ(static_cast<int>(text.size()), pipe.writeBytes(text.data(), static_cast<int>(text.size())));
}

// Everything the source gives up to its end.
std::vector<std::string> Drain(LineSource& source)
{
    std::vector<std::string> lines;
    std::string line;
    while (source.Next(&line, 1000) == Result::Line)
        lines.push_back(line);
    return lines;
}

TEST(PackagePipesTest, LinesAreSplitWhereverTheWritesBreakThem)
{
    const std::string big(100000, 'x');  // past one read block and the pipe's own buffer
    struct Case
    {
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"ab", "c\nd", "e\n"}, {"abc", "de"}},
        {{"\n\nz\n"}, {"", "", "z"}},
        {{"last without newline"}, {"last without newline"}},
        {{"r\r\n"}, {"r\r"}},
        {{big + "\n", "tail"}, {big, "tail"}},
    };
    for (const Case& c : cases)
    {
        Poco::Pipe pipe;
        LineSource source(pipe);
        std::thread writer([&] {
            for (const std::string& w : c.writes)
                Write(pipe, w);
            pipe.close(Poco::Pipe::CLOSE_WRITE);
        });
        const std::vector<std::string> lines = Drain(source);
        writer.join();
        EXPECT_EQ(c.lines, lines) << c.writes.front().substr(0, 20);
        std::string line;
        EXPECT_EQ(Result::End, source.Next(&line, 0)) << "the end stays";
    }
}

// Every result up to the end: "L:<line>" for a line, "O" for a refused one.
std::vector<std::string> Results(LineSource& source)
{
    std::vector<std::string> results;
    std::string line;
    for (;;)
    {
        const Result result = source.Next(&line, 1000);
        if (result == Result::Line)
            results.push_back("L:" + line);
        else if (result == Result::Oversized)
            results.push_back("O");
        else
            return results;
    }
}

TEST(PackagePipesTest, LinesPastTheBoundAreRefusedAndDroppedToTheirEnd)
{
    const std::string big(100000, 'x');
    struct Case
    {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> results;
    } cases[] = {
        {"between short lines", {"short\n123456789\nnext\n"}, {"L:short", "O", "L:next"}},
        {"as long as the bound", {"12345678\n"}, {"L:12345678"}},
        {"across writes", {"1234", "56789abc", "def\nok\n"}, {"O", "L:ok"}},
        {"without end", {big, big}, {"O"}},
        {"last without newline", {"ok\n", "123456789"}, {"L:ok", "O"}},
        {"one past, then more", {big + "\n", "a\n", big + "\n"}, {"O", "L:a", "O"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::Pipe pipe;
        LineSource source(pipe, 8);
        std::thread writer([&] {
            for (const std::string& w : c.writes)
                Write(pipe, w);
            pipe.close(Poco::Pipe::CLOSE_WRITE);
        });
        EXPECT_EQ(c.results, Results(source));
        writer.join();
    }

    // What is buffered already is handed out only up to a refused line.
    Poco::Pipe pipe;
    LineSource source(pipe, 8);
    Write(pipe, "abc\n123456789\nz\n");
    std::string line;
    ASSERT_EQ(Result::Line, source.Next(&line, 1000));
    EXPECT_FALSE(source.Buffered(&line));
    EXPECT_EQ(Result::Oversized, source.Next(&line, 1000));
    ASSERT_TRUE(source.Buffered(&line));
    EXPECT_EQ("z", line);
}

TEST(PackagePipesTest, WaitsEndByTimeInterruptionOrAbort)
{
    Poco::Pipe pipe;
    LineSource source(pipe);
    std::string line;
    EXPECT_EQ(Result::TimedOut, source.Next(&line, 20));

    // An interruption before the wait is not lost, and is taken once.
    source.Interrupt();
    EXPECT_EQ(Result::Interrupted, source.Next(&line, 1000));
    EXPECT_EQ(Result::TimedOut, source.Next(&line, 20));

    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.Interrupt();
    });
    EXPECT_EQ(Result::Interrupted, source.Next(&line));
    interrupter.join();

    // A partial line stays for the next reader.
    Write(pipe, "par");
    EXPECT_EQ(Result::TimedOut, source.Next(&line, 20));
    Write(pipe, "tial\nnext\n");
    ASSERT_EQ(Result::Line, source.Next(&line, 1000));
    EXPECT_EQ("partial", line);
    ASSERT_TRUE(source.Buffered(&line));
    EXPECT_EQ("next", line);
    EXPECT_FALSE(source.Buffered(&line));

    // The write end stays open (a descendant may hold it): Abort ends the wait.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.Abort();
    });
    EXPECT_EQ(Result::End, source.Next(&line));
    aborter.join();
    Write(pipe, "after\n");
    EXPECT_EQ(Result::End, source.Next(&line, 1000));
}

}  // namespace
