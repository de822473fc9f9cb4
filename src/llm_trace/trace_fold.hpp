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

class TraceFold {
public:
    virtual ~TraceFold() = default;
    // Whether the line may change the fold, read off its bytes: a line it
    // rules out is counted but not parsed, for a record on it would leave the
    // fold as it is.
    virtual bool may_matter(std::string_view) const { return true; }
    // One record with its 1-based line number.
    virtual void record(uint64_t line, simdjson::dom::element rec) = 0;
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

// An estimate of what a trace's sections and calls keep, in bytes.
uint64_t trace_kept_bytes(const LlmTrace& trace);

}  // namespace tallow
