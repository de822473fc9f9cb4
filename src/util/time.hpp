// Reading the time texts that agents write into their session records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallow {

// "YYYY-MM-DDTHH:MM:SS" with an optional ".fff" fraction (at most three digits
// count) at fixed byte positions; anything after it, a zone suffix included, is
// ignored and the time is taken as UTC. Gives signed Unix milliseconds, or none
// when the text does not fit. Fields are not range-checked (hour 24 is the next
// day), except that a year before 1970, a month 0 or a day 0 give none.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

// RFC 3339 date-time ("T", "t" or " " between date and time, optional fraction,
// "Z" or a numeric offset) as Unix milliseconds rounded down; none when unreadable.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tallow
