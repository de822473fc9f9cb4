/*
 * Turns a request's scope and range texts into agents or a session and into millisecond bounds,
 * and instants into local day names. Dates become instants through local_midnight, which may find
 * none, one or two; the range parsers go on only with exactly one. A step that fails returns an
 * error text at once. The C library's zone setting is shared by the whole process: local_midnight
 * reads it anew, and so does local_date unless told otherwise.
 */
#include "stats/ranges.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include "util/history_path.hpp"

namespace tallow {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
    // The year is counted from March, which puts the leap day last. For 1970-01-01 this gives y
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years as well: -1 gives era -1 and yoe 399, so yoe stays within 0
    // to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months from March run 31, 30, 31, 30, 31 days, 153 in five, and the formula follows that:
    // April has index 1 and starts at 155 / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Date {
    int64_t year;
    int month;
    int day;
};

Date civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term serves the final day of an
    // era: 146096 - 100 + 4 - 1 is 145999, year 399, where 146000 would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March year before, hence the added 1.
    return Date{yoe + era * 400 + (m <= 2), m, d};
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}
// The month is tested first because days_in_month uses it as an index.
bool valid_date(const Date& d) { return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month); }

// Years the C library's broken-down time can hold (tm_year is an int).
constexpr int64_t kMinYear = -200'000'000, kMaxYear = 200'000'000;

// The local zone's offset from UTC in seconds at an instant; none when the C
// library cannot convert it.
std::optional<int64_t> offset_at(int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

// Every instant (Unix seconds) whose local time is midnight of `d`: tries the
// offsets in force around that wall time and keeps those that agree with
// themselves, so a skipped midnight gives none and a repeated one gives two.
std::vector<int64_t> local_midnight(const Date& d) {
    if (!valid_date(d) || d.year < kMinYear || d.year > kMaxYear) return {};
    // localtime_r need not look at TZ itself, so the zone is read before the offsets are tried.
    tzset();
    const int64_t wall = days_from_civil(d.year, d.month, d.day) * 86400;
    std::vector<int64_t> offsets;
    for (int64_t shift : {-172800, -86400, -43200, 0, 43200, 86400, 172800})
        if (auto off = offset_at(wall + shift); off && std::find(offsets.begin(), offsets.end(), *off) == offsets.end())
            offsets.push_back(*off);
    std::vector<int64_t> instants;
    for (int64_t off : offsets) {
        // At one hour east of UTC, 1970-01-02 has wall 86400 and t 82800, kept only if the offset
        // at 82800 is 3600 too.
        const int64_t t = wall - off;
        if (offset_at(t) == off && std::find(instants.begin(), instants.end(), t) == instants.end())
            instants.push_back(t);
    }
    std::sort(instants.begin(), instants.end());
    return instants;
}

// Refuses a skipped midnight and a repeated one alike, so the callers report an error instead of
// picking an instant.
std::optional<int64_t> single(const std::vector<int64_t>& instants) {
    if (instants.size() != 1) return std::nullopt;
    return instants[0];
}

std::optional<Date> local_date(int64_t secs, bool read_zone = true) {
    if (read_zone) tzset();  // TZ may have changed since the last conversion
    time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return Date{int64_t(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Seconds to milliseconds; a result below 1 ms counts as 0.
int64_t to_ms(int64_t secs) {
    // Up to kMaxYear the product fits: about 6.3e15 seconds make 6.3e18 milliseconds, below the
    // 9.2e18 an int64_t holds.
    const int64_t ms = secs * 1000;
    return ms < 1 ? 0 : ms;
}

// The same day `months` calendar months earlier, clamped to the month's end.
std::optional<Date> months_back(const Date& d, int months) {
    // Months are counted from year 0: one month before 2024-03-31 is index 24289, that is February
    // 2024, and the day drops from 31 to 29.
    int64_t index = d.year * 12 + (d.month - 1) - months;
    // Rounds down below zero, so that index -1 is December of year -1.
    Date r{index >= 0 ? index / 12 : (index - 11) / 12, 0, 0};
    r.month = static_cast<int>(index - r.year * 12) + 1;
    if (r.year < kMinYear) return std::nullopt;
    r.day = std::min(d.day, days_in_month(r.year, r.month));
    return r;
}

// "%Y-%m-%d", the whole text: a signed year, then one- or two-digit month and day.
std::optional<Date> parse_date(std::string_view s) {
    auto number = [&](std::string_view& rest, bool allow_sign, int64_t& out) {
        size_t i = 0;
        if (allow_sign && !rest.empty() && (rest[0] == '+' || rest[0] == '-')) ++i;
        size_t digits = i;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // Also ends an empty text here, before rest[0] is read.
        if (digits == i) return false;
        // from_chars takes a minus sign but no plus.
        const char* b = rest.data() + (rest[0] == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(b, rest.data() + digits, out);
        if (ec != std::errc()) return false;
        rest.remove_prefix(digits);
        return true;
    };
    int64_t y = 0, m = 0, d = 0;
    std::string_view rest = s;
    if (!number(rest, true, y) || rest.empty() || rest[0] != '-') return std::nullopt;
    rest.remove_prefix(1);
    if (!number(rest, false, m) || rest.empty() || rest[0] != '-') return std::nullopt;
    rest.remove_prefix(1);
    if (!number(rest, false, d) || !rest.empty()) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || y < kMinYear || y > kMaxYear) return std::nullopt;
    Date date{y, static_cast<int>(m), static_cast<int>(d)};
    if (!valid_date(date)) return std::nullopt;
    return date;
}

std::expected<StatsRange, std::string> parse_custom(std::string_view rest) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::unexpected("missing custom range end");
    if (rest.find(':', colon + 1) != std::string_view::npos) return std::unexpected("invalid custom stats range");
    auto start_date = parse_date(rest.substr(0, colon));
    if (!start_date) return std::unexpected("invalid custom range start date");
    auto end_date = parse_date(rest.substr(colon + 1));
    if (!end_date) return std::unexpected("invalid custom range end date");
    const int64_t start_days = days_from_civil(start_date->year, start_date->month, start_date->day);
    const int64_t end_days = days_from_civil(end_date->year, end_date->month, end_date->day);
    if (end_days < start_days) return std::unexpected("custom range start must be before end");
    auto start = single(local_midnight(*start_date));
    if (!start) return std::unexpected("failed to resolve custom range start");
    // The end day counts in full, so the bound comes from the midnight after it.
    const Date next_date = civil_from_days(end_days + 1);
    if (next_date.year > kMaxYear) return std::unexpected("invalid custom range end date");
    auto end_midnight = single(local_midnight(*end_date));
    auto next_midnight = single(local_midnight(next_date));
    if (!end_midnight || !next_midnight) return std::unexpected("failed to resolve custom range end");
    // The limit is counted in calendar months from the end: with the end 2024-03-15 the earliest
    // start is 2023-03-15.
    auto limit_date = months_back(*end_date, 12);
    if (!limit_date) return std::unexpected("failed to compute custom range limit");
    auto limit = single(local_midnight(*limit_date));
    if (!limit) return std::unexpected("failed to compute custom range limit");
    if (*start < *limit) return std::unexpected("custom stats range cannot exceed 1 year");
    // In UTC, 1970-01-01 to 1970-01-01 gives 0 and 86399999.
    return StatsRange{to_ms(*start), to_ms(*next_midnight) - 1};
}

}  // namespace

std::expected<StatsScope, std::string> parse_stats_scope(std::string_view scope) {
    StatsScope out;
    if (scope.size() >= 8 && scope.starts_with("session:")) {
        std::string_view rest = scope.substr(8);
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return std::unexpected("Invalid session statistics scope");
        std::string_view agent = rest.substr(0, colon), path = rest.substr(colon + 1);
        if ((agent != "claude" && agent != "codex") || path.empty())
            return std::unexpected("Unsupported history statistics scope");
        if (auto ok = validate_history_path(agent, path); !ok) return std::unexpected(ok.error());
        out.session = StatsScope::Session{std::string(agent), std::string(path)};
        return out;
    }
    if (scope == "all") {
        out.agents = {"claude", "codex"};
        return out;
    }
    if (scope == "claude" || scope == "codex") {
        out.agents = {std::string(scope)};
        return out;
    }
    if (scope.size() >= 4 && scope.starts_with("all:")) {
        std::string_view rest = scope.substr(4);
        for (;;) {
            const size_t comma = rest.find(',');
            // Without a comma this is all that is left. An empty piece, as in "all:" or after a
            // trailing comma, is refused.
            std::string_view piece = rest.substr(0, comma);
            if (piece != "claude" && piece != "codex") return std::unexpected("Unsupported history statistics source");
            // A repeated agent is taken once: all:codex,claude,codex gives codex, claude.
            if (std::find(out.agents.begin(), out.agents.end(), piece) == out.agents.end())
                out.agents.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }
    return std::unexpected("Unsupported history statistics scope");
}

std::expected<StatsRange, std::string> parse_stats_range(std::string_view range, int64_t now_ms) {
    if (range == "all") return StatsRange{};
    // Rounds down before 1970 too: -1500 ms is second -2.
    const int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
    auto today = local_date(now_s);
    // Done before the other forms are looked at, so each of them fails when today's midnight is
    // not a single instant.
    std::optional<int64_t> midnight = today ? single(local_midnight(*today)) : std::nullopt;
    if (!midnight) return std::unexpected("failed to resolve local midnight");
    if (range.size() >= 7 && range.starts_with("custom:")) return parse_custom(range.substr(7));
    if (range == "today") return StatsRange{to_ms(*midnight), std::nullopt};
    // Today is one of the seven days, so six are taken off; days30 takes off 29 likewise.
    if (range == "days7") return StatsRange{to_ms(*midnight - 6 * 86400), std::nullopt};
    if (range == "days30") return StatsRange{to_ms(*midnight - 29 * 86400), std::nullopt};
    if (range == "month") {
        auto start = single(month_start_local(today->year, today->month));
        if (!start) return std::unexpected("failed to resolve month start");
        return StatsRange{to_ms(*start), std::nullopt};
    }
    if (range == "months3" || range == "months6") {
        const int n = range == "months3" ? 3 : 6;
        // From 2024-05-31, three months back is 2024-02-29.
        auto back = months_back(*today, n);
        auto start = back ? single(local_midnight(*back)) : std::nullopt;
        if (!start) return std::unexpected(n == 3 ? "failed to compute -3 months" : "failed to compute -6 months");
        return StatsRange{to_ms(*start), std::nullopt};
    }
    return std::unexpected("unknown stats range: " + std::string(range));
}

std::vector<int64_t> month_start_local(int64_t year, int month) {
    if (month < 1 || month > 12) return {};
    return local_midnight(Date{year, month, 1});
}

namespace {

std::string day_key_in(uint64_t ms, bool read_zone) {
    char buf[48];
    const int64_t secs = static_cast<int64_t>(ms / 1000);
    // A value above the bound and a failed conversion both fall through to the UTC date.
    if (ms <= 185'480'451'503'999'999ULL) {
        if (auto d = local_date(secs, read_zone)) {
            std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d->year), d->month, d->day);
            return buf;
        }
    }
    // Past what the local calendar holds: the UTC date, cut as a time text would be.
    const Date d = civil_from_days(static_cast<int64_t>(ms / 86'400'000));
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
    // Ten characters hold a long year and part of the rest: 6000000-01-01 becomes 6000000-01.
    return std::string(buf).substr(0, 10);
}

}  // namespace

std::string day_key(uint64_t ms) { return day_key_in(ms, true); }

std::string day_key_in_read_zone(uint64_t ms) { return day_key_in(ms, false); }

}  // namespace tallow
