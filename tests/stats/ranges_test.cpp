/*
 * Checks how a scope string becomes a list of agents, how a range name becomes a start and end in
 * Unix ms, and how days and months are cut in local time. Tables pair inputs with the expected
 * result or exact error text. The range tests set TZ first, since local midnight depends on it,
 * and pass the current time in, so the real clock plays no part.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "stats/ranges.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using tmtest::ScopedEnv;

namespace {

// Unix ms of a UTC date and hour.
int64_t utc_ms(int y, int m, int d, int h = 0) {
    // timegm reads the fields as UTC whatever TZ says, so expected values do not shift with the
    // zone under test. May 2024 goes in as year 124, month 4.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    return int64_t(timegm(&tm)) * 1000;
}

// Three hours behind UTC; summer time from the second Sunday of March at local
// midnight (skipped) to the first Sunday of November at 01:00 (midnight repeated).
constexpr const char* kZone = "XST3XDT,M3.2.0/0,M11.1.0/1";

}  // namespace

// A list after "all:" keeps the order of first appearance and drops repeats. An empty element or a
// leading space is an error rather than skipped or trimmed, and names are case-sensitive.
TEST(StatsScope, Grammar) {
    struct Case {
        const char* scope;
        std::vector<std::string> agents;
        const char* error;
    } cases[] = {
        {"all", {"claude", "codex"}, nullptr},
        {"codex", {"codex"}, nullptr},
        {"all:codex,claude,codex", {"codex", "claude"}, nullptr},
        {"all:", {}, "Unsupported history statistics source"},
        {"all:claude,", {}, "Unsupported history statistics source"},
        {"all: claude", {}, "Unsupported history statistics source"},
        {"ALL", {}, "Unsupported history statistics scope"},
        {"Claude", {}, "Unsupported history statistics scope"},
        {"session:claude", {}, "Invalid session statistics scope"},
        {"session:claude:", {}, "Unsupported history statistics scope"},
        {"session:gemini:x.jsonl", {}, "Unsupported history statistics scope"},
    };
    for (const auto& c : cases) {
        auto r = parse_stats_scope(c.scope);
        if (c.error) {
            ASSERT_FALSE(r) << c.scope;
            EXPECT_EQ(r.error(), c.error) << c.scope;
        } else {
            ASSERT_TRUE(r) << c.scope;
            EXPECT_EQ(r->agents, c.agents) << c.scope;
            EXPECT_FALSE(r->session);
        }
    }
}

TEST(StatsRange, Ranges) {
    ScopedEnv tz("TZ", kZone);
    // For the last row: 144 hours before 12 March 02:00 UTC is 6 March 02:00 UTC, which is 23:00
    // on 5 March in winter time, not a local midnight.
    const int64_t hour = 3'600'000;
    const int64_t may31 = utc_ms(2024, 5, 31, 15);  // noon local, summer time (UTC-2)
    // Three months before 31 May would be 31 February, so the day is clamped to 29 in 2024 and 28
    // in 2023.
    struct Case {
        const char* range;
        int64_t now;
        // No value means open on that side. A custom end is the next local midnight less 1 ms, so
        // the whole end day is included; that is why an end of 9 March fails, as it needs the
        // skipped midnight of 10 March.
        std::optional<int64_t> start, end;
        // Today's midnight is resolved before the range name is judged: "weeks2" gets the midnight
        // error on 3 November but its own error on 31 May.
        const char* error;
    } cases[] = {
        {"all", may31, std::nullopt, std::nullopt, nullptr},
        {"today", may31, utc_ms(2024, 5, 31, 2), std::nullopt, nullptr},
        {"days7", may31, utc_ms(2024, 5, 25, 2), std::nullopt, nullptr},
        {"month", may31, utc_ms(2024, 5, 1, 2), std::nullopt, nullptr},
        {"months3", may31, utc_ms(2024, 2, 29, 3), std::nullopt, nullptr},
        {"months3", utc_ms(2023, 5, 31, 15), utc_ms(2023, 2, 28, 3), std::nullopt, nullptr},
        {"months6", may31, utc_ms(2023, 11, 30, 3), std::nullopt, nullptr},
        {"custom:2024-03-01:2024-03-01", may31, utc_ms(2024, 3, 1, 3), utc_ms(2024, 3, 2, 3) - 1, nullptr},
        {"custom:2024-01-01:2025-01-01", may31, utc_ms(2024, 1, 1, 3), utc_ms(2025, 1, 2, 3) - 1, nullptr},
        {"custom:2024-01-01:2025-01-02", may31, {}, {}, "custom stats range cannot exceed 1 year"},
        {"custom:2024-01-01", may31, {}, {}, "missing custom range end"},
        {"custom:2024-01-01:2024-01-02:x", may31, {}, {}, "invalid custom stats range"},
        {"custom:2024-01-0x:2024-01-02", may31, {}, {}, "invalid custom range start date"},
        {"custom:2024-01-01:2024-02-30", may31, {}, {}, "invalid custom range end date"},
        {"custom:2024-01-02:2024-01-01", may31, {}, {}, "custom range start must be before end"},
        {"custom:2024-03-10:2024-03-11", may31, {}, {}, "failed to resolve custom range start"},
        {"custom:2024-03-01:2024-03-09", may31, {}, {}, "failed to resolve custom range end"},
        {"custom:2024-11-03:2024-11-04", may31, {}, {}, "failed to resolve custom range start"},
        {"weeks2", may31, {}, {}, "unknown stats range: weeks2"},
        // Today's midnight skipped, then repeated: every range but "all" fails.
        {"today", utc_ms(2024, 3, 10, 15), {}, {}, "failed to resolve local midnight"},
        {"custom:2024-01-01:2024-01-02", utc_ms(2024, 3, 10, 15), {}, {}, "failed to resolve local midnight"},
        {"weeks2", utc_ms(2024, 11, 3, 15), {}, {}, "failed to resolve local midnight"},
        {"all", utc_ms(2024, 11, 3, 15), std::nullopt, std::nullopt, nullptr},
        // Across the change days7 goes back whole days of 24 hours.
        {"days7", utc_ms(2024, 3, 12, 15), utc_ms(2024, 3, 12, 2) - 6 * 24 * hour, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_stats_range(c.range, c.now);
        if (c.error) {
            ASSERT_FALSE(r) << c.range;
            EXPECT_EQ(r.error(), c.error) << c.range;
        } else {
            ASSERT_TRUE(r) << c.range << ": " << r.error();
            EXPECT_EQ(r->start, c.start) << c.range;
            EXPECT_EQ(r->end, c.end) << c.range;
        }
    }
}

TEST(StatsRange, DayKeyAndMonthStart) {
    ScopedEnv tz("TZ", kZone);
    // Local midnight of 1 June is 02:00 UTC in summer time; one ms either side falls on different
    // days.
    EXPECT_EQ(day_key(uint64_t(utc_ms(2024, 6, 1, 2)) + 1), "2024-06-01");
    EXPECT_EQ(day_key(uint64_t(utc_ms(2024, 6, 1, 2)) - 1), "2024-05-31");
    // The result is in seconds, not ms, and is a list because a local midnight can occur once,
    // twice or not at all. Month 13 gives an empty list.
    EXPECT_EQ(month_start_local(2024, 6), std::vector<int64_t>{utc_ms(2024, 6, 1, 2) / 1000});
    EXPECT_EQ(month_start_local(2024, 13), std::vector<int64_t>{});
    {
        ScopedEnv utc("TZ", "UTC0");
        EXPECT_EQ(day_key(uint64_t(utc_ms(2024, 6, 1, 2))), "2024-06-01");
    }
    // A month whose first midnight is repeated resolves to two instants.
    ScopedEnv repeat("TZ", "XST3XDT,M3.2.0/0,M6.1.6/1");  // ends Saturday 1 June 2024 at 01:00
    // Clocks go back from 01:00 to 00:00, so midnight comes at 02:00 UTC and again at 03:00 UTC.
    EXPECT_EQ(month_start_local(2024, 6).size(), 2u);
}
