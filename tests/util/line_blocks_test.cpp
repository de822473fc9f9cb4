// A file read in blocks of whole lines gives the lines the line reader gives,
// with the same ends and offsets, whatever the block size; the blocks' work
// runs side by side but is taken in file order, and a stop ends the reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/jsonl_reader.hpp"
#include "util/line_blocks.hpp"

using namespace tallow;

namespace {

// One line as either reader reports it. The defaulted equality compares the text, the end offset
// and the terminated flag together, so two readers that agree on the text but differ on an offset
// or a last line feed still compare unequal.
struct SeenLine {
    std::string text;
    uint64_t end;
    bool terminated;
    bool operator==(const SeenLine&) const = default;
};

// Gives the expected lines for the comparison. The offset is read after next() has returned a
// line, so it stands just past that line, which is what a block line's end is compared with.
std::vector<SeenLine> lines_by_line_reader(const std::string& path) {
    auto r = JsonlLineReader::open(path, JsonlLineReader::Utf8::PassBytes);
    EXPECT_TRUE(r);
    std::vector<SeenLine> out;
    while (auto line = r->next()) out.push_back({std::string(*line), r->offset(), r->last_line_terminated()});
    return out;
}

// Collects the same three values through blocks of the given target size, checking on the way that
// the blocks join up without a gap or an overlap.
std::vector<SeenLine> lines_by_blocks(const std::string& path, size_t target) {
    auto r = LineBlockReader::open(path);
    EXPECT_TRUE(r);
    std::vector<SeenLine> out;
    uint64_t at = 0;
    while (auto block = r->next(target)) {
        // Each block has to start where the one before it stopped: the sum of the sizes so far is
        // the next offset, starting from 0.
        EXPECT_EQ(block->offset, at);
        at += block->size;
        for_each_block_line(*block, [&](const BlockLine& l) {
            out.push_back({std::string(l.text), l.end, l.terminated});
            return true;
        });
    }
    // The loop ends on the first empty result, which alone does not tell the end of the file from
    // a failed read, so the error is asked for afterwards.
    EXPECT_FALSE(r->error());
    return out;
}

TEST(LineBlocks, GiveTheLineReadersLinesForEveryBlockSize) {
    // Longer than the targets from 1 to 64, so a single line has to come out whole from a block
    // whose target is smaller than the line.
    const std::string longLine(3000, 'x');
    const std::vector<std::string> files = {
        "",
        "\n",
        "\n\n\r\n",
        "{\"a\":1}\n{\"b\":2}\n",
        "{\"a\":1}\r\n\r\n  \n{\"b\":2}",  // carriage returns, blanks, an open last line
        "one\rtwo\r",                     // a carriage return without a line feed stays
        "short\n" + longLine + "\nafter\n" + longLine,
        "\xff\xfe not UTF-8\nnext\n",
    };
    tmtest::TempDir dir;
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string path = dir.write("f" + std::to_string(f) + ".jsonl", files[f]).string();
        const auto want = lines_by_line_reader(path);
        // The targets run from one byte, smaller than any line with text and its line feed, to 1
        // MiB, larger than each file here, so both many small blocks and a single block are
        // compared.
        for (size_t target : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 20})
            EXPECT_EQ(lines_by_blocks(path, target), want) << "file " << f << ", blocks of " << target;
    }
}

TEST(LineBlocks, WorkRunsOnEveryBlockAndIsTakenInOrderUntilAStop) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += std::to_string(i) + "\n";
    tmtest::TempDir dir;
    const std::string path = dir.write("n.jsonl", body).string();
    // -1 matches no number, so that run goes to the end. The others stop at the first number, in
    // the middle and at the last one.
    for (int stopAt : {-1, 0, 1234, 1999}) {
        auto reader = LineBlockReader::open(path);
        ASSERT_TRUE(reader);
        std::vector<int> taken;
        // The body is 8890 bytes, so a target of 16 spreads the numbers over many blocks. The
        // first function turns a block into its numbers, and the second takes those results and
        // says whether to go on.
        read_line_blocks(
            *reader, 16,
            [](const LineBlock& block) {
                std::vector<int> numbers;
                for_each_block_line(block, [&](const BlockLine& l) {
                    numbers.push_back(std::stoi(std::string(l.text)));
                    return true;
                });
                return numbers;
            },
            [&](std::vector<int>&& numbers, const LineBlock&) {
                for (int n : numbers) {
                    taken.push_back(n);
                    // Returning false ends the reading: with a stop at 1234, the numbers 0 to 1234
                    // are taken and nothing after them, even from the same block.
                    if (n == stopAt) return false;
                }
                return true;
            });
        const int last = stopAt < 0 ? 1999 : stopAt;
        // The size is asserted first, since the loop below indexes up to last.
        ASSERT_EQ(taken.size(), static_cast<size_t>(last + 1)) << "stop at " << stopAt;
        for (int i = 0; i <= last; ++i) ASSERT_EQ(taken[static_cast<size_t>(i)], i);
    }
}

TEST(LineBlocks, OnlyRegularFilesOpen) {
    tmtest::TempDir dir;
    auto r = LineBlockReader::open(dir.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a regular file");
    EXPECT_FALSE(LineBlockReader::open((dir.path() / "missing").string()));
}

}  // namespace
