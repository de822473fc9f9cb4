#include "util/time.hpp"

namespace tallow {

namespace {

// Digits with an optional leading sign ("+" always, "-" only when allowed).
std::optional<int64_t> parse_decimal(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<int64_t> parse_timestamp_ms(std::string_view t) {
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
    auto year = parse_decimal(t.substr(0, 4), true);
    auto month = parse_decimal(t.substr(5, 2), false);
    auto day = parse_decimal(t.substr(8, 2), false);
    auto hour = parse_decimal(t.substr(11, 2), false);
    auto minute = parse_decimal(t.substr(14, 2), false);
    auto second = parse_decimal(t.substr(17, 2), false);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Agents never write these; the day arithmetic below has no sensible value for them.
    if (*year < 1970 || *month == 0 || *day == 0) return std::nullopt;

    int64_t millis = 0;
    if (t.size() > 19 && t[19] == '.') {
        size_t end = std::min<size_t>(t.size(), 23);
        // A fraction cut inside a multi-byte character is not text at all.
        if (end < t.size() && is_utf8_continuation(t[end])) return std::nullopt;
        std::string_view frac = t.substr(20, end - 20);
        if (auto f = parse_decimal(frac, false)) {
            millis = *f;
            for (size_t n = frac.size(); n < 3; ++n) millis *= 10;
        }
    }

    static constexpr int64_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    // Whole years from 1970 to the year before, counting Gregorian leap years.
    auto leaps_through = [](int64_t y) { return y / 4 - y / 100 + y / 400; };
    days += (*year - 1970) * 365 + leaps_through(*year - 1) - leaps_through(1969);
    for (int64_t m = 1; m < *month && m <= 12; ++m) days += (m == 2 && is_leap(*year)) ? 29 : kMonthDays[m - 1];
    days += *day - 1;
    return ((days * 86400) + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
}

}  // namespace tallow
