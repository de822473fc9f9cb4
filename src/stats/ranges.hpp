// What a statistics request counts: its scope (which agents, or one session) and
// its range (which local days), turned into inclusive Unix millisecond bounds,
// and the local calendar day under which a call is filed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow {

struct StatsScope {
    std::vector<std::string> agents;  // "claude" / "codex", first mention first
    struct Session {
        std::string agent;
        std::string path;
    };
    std::optional<Session> session;  // a single session instead of agents
};

// "all", "claude", "codex", "all:a,b…" or "session:{agent}:{path}" (the path
// checked as a history path of that agent).
std::expected<StatsScope, std::string> parse_stats_scope(std::string_view scope);

// Both bounds inclusive; absent = unbounded.
struct StatsRange {
    std::optional<int64_t> start;
    std::optional<int64_t> end;
};

// "all", "today", "days7", "days30", "month", "months3", "months6" or
// "custom:YYYY-MM-DD:YYYY-MM-DD", in the local zone, relative to `now_ms`.
std::expected<StatsRange, std::string> parse_stats_range(std::string_view range, int64_t now_ms);

// The local calendar date "YYYY-MM-DD" of an instant.
std::string day_key(uint64_t ms);
// The same without reading the zone again, for many instants in a row: each
// read looks at the zone's file, so the caller reads it (tzset) once before
// the first.
std::string day_key_in_read_zone(uint64_t ms);

// Local midnight of the first day of a month: its instants in Unix seconds, one
// normally, two where the time is repeated, none where it is skipped or the
// date does not exist.
std::vector<int64_t> month_start_local(int64_t year, int month);

}  // namespace tallow
