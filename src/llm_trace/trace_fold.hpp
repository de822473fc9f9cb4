// A session's model calls rebuilt as a fold over its records: each record is
// handed over once, in file order, and the calls are made from what was
// gathered when asked. A fold can be copied, so that one kept after the last
// whole line of a growing file goes on with what is appended later while a
// copy of it is finished for each answer: the calls then are exactly those a
// whole rebuild of the file gives, whatever the rules that join the records.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "llm_trace/session_reader.hpp"
#include "llm_trace/trace.hpp"

namespace tallow {

class LineBlockReader;

// What a fold reads off one record alone, ready to be taken in file order.
class PreparedRecord {
public:
    virtual ~PreparedRecord() = default;
};

class TraceFold {
public:
    virtual ~TraceFold() = default;
    // Whether the line may change the fold, read off its bytes: a line it
    // rules out is counted but not parsed, for a record on it would leave the
    // fold as it is.
    virtual bool may_matter(std::string_view) const { return true; }
    // One record with its 1-based line number.
    virtual void record(uint64_t line, simdjson::dom::element rec) = 0;
    // Whether record() comes in two parts: prepare() reads off the record
    // what it gives alone (the costly part: texts, digests), on any thread and
    // several at once, and take() files it in file order; take(line,
    // prepare(rec)) does what record(line, rec) does.
    virtual bool prepares() const { return false; }
    virtual std::unique_ptr<PreparedRecord> prepare(simdjson::dom::element) const { return nullptr; }
    virtual void take(uint64_t /*line*/, std::unique_ptr<PreparedRecord>) {}
    // A copy that goes on independently.
    virtual std::unique_ptr<TraceFold> clone() const = 0;
    // The trace of every record handed over; the fold is spent.
    virtual LlmTrace finish() = 0;
    // The same trace, leaving the fold as it is to go on with later records.
    virtual LlmTrace peek() const { return clone()->finish(); }
    // What the fold keeps, in bytes (an estimate).
    virtual uint64_t kept_bytes() const = 0;
};

// Every record of the reader through the fold, then its trace; only a read
// failure fails, with its text.
std::expected<LlmTrace, std::string> rebuild_with_fold(TraceFold& fold, SessionReader& reader);

// From this size on a whole read of a file goes in blocks of lines of about
// kFoldBlockBytes, when the fold prepares its records: smaller files are read
// in less time than the pool's threads take to start on them.
inline constexpr uint64_t kFoldBlocksFrom = uint64_t{4} << 20;
inline constexpr size_t kFoldBlockBytes = size_t{1} << 20;

struct BlockFoldEnd {
    uint64_t lines = 0;   // the lines ended by a line feed, every one handed over
    uint64_t offset = 0;  // just after the last of them
    uint64_t end = 0;     // just after the last line read, one without a line feed included
    // The record on a last line without a line feed, prepared and not taken.
    std::unique_ptr<PreparedRecord> unfinished;
};

// The reader's lines through a fold that prepares: blocks of about
// `blockBytes` are read, their records parsed and prepared on the pool's
// threads, and taken in file order, with the line numbers and the lines
// passed over of rebuild_with_fold. Fails with the text of a read failure.
std::expected<BlockFoldEnd, std::string> fold_line_blocks(TraceFold& fold, LineBlockReader& reader, size_t blockBytes);

// An estimate of what a trace's sections and calls keep, in bytes.
uint64_t trace_kept_bytes(const LlmTrace& trace);

}  // namespace tallow
