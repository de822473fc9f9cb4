// Small text helpers shared by the readers and the commands: Unicode white-space
// trimming, ASCII case handling and lossy UTF-8 repair.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tallow {

// True for every character with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Whether the text holds a Unicode White_Space character (ill-formed bytes
// are not white space).
bool has_white_space(std::string_view text);

// The text without leading and trailing Unicode White_Space characters. Bytes that
// are not valid UTF-8 count as non-space and stop the trimming.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing (the root locale's rules; ill-formed bytes become
// U+FFFD).
std::string unicode_lower(std::string_view text);

// Full Unicode upper-casing (the root locale's rules, so one character may
// become several: "ß" gives "SS"; ill-formed bytes become U+FFFD).
std::string unicode_upper(std::string_view text);
// ASCII case-insensitive comparisons.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// How many of the last bytes of `text` (at most three) begin a character
// that is not finished within it. Cut before them, text split anywhere
// decodes on each side as the whole does, ill-formed bytes as U+FFFD.
std::size_t utf8_unfinished_tail(std::string_view text);

// The system's description of an error the way every message of this program
// embeds it: "No such file or directory (os error 2)"; errors that are not
// operating-system codes give their message alone.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int err);  // an errno value

// The number of Unicode scalar values; each maximal ill-formed part (a lone
// byte, or the start of a character cut short) counts as one.
size_t scalar_count(std::string_view text);

// The first `n` characters of the text (all of it when it has no more), never
// cut inside one; ill-formed bytes count as scalar_count counts them.
std::string_view first_chars(std::string_view text, size_t n);

}  // namespace tallow
