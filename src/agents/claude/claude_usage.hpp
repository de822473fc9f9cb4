// Token usage that Claude Code writes into a session file: per model call,
// grouped into the user turns they answer (for the statistics and the review
// material), a per-session sum (the session_usage command) and the usage
// of the latest call. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "agents/adapter.hpp"

namespace tallow {

struct ClaudeUsage {
    std::vector<UsageTurn> turns;
    std::optional<uint64_t> durationMs;  // "totalDuration" of the last cost-state line
};

// Every model call of the session once (repeated message ids merged, repeated
// tool-use ids counted once), with cache writes estimated where the file
// reports only reads. The caller has checked the path. Fails with
// "Cannot open Claude history: {}" or, on a read error or a line that is not
// UTF-8, "Cannot read Claude history: {}" and no partial result.
Result<ClaudeUsage> claude_usage_records(const std::string& path);

// The four counters of every response's usage summed, each response once
// (lines sharing a message id, else a request id, are one response); an
// unopenable file gives zeros, a read error the sums so far.
TokenUsage claude_session_usage_sum(const std::string& path);

// The usage of the last line whose input + cache counts are not 0.
TokenUsage claude_message_usage(const std::string& path);

// The four counters of one usage object, total their (wrapping) sum.
TokenUsage token_usage_from_object(simdjson::dom::element usage);

}  // namespace tallow
