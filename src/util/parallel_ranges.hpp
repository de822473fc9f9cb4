// Work over the items of a long list, range by range, on the data-parallel
// pool. A short list is done in one range on the calling thread, where
// starting tasks would cost more than they save.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace tallow {

// Calls body(begin, end) over ranges that together cover [0, count) once.
template <class Body>
void for_ranges(std::size_t count, Body&& body) {
    constexpr std::size_t kParallelFrom = 4096, kGrain = 2048;
    if (count < kParallelFrom) {
        body(std::size_t{0}, count);
        return;
    }
    // Isolated: while it waits, the calling thread takes none of the pool's
    // other work, which may need what the caller holds.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain),
                          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
}

}  // namespace tallow
