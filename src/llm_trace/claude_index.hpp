// The first pass of rebuilding a Claude Code session's model calls: one pass
// over the session's records that adds every record's request sections to the trace
// in file order, adds the compaction events, and files the records by their
// own identifiers, one index per session id, for the second pass to join.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "llm_trace/trace.hpp"
#include "llm_trace/trace_fold.hpp"
#include "util/sha256.hpp"

namespace tallow {

// An "api-request" record: a request described as the first `keep` input
// messages of its baseline request `base` followed by its own `tail` hashes.
struct ClaudeRequestRecord {
    Sha256Digest digest{};
    bool conflicting = false;
    std::optional<uint64_t> keep;
    std::optional<std::string> model;
    std::optional<std::string> shapeHash;
    std::optional<std::string> base;
    std::optional<std::vector<std::string>> tail;
    uint64_t line = 0;
};

// An "api-request-shape" (system prompt and tools) or "api-request-blob" (one
// request message) record; no evidence once its identifier met two different
// records.
struct ClaudeSectionRecord {
    Sha256Digest digest{};
    std::optional<std::vector<uint64_t>> evidence;
    uint64_t line = 0;
};

// A "user" or "attachment" record, reached by the parent walk of a response.
struct ClaudeContextRecord {
    Sha256Digest digest{};
    std::optional<std::vector<uint64_t>> evidence;  // none: conflicting
    std::optional<std::string> parentUuid;
    uint64_t line = 0;
};

// One kept "assistant" record (a streamed message gives one per chunk).
struct ClaudeResponseChunk {
    std::vector<uint64_t> evidence;
    LlmResponse response;
    std::optional<std::string> requestRef, requestId, messageId, uuid, parentUuid, model;
    uint64_t line = 0;
};

struct ClaudeSessionIndex {
    std::string sessionId;
    std::vector<ClaudeResponseChunk> responses;
    std::unordered_map<std::string, ClaudeRequestRecord> requests;
    std::unordered_map<std::string, ClaudeSectionRecord> shapes;
    std::unordered_map<std::string, ClaudeSectionRecord> blobs;
    std::unordered_map<std::string, ClaudeContextRecord> contexts;
};

using ClaudeSessionIndexes = std::unordered_map<std::string, ClaudeSessionIndex>;

// Takes the records of one session file in order: their request sections go
// into the trace, the records into the index of their session id. A copy goes
// on independently of the original.
class ClaudeIndexer {
public:
    explicit ClaudeIndexer(bool full);
    ClaudeIndexer(const ClaudeIndexer& other);
    ClaudeIndexer(ClaudeIndexer&&) noexcept;
    ClaudeIndexer& operator=(const ClaudeIndexer&) = delete;
    ~ClaudeIndexer();

    // One record with its 1-based line number.
    void record(uint64_t line, simdjson::dom::element rec);
    // What record() reads off the record alone (its sections' texts, its
    // digest and identifiers), made on any thread, several at once; taken
    // with the record's line number in file order, it does what record() does.
    static std::unique_ptr<PreparedRecord> prepare(simdjson::dom::element rec, bool full);
    void take(uint64_t line, std::unique_ptr<PreparedRecord> rec);
    LlmTrace& trace();
    const LlmTrace& trace() const;
    const ClaudeSessionIndexes& sessions() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallow
