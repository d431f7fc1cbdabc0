// Lines read under a bound, whatever their length against the reader's own
// chunks of 16 KiB: each line whole, or refused with the next one intact.
#include "common/BoundedLines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kvt_common::BoundedLine;

// "L:<line>" for a line, "T" for a refused one, up to the end.
std::vector<std::string> Read(const std::string& text, std::size_t limit)
{
    std::istringstream in(text);
    std::vector<std::string> results;
    std::string line;
    for (;;)
    {
        const BoundedLine read = kvt_common::ReadBoundedLine(in, line, limit);
        if (read == BoundedLine::None)
            return results;
        results.push_back(read == BoundedLine::Line ? "L:" + line : "T");
        EXPECT_TRUE(read == BoundedLine::Line || line.empty());
    }
}

TEST(BoundedLinesTest, LinesAreWholeOrRefusedWithTheNextOneIntact)
{
    const std::string chunk(16383, 'c');  // as much as one read of the reader stores
    const std::string long40k(40000, 'x');
    struct Case
    {
        const char* name;
        std::string text;
        std::size_t limit;
        std::vector<std::string> results;
    } cases[] = {
        {"short lines", "a\nb\n", 8, {"L:a", "L:b"}},
        {"empty lines", "\n\nz", 8, {"L:", "L:", "L:z"}},
        {"as long as the bound", "12345678\nn\n", 8, {"L:12345678", "L:n"}},
        {"one past the bound", "123456789\nn\n", 8, {"T", "L:n"}},
        {"last past the bound without newline", "n\n123456789", 8, {"L:n", "T"}},
        {"over several reads", long40k + "\nn\n", 50000, {"L:" + long40k, "L:n"}},
        {"past the bound over several reads", long40k + "\nn\n", 30000, {"T", "L:n"}},
        {"one read's worth, then its newline", chunk + "\nn\n", 50000, {"L:" + chunk, "L:n"}},
        {"one read's worth at the end", chunk, 50000, {"L:" + chunk}},
        {"without end", std::string(100000, 'e'), 30000, {"T"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.results, Read(c.text, c.limit));
    }
}

}  // namespace
