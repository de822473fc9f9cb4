/*
 * Turns timestamp text into Unix milliseconds by integer arithmetic alone, in a lenient and a
 * strict form that share no state. The lenient one reads fixed byte positions, stops caring after
 * the fraction and lets a day or clock field that is too large carry into the next unit. The
 * strict one walks the text to its very end, checks the ranges and subtracts the zone offset.
 */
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
    // A sign with nothing after it is no number.
    if (s.empty()) return std::nullopt;
    // Overflow needs no check: the callers pass at most four characters.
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
    // The length test comes first, so that the index reads and the slices below stay inside the
    // text.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
    // A sign uses up one of the four characters, so a signed year is at most 999 and falls to the
    // 1970 check.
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
        // At most bytes 20 to 22 are taken: ".123456" counts as 123.
        size_t end = std::min<size_t>(t.size(), 23);
        // A fraction cut inside a multi-byte character is not text at all.
        if (end < t.size() && is_utf8_continuation(t[end])) return std::nullopt;
        std::string_view frac = t.substr(20, end - 20);
        if (auto f = parse_decimal(frac, false)) {
            millis = *f;
            // Scales a short fraction to milliseconds: "5" becomes 500 and "25" becomes 250.
            for (size_t n = frac.size(); n < 3; ++n) millis *= 10;
        }
    }

    static constexpr int64_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    // Whole years from 1970 to the year before, counting Gregorian leap years.
    auto leaps_through = [](int64_t y) { return y / 4 - y / 100 + y / 400; };
    // For 1973 this is 3 * 365 plus one leap day (1972), 1096 days.
    days += (*year - 1970) * 365 + leaps_through(*year - 1) - leaps_through(1969);
    // The bound of 12 keeps the index inside the table; a month above 12 adds the whole year.
    for (int64_t m = 1; m < *month && m <= 12; ++m) days += (m == 2 && is_leap(*year)) ? 29 : kMonthDays[m - 1];
    // The day is not held to its month: 30 February 2023 comes out as 2 March.
    days += *day - 1;
    return ((days * 86400) + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
    auto digits = [&](size_t pos, size_t n) -> std::optional<int64_t> {
        // The zone parsing below may ask past the end; a text that is too short gives none here.
        if (pos + n > s.size()) return std::nullopt;
        int64_t v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // Second 60 is let through for leap seconds. The month must be checked before it indexes
    // kDays.
    if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    if (*d > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
    size_t i = 19;
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // Worth of the first digit in nanoseconds. After nine digits it has shrunk to 0, so a
        // longer fraction adds nothing and cannot overflow.
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // A zone is required; a text that ends after the seconds or the fraction is refused.
    if (i >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // Positive east of UTC and subtracted later: 12:00 at "+02:00" gives 7200 seconds and so
        // 10:00 UTC.
        offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    int64_t yy = *y - (*mo <= 2 ? 1 : 0);
    // Years are counted from March here, which puts the leap day last. The adjustment rounds down
    // for yy = -1, reached by January and February of year 0.
    int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    int64_t yoe = yy - era * 400;
    int64_t mp = (*mo + 9) % 12;
    // March is month 0; the fraction gives the days before a month, 31 for April and 61 for May.
    int64_t doy = (153 * mp + 2) / 5 + *d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so that date gives 0.
    int64_t days = era * 146097 + doe - 719468;
    // A leap second is folded into second 59, which keeps it within its own minute.
    int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + std::min<int64_t>(*se, 59) - offset;
    int64_t ms = nanos / 1000000;
    return secs * 1000 + ms;  // floor: ms is never negative
}

}  // namespace tallow
