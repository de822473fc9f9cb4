// The model calls of a session file that an agent keeps appending to, brought
// up to date from what was appended: the rebuild's fold, as it stood after the
// last whole line read, is kept per file with the file's identity, that
// line's end and a mark of the bytes before it (grown_mark). The next read of
// the file goes on from there when the file is the same one, no shorter, and
// the mark still matches; it folds the new lines and answers the fold's trace
// as it stands (a last line still being written goes into a copy only), so
// that the calls of the new records and the calls they complete come out
// exactly as a whole rebuild gives them. Anything else reads the whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "llm_trace/trace.hpp"
#include "llm_trace/trace_fold.hpp"

namespace tallow {

struct FollowedTrace;

struct FollowedTraceRead {
    LlmTrace trace;
    // What to keep for the next read, once the caller knows the file did not
    // change while it was read.
    std::shared_ptr<FollowedTrace> state;
};

// When a whole read goes in blocks of lines (see fold_line_blocks).
struct TraceBlocks {
    uint64_t from = kFoldBlocksFrom;
    size_t bytes = kFoldBlockBytes;
};

// Rebuilds the model calls of a plain JSON Lines session file of "claude" or
// "codex", going on from what was kept of it when the file only grew. Fails
// with the text of opening or reading the file.
std::expected<FollowedTraceRead, std::string> read_followed_trace(std::string_view agent,
                                                                  const std::filesystem::path& path, bool full,
                                                                  TraceBlocks blocks = {});

// Keeps the state of a read (in place of any kept for the same file); the
// least recently kept are let go beyond 16 files or 512 MiB.
void keep_followed_trace(std::shared_ptr<FollowedTrace> state);

// Lets go of everything kept. For tests.
void forget_followed_traces();

// Since the start: reads that went on from a kept state, whole reads (and
// those of them read in blocks), and the bytes of the session files they
// read. For diagnostics, tests and bench.
struct FollowedTraceCounts {
    uint64_t resumed = 0;
    uint64_t whole = 0;
    uint64_t inBlocks = 0;
    uint64_t bytes = 0;
};
FollowedTraceCounts followed_trace_counts();

}  // namespace tallow
