// Reading a large JSON Lines file in blocks of whole lines, so that the lines
// of different blocks can be parsed on several threads while what depends on
// the lines before them is still done one block at a time, in file order.
// A block's lines are those JsonlLineReader hands out, with the same ends: a
// carriage return before a line feed dropped, a last line without a line
// feed kept, and after a read error only the lines read whole before it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "util/regular_file.hpp"
#include "util/shared_pool.hpp"

#include <expected>

namespace tallow {

// Room for a block's bytes, with simdjson's padding after the room, used
// again by the blocks that follow.
struct LineBlockRoom {
    std::unique_ptr<char[]> bytes;
    size_t room = 0;
};

// Whole lines of the file, from `offset` on.
struct LineBlock {
    SharedPool<LineBlockRoom>::Lease room;
    size_t size = 0;
    uint64_t offset = 0;  // of the block's first byte in the file

    std::string_view bytes() const { return {room->bytes.get(), size}; }
};

// One line of a block.
struct BlockLine {
    std::string_view text;   // without its line ending; readable padding follows it
    uint64_t end = 0;        // file offset just after the line, its line feed included
    bool terminated = true;  // it ended with a line feed
};

// Calls f(BlockLine) for each line of the block, in order, until f answers false.
template <class F>
void for_each_block_line(const LineBlock& block, F&& f) {
    const std::string_view all = block.bytes();
    size_t start = 0;
    while (start < all.size()) {
        const size_t lf = all.find('\n', start);
        const bool terminated = lf != std::string_view::npos;
        const size_t next = terminated ? lf + 1 : all.size();
        size_t len = (terminated ? lf : all.size()) - start;
        if (terminated && len > 0 && all[start + len - 1] == '\r') --len;
        if (!f(BlockLine{all.substr(start, len), block.offset + next, terminated})) return;
        start = next;
    }
}

class LineBlockReader {
public:
    // Opens a regular file; errors as JsonlLineReader::open gives them.
    static std::expected<LineBlockReader, std::string> open(const std::string& path);

    LineBlockReader(LineBlockReader&&) noexcept;
    LineBlockReader& operator=(LineBlockReader&&) noexcept;
    ~LineBlockReader();

    // The next block of about `target` bytes or more (a line longer than that
    // is one block); none at the end of the file or after a read error.
    std::optional<LineBlock> next(size_t target);
    // The system's text of a read error that ended the file early.
    const std::optional<std::string>& error() const;

    uint64_t size_at_open() const;
    // The open file, for reads beside the blocks (pread).
    int fd() const;
    dev_t device() const;
    ino_t inode() const;

private:
    struct State;
    explicit LineBlockReader(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Runs `work` over the reader's blocks side by side on the pool's threads and
// hands each result, with its block, to `take` one at a time in file order;
// `take` answers false to stop the reading. The blocks are about `target`
// bytes and at most six are on their way at once, so the memory
// held stays small whatever the file's size.
template <class Work, class Take>
void read_line_blocks(LineBlockReader& reader, size_t target, Work&& work, Take&& take) {
    using Result = decltype(work(std::declval<const LineBlock&>()));
    struct Item {
        LineBlock block;
        std::optional<Result> result;
    };
    std::atomic<bool> stopped{false};
    // Two blocks per thread, and no more than six in all: the one thread
    // that takes the blocks in order is what the reading waits for, and a
    // few blocks ahead of it keep it busy. Each block on its way holds its
    // bytes and what its lines gave (about twice the block), in memory the
    // system must hand out fresh: with sixteen (eight processors) a 210 MB
    // rollout's read peaked 20 MB higher, at no gain in time.
    const int width = tbb::this_task_arena::max_concurrency();
    const size_t tokens = static_cast<size_t>(std::clamp(2 * width, 2, 6));
    // In an arena of its own, no wider than the blocks on their way (and
    // isolated as well: the calling thread takes none of the pool's other
    // work while it waits). A further thread would find no block most of
    // the time and spin and yield between them, system calls that cost
    // processor time the reading needs on a busy machine.
    tbb::task_arena arena(std::min(width, static_cast<int>(tokens)));
    arena.execute([&] {
        tbb::parallel_pipeline(
            tokens,
            tbb::make_filter<void, Item*>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> Item* {
                                              std::optional<LineBlock> block =
                                                  stopped.load(std::memory_order_relaxed) ? std::nullopt
                                                                                          : reader.next(target);
                                              if (!block) {
                                                  fc.stop();
                                                  return nullptr;
                                              }
                                              return new Item{std::move(*block), std::nullopt};
                                          }) &
                tbb::make_filter<Item*, Item*>(tbb::filter_mode::parallel,
                                               [&](Item* item) {
                                                   if (!stopped.load(std::memory_order_relaxed))
                                                       item->result.emplace(work(std::as_const(item->block)));
                                                   return item;
                                               }) &
                tbb::make_filter<Item*, void>(tbb::filter_mode::serial_in_order, [&](Item* item) {
                    std::unique_ptr<Item> owned(item);
                    if (stopped.load(std::memory_order_relaxed) || !owned->result) return;
                    if (!take(std::move(*owned->result), std::as_const(owned->block))) stopped.store(true);
                }));
    });
}

}  // namespace tallow
