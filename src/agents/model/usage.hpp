// Token usage of model calls as the agents' usage readers report them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json_writer.hpp"

namespace tallow {

// Unsigned counters; the one-hour part of cache creation is counted inside
// cacheCreationInputTokens as well.
struct TokenUsage {
    uint64_t inputTokens = 0;
    uint64_t outputTokens = 0;
    uint64_t cacheCreationInputTokens = 0;
    uint64_t cacheCreation1hInputTokens = 0;
    uint64_t cacheReadInputTokens = 0;
    uint64_t reasoningOutputTokens = 0;
    uint64_t total = 0;
    bool operator==(const TokenUsage&) const = default;
};

// Compact JSON, keys in field order (the reply of session_usage).
void write_json(JsonWriter& w, const TokenUsage& v);

enum class PriceSource { NotYetPriced, Catalogue, Estimated, None };

// Where a usage record was read: the session file (shared by all records of one
// read) and the 1-based line.
struct UsageSource {
    std::shared_ptr<const std::string> path;
    uint64_t line = 0;
    // The further lines of a call written over several lines (same message
    // id), ascending; `line` stays that of its first appearance.
    std::vector<uint64_t> laterLines;
};

// The counts a file reported for one call, each absent when it was not.
enum class Observed : uint8_t { Input, Output, CacheRead, CacheCreation, CacheCreation1h, Reasoning, Total };
inline constexpr size_t kObservedCounts = 7;

// One model call. It has no time of its own: its UsageTurn's start stands for it.
struct UsageRecord {
    std::optional<uint64_t> observed(Observed f) const {
        if (!has_observed(f)) return std::nullopt;
        return observedValues[static_cast<size_t>(f)];
    }
    bool has_observed(Observed f) const { return (observedPresent >> static_cast<unsigned>(f)) & 1u; }
    // How many of the counts a call reports were reported (input, output,
    // cache read, cache creation, reasoning; not the one-hour part of cache
    // creation nor the total): none means the file said nothing of its usage.
    unsigned reported_counts() const { return static_cast<unsigned>(__builtin_popcount(observedPresent & kReportedMask)); }
    void set_observed(Observed f, std::optional<uint64_t> v) {
        const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(f));
        observedValues[static_cast<size_t>(f)] = v.value_or(0);
        observedPresent = static_cast<uint8_t>(v ? observedPresent | bit : observedPresent & ~bit);
    }

    // The observed counts, read through the three calls above: the values
    // and one byte of which are present rather than seven optionals, since a
    // statistics run holds every record of the history (some 320,000 on a
    // large one) until it folds them.
    uint64_t observedValues[kObservedCounts] = {};
    std::string model;
    std::vector<std::string> toolNames;
    std::vector<std::string> shellPrograms;
    std::vector<std::string> mcpServers;
    std::vector<std::string> extraList;
    std::optional<std::string> messageId;
    // A ready-made MCP tool key ("server.tool") for a record that stands for
    // one MCP tool invocation rather than a model call.
    std::optional<std::string> mcpTool;
    std::optional<UsageSource> source;
    TokenUsage usage;
    // Model calls the record stands for: 0 for a record that only carries tool use.
    uint64_t calls = 1;
    double cost = 0.0;
    bool unpriced = false;
    bool estimated = false;  // counted apart in statistics; nothing sets it yet
    bool extraFlag = false;
    bool planExit = false;
    bool delegation = false;
    PriceSource priceSource = PriceSource::NotYetPriced;
    uint8_t observedPresent = 0;  // bit `Observed` set for each count present

private:
    static constexpr uint8_t kReportedMask =
        (1u << static_cast<unsigned>(Observed::Input)) | (1u << static_cast<unsigned>(Observed::Output)) |
        (1u << static_cast<unsigned>(Observed::CacheRead)) | (1u << static_cast<unsigned>(Observed::CacheCreation)) |
        (1u << static_cast<unsigned>(Observed::Reasoning));
};

// The model calls that follow one user line of a session.
struct UsageTurn {
    std::string prompt;
    std::optional<std::string> cwd;
    std::string sessionId;
    std::vector<UsageRecord> records;
    int64_t startMs = 0;  // 0 when the opening line has no readable time
};

// One MCP tool call that Codex reports as executed (by an "item_completed"
// event or in a Code Mode cell's output); statistics merge those that match no
// call of the session as turns of their own.
struct ExecutedToolCall {
    std::string key;  // the call id of the Code Mode cell that made the call
    std::string id;   // identity, to drop repeats
    std::string name;
    std::string server;
    std::optional<std::string> app;
    int64_t time_ms = 0;
    bool from_item = false;
};

}  // namespace tallow
