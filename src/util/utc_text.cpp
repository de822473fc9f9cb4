/*
 * Writes signed Unix milliseconds as UTC date-time text with three fraction digits. The count is
 * split into days, second of the day and milliseconds, rounding down throughout so that times
 * before 1970 keep non-negative clock fields, and the day number then becomes a calendar date.
 * Years beyond kMaxYear on either side give none.
 */
#include "util/utc_text.hpp"

#include <cstdio>

namespace tallow {

namespace {

constexpr int64_t kMaxYear = 262143;

// Howard Hinnant's civil-from-days.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01, so that a leap day ends its year.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year, so they belong to the next calendar year.
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Plain division rounds towards zero; this gives -1 for -1 / 1000.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::string> format_utc_millis(int64_t ms) {
    // The remainders are taken directly: multiplying the quotient back
    // overflows at the ends of the range (INT64_MIN from a database row).
    const int64_t secs = floor_div(ms, 1000);
    // For ms = -1 this is 999, and the text is 1969-12-31T23:59:59.999Z.
    const int64_t millis = (ms % 1000 + 1000) % 1000;
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = (secs % 86400 + 86400) % 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y > kMaxYear || y < -kMaxYear) return std::nullopt;
    char year[16];
    // Outside 0 to 9999 the year carries a sign: "+10000", "-0001".
    if (y >= 0 && y <= 9999) std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
    else if (y > 9999) std::snprintf(year, sizeof year, "+%lld", static_cast<long long>(y));
    else std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-y));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", year, m, d,
                  static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                  static_cast<long long>(sod % 60), static_cast<long long>(millis));
    return std::string(buf);
}

}  // namespace tallow
