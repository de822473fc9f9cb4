// One statistics run's running totals: sessions of priced usage records are
// folded in one by one, and a summary (the reply the interface draws) can be
// taken at any time without changing them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/model/usage.hpp"
#include "util/json_writer.hpp"

namespace tallow {

// The token counts the files really reported, each absent when not reported.
// Written as JSON without the one-hour field, nulls for absent values.
struct ObservedUsage {
    std::optional<uint64_t> inputTokens;
    std::optional<uint64_t> outputTokens;
    std::optional<uint64_t> cacheReadInputTokens;
    std::optional<uint64_t> cacheCreationInputTokens;
    std::optional<uint64_t> cacheCreation1hInputTokens;
    std::optional<uint64_t> reasoningOutputTokens;
    std::optional<uint64_t> total;
    bool operator==(const ObservedUsage&) const = default;
};
void write_json(JsonWriter& w, const ObservedUsage& v);

// How complete the reported usage of a run is.
struct UsageCoverage {
    uint64_t reportedCalls = 0;
    uint64_t missingCalls = 0;
    uint64_t partialCalls = 0;
    uint64_t unknownDateCalls = 0;
    uint64_t skippedSources = 0;
    uint64_t skippedFiles = 0;
};
void write_json(JsonWriter& w, const UsageCoverage& v);

// The counters as a reply shows them: `total` is input + output + cache creation
// + cache read + reasoning (the one-hour part is inside cache creation).
TokenUsage with_reply_total(TokenUsage u);

// What a turn is filed under that depends on the turn alone: its activity
// and its local date.
struct TurnKeys {
    std::string_view activity;
    std::string day;
};

// One session handed to the accumulator: its turns already priced.
struct StatsSessionView {
    std::string agent;  // "claude" or "codex"
    std::string dirName;
    std::string displayPath;
    std::string sessionId;
    std::string path;
    std::string title;
    std::vector<UsageTurn> turns;
    int64_t modified = 0;  // Unix ms
    uint64_t messageCount = 0;
    // One for each turn, or none: worked out in the fold then.
    std::vector<TurnKeys> turnKeys;
};

// A record id the run has counted, with its hash: the hash can be worked out
// where the session was read, beside the others, and the fold that takes one
// session at a time only looks it up.
struct SeenRecordId {
    std::string text;
    size_t hash = 0;
    bool operator==(const SeenRecordId& o) const { return hash == o.hash && text == o.text; }
};
struct SeenRecordIdHash {
    size_t operator()(const SeenRecordId& id) const noexcept { return id.hash; }
};
using SeenRecordIds = std::unordered_set<SeenRecordId, SeenRecordIdHash>;

size_t record_id_hash(std::string_view id);

// The hash of each record's id, one for each record of the turns in order (0
// for a record without an id).
std::vector<size_t> record_id_hashes(const std::vector<UsageTurn>& turns);

struct ProjectStats {
    std::string agent, dirName, displayPath;
    uint64_t sessionCount = 0, messageCount = 0, callCount = 0;
    TokenUsage usage;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0;
    int64_t lastModified = 0;
};

struct DayStats {
    std::string date;
    uint64_t sessionCount = 0, messageCount = 0, callCount = 0, tokens = 0;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0;
};

struct SessionStats {
    std::string agent, sessionId, path, projectDisplay, title;
    int64_t lastModified = 0;
    uint64_t callCount = 0;
    TokenUsage usage;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0;
};

struct ModelStats {
    std::string model, label;
    uint64_t callCount = 0;
    TokenUsage usage;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0;
    double cacheHitRate = 0.0;
};

struct NameCount {
    std::string name;
    uint64_t count = 0;
    bool operator==(const NameCount&) const = default;
};

struct ActivityStats {
    std::string key;
    uint64_t turnCount = 0, callCount = 0;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0;
};

struct StatsSummary {
    std::string scope;
    uint64_t sessionCount = 0, messageCount = 0, callCount = 0, daysActive = 0;
    TokenUsage usage;
    ObservedUsage observedUsage;
    std::optional<uint64_t> sessionDurationMs;  // written only when present
    UsageCoverage usageCoverage;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0, recordedCallCount = 0, catalogCallCount = 0;
    double cacheHitRate = 0.0;
    std::vector<ProjectStats> projects;
    std::vector<DayStats> dailyActivity;
    std::vector<SessionStats> topSessions;  // at most 10
    std::vector<ModelStats> byModel;
    std::vector<NameCount> byTool, byShell, byMcp, byMcpTool;
    std::vector<ActivityStats> byActivity;
};
void write_json(JsonWriter& w, const StatsSummary& v);

struct StatsAccumulator {
    std::optional<int64_t> start;  // inclusive bounds of turn times, Unix ms
    std::optional<int64_t> end;
    std::optional<ObservedUsage> observed;
    std::vector<SessionStats> sessions;
    std::map<std::pair<std::string, std::string>, ProjectStats> projects;
    std::map<std::string, DayStats> days;
    std::map<std::string, ModelStats> models;
    std::map<std::string, uint64_t> tools, shells, mcpServers, mcpTools;
    std::map<std::string, ActivityStats> activities;
    SeenRecordIds seenIds;
    uint64_t sessionCount = 0, messageCount = 0, callCount = 0;
    TokenUsage usage;
    uint64_t reportedCalls = 0, missingCalls = 0, partialCalls = 0, unknownDateCalls = 0;
    double costUsd = 0.0;
    uint64_t unpricedCallCount = 0, estimatedCallCount = 0, recordedCallCount = 0, catalogCallCount = 0;
};

// The keys of a session's turns (`modified` dates a turn without a time), in
// the zone as it is now: so a run works them out for sessions side by side,
// before it folds them one by one. Each reads the zone first; without
// `read_zone` the caller has read it (tzset) once for many sessions: every
// read looks at the zone's file.
std::vector<TurnKeys> turn_keys(const std::vector<UsageTurn>& turns, int64_t modified, bool read_zone = true);

// Adds one session: its turns inside the bounds, each record id once per run.
void fold_turn_stats(StatsAccumulator& acc, const StatsSessionView& session, bool read_zone = true);

// The same in two steps, for a session folded once and freed after. First
// which of its records count (one mark for each record of the turns, in
// order): those of the turns inside the bounds whose ids `seen` does not
// hold yet, their ids moved into it (the records keep none). `idHashes` are
// those of record_id_hashes, or none: worked out here then. Then the fold of
// the records marked, which reads nothing of the set: the first step can go
// on for the next sessions meanwhile.
std::vector<char> take_new_record_ids(SeenRecordIds& seen, const std::optional<int64_t>& start,
                                      const std::optional<int64_t>& end, std::vector<UsageTurn>& turns,
                                      int64_t modified, const std::vector<size_t>& idHashes);
void fold_counted_turn_stats(StatsAccumulator& acc, const StatsSessionView& session, const std::vector<char>& counted,
                             bool read_zone = true);

// The summary of what was folded so far; the accumulator is not changed.
StatsSummary stats_snapshot(const StatsAccumulator& acc, std::string_view scope);

}  // namespace tallow
