// Per-segment statistics of a review plan: the messages each segment spans,
// the tools the selected messages called in it, and the model calls, tokens,
// cache hit rate and estimated cost the agent recorded for them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/model/transcript.hpp"
#include "agents/model/usage.hpp"
#include "review/review_plan.hpp"
#include "stats/summary.hpp"  // NameCount
#include "util/json_writer.hpp"

namespace tallow {

struct SegmentStatistics {
    std::optional<uint64_t> modelCalls;
    std::vector<NameCount> tools;
    std::vector<NameCount> coreTools;
    std::vector<NameCount> shellCommands;
    std::vector<NameCount> mcpServices;
    std::vector<NameCount> mcpTools;
    std::optional<uint64_t> inputTokens;
    std::optional<uint64_t> outputTokens;
    std::optional<uint64_t> cacheReadTokens;
    std::optional<uint64_t> cacheWriteTokens;
    std::optional<uint64_t> totalTokens;
    std::optional<double> cacheHit;
    std::optional<double> estimatedCost;
};

struct SegmentDetail {
    uint64_t number = 0;
    uint64_t firstMessage = 0;
    uint64_t lastMessage = 0;
    SegmentStatistics statistics;
};

// Reads the session's usage records once (none when they cannot be read) and
// describes every segment. Never fails.
std::vector<SegmentDetail> segment_statistics(const std::string& agent, const std::string& path,
                                              const std::vector<Msg>& messages,
                                              const std::vector<std::vector<SegmentPiece>>& segments,
                                              const std::set<uint64_t>& selected);

// The same from records already read. `price` gives a record's cost, none when
// its model has no price.
using PriceRecord = std::optional<double> (*)(std::string_view model, const TokenUsage& usage);
std::vector<SegmentDetail> segment_statistics_from(const std::string& agent, const std::vector<UsageTurn>& turns,
                                                   const std::vector<Msg>& messages,
                                                   const std::vector<std::vector<SegmentPiece>>& segments,
                                                   const std::set<uint64_t>& selected, PriceRecord price);

// An optional number of the review documents: the value, or null.
void write_opt(JsonWriter& w, const std::optional<uint64_t>& v);
void write_opt(JsonWriter& w, const std::optional<double>& v);

// Writes `name` and the list as a compact JSON array.
void write_segment_details(JsonWriter& w, std::string_view name, const std::vector<SegmentDetail>& details);

}  // namespace tallow
