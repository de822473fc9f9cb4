// Unix milliseconds written as UTC text, "2024-05-01T10:20:30.123Z": the form in
// which storage gives times read from Codex's databases to the transcript and
// the listing, and the time of each line of the review runtime's diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallow {

// Floor division splits off the milliseconds, so times before 1970 come out
// right (-1 is 1969-12-31T23:59:59.999Z). Years outside 0..9999 carry a sign
// ("+10000", "-0001"); beyond ±262143 years there is no text.
std::optional<std::string> format_utc_millis(int64_t ms);

}  // namespace tallow
