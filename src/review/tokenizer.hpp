// o200k_base token counts: the text is pre-split with the encoding's pattern
// (PCRE2, Unicode mode) and every piece is merged byte-pair by byte-pair,
// lowest rank first and leftmost on ties, from the rank table embedded at build
// time. Text is always encoded as ordinary text: "<|endoftext|>" is just text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tallow {

// Tokens of `text`. Throws std::runtime_error when the pre-split fails (text
// that is not UTF-8, or a matching limit hit): that is a fault, never a count.
uint64_t o200k_count(std::string_view text);

// The byte length of every token of `text`, in order (they add up to the
// text's length). Throws as o200k_count does.
void o200k_token_lengths(std::string_view text, std::vector<uint32_t>& out);

// The pre-split pattern in the form compiled: the published pattern with
// `\s` and `\S` spelt out as Unicode White_Space.
std::string_view o200k_compiled_pattern();

// The pieces the pre-split makes of `text`, as byte lengths (for tests).
void o200k_split(std::string_view text, std::vector<uint32_t>& out);

}  // namespace tallow
