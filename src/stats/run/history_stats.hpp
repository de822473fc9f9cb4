// One statistics run over the histories: the sessions of the agents in scope
// (or one session with its sub-agents) are listed, each session's model calls
// read, the MCP calls of Code Mode cells merged in, every call priced from one
// snapshot of the price table, and the session folded into the totals.
// Nothing on disk changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/usage/pricing.hpp"
#include "llm_trace/codex_mcp_calls.hpp"
#include "stats/summary.hpp"

namespace tallow {

struct CollectedUsage;

// One listed session, in listing order.
struct StatsSessionEntry {
    SessionSummary summary;
    std::string dirName;      // Codex: the session's project text
    std::string displayPath;  // Codex: the same text
    std::vector<std::filesystem::path> rolloutFiles;  // Codex: the thread's files in order
    std::vector<std::string> ancestorThreadIds;       // Codex: nearest parent first
    // Codex: the usage read with the listing's row, taken by the session's read.
    std::shared_ptr<CollectedUsage> listedUsage;
};

// What reading one session's usage gives.
struct SessionUsage {
    std::optional<uint64_t> durationMs;
    std::vector<UsageTurn> turns;
    std::vector<ExecutedToolCall> mcpCalls;  // Codex only
    std::vector<TurnKeys> turnKeys;          // once prepared for the fold
    std::vector<size_t> idHashes;            // the same
    std::optional<std::vector<char>> counted;  // once its ids are taken (take_new_record_ids)
};

// The state of one run: the totals of the summary and what the run adds.
struct HistoryStats {
    StatsAccumulator acc;
    PricingSnapshot pricing;
    TraceMcpCalls traceMcpCalls;
    std::optional<uint64_t> sessionDuration;  // a session scope's main session
    uint64_t skippedSources = 0;  // agent listings and Claude projects that failed
    uint64_t skippedFiles = 0;    // sessions whose usage could not be read
};

struct StatsHooks {
    // Asked before each session (and during listing); false ends the run with
    // what it has.
    std::function<bool()> keep_going = [] { return true; };
    std::function<void(const HistoryStats&, uint64_t processed, uint64_t total)> progress =
        [](const HistoryStats&, uint64_t, uint64_t) {};
    // The clock of the progress cadence.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Progress in two steps, for a report that costs more to send than to
    // take: asked where `progress` would be, it takes what it needs of the
    // totals and returns what sends it. A run over all sessions calls the
    // senders in order beside the fold of the sessions after, all before it
    // returns. When set, `progress` is not asked.
    std::function<std::function<void()>(const HistoryStats&, uint64_t processed, uint64_t total)> progress_taken;
};

// The run of one request. Errors: the scope's or range's text, and in a session
// scope the path check's, the listing's, the Codex root's and
// "Session is outside the current history listing".
std::expected<HistoryStats, std::string> compute_history_stats(std::string_view scope, std::string_view range,
                                                               const StatsHooks& hooks);

// The sessions of one agent. Claude: every project's sessions modified at or
// after `range_start`, a project whose sessions cannot be listed counted in
// `skipped`. Codex: every thread with its rollout files and ancestry.
struct StatsListing {
    std::vector<StatsSessionEntry> entries;
    uint64_t skipped = 0;
};
// With `read_usage`, a Codex session whose rollout is read whole for its row
// gets its usage from that read (listedUsage). What a Codex listing learned of
// the rollouts is written to the data folder before it returns, or, given
// `save_later`, taken as it stands then and left there for the caller to write
// (none when nothing changed), on any thread, whatever the listing gave.
std::expected<StatsListing, std::string> list_stats_sessions(std::string_view agent, const AgentAdapter& adapter,
                                                             std::optional<int64_t> range_start,
                                                             const std::function<bool()>& keep_going,
                                                             bool read_usage = false,
                                                             std::function<void()>* save_later = nullptr);

std::expected<SessionUsage, std::string> read_session_usage(const StatsSessionEntry& entry, std::string_view agent,
                                                            const AgentAdapter& adapter);

// Appends a turn of its own for each MCP call of the session (from its items,
// its executed calls and the trace bundles) that no other source counted.
void merge_mcp_calls(const TraceMcpCalls& trace, const std::string& session_id, SessionUsage& usage);

// The summary the interface gets: the totals, the session duration, the
// skipped counts, and no observed totals once anything was skipped.
StatsSummary history_stats_summary(const HistoryStats& stats, std::string_view scope);

}  // namespace tallow
