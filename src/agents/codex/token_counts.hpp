// Codex token counts: the counter objects of "token_count" events and
// "token_usage_record" lines, the per-call usage taken from running totals
// (differences per rate limit, floors at zero, resets, repeated events), and
// the usage record of one model call with its shared TokenUsage and cost.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "agents/codex/items/json_access.hpp"
#include "agents/model/usage.hpp"

namespace tallow {

// Six optional counters as Codex writes them.
struct Counters {
    std::optional<uint64_t> input, output, read, write, reasoning, total;
    bool operator==(const Counters&) const = default;
};

// The thread's totals and the latest call's counts of one "token_count" event.
struct Snapshot {
    std::optional<Counters> total, last;
    bool operator==(const Snapshot&) const = default;
};

// Token state of one pass of the usage reader over a thread's rollout files.
struct UsageCountState {
    std::optional<Snapshot> last;
    std::map<std::string, Snapshot> current;  // by rate-limit id, this file
    std::map<std::string, Snapshot> carried;  // by rate-limit id, earlier files
    std::unordered_set<std::string> seen_ids;
    // Between two files: current totals move to the carried ones.
    void commit_file();
};

// A JSON integer from 0 to 2^64-1 (floats and negatives never count).
std::optional<uint64_t> json_u64(cj::Json v);

std::optional<Counters> parse_token_usage(std::optional<cj::Json> value);
std::optional<std::string_view> response_id_of(cj::Json payload);

struct TokenCountResult {
    std::optional<Counters> usage;
    Snapshot snapshot;
};
std::optional<TokenCountResult> token_count_usage(UsageCountState& state, cj::Json payload, bool continuation);

// True when the key had been seen; remembered either way.
bool mark_response_id_seen(UsageCountState& state, const std::string& key);

void normalize_token_usage(const Counters& c, UsageRecord& record);
UsageRecord new_usage_record(const Counters& usage, cj::Json payload, std::string_view fallback_model,
                             std::optional<std::string> id);

// "Counters { input: Some(1), … }" and "Snapshot { total: …, last: … }": the
// texts inside "codex:rollout:" ids, kept byte for byte as Codex tools print them.
std::string debug_text(const Counters& c);
std::string debug_text(const Snapshot& s);

}  // namespace tallow
