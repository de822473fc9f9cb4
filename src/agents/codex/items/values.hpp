// Text helpers of the Codex readers: JSON values printed with their keys in
// ascending byte order (compact or serde-style pretty with two spaces), texts
// cut to a number of characters, and the blankness test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agents/codex/items/json_access.hpp"

namespace tallow {

// Compact JSON of the value, keys sorted (a repeated key keeps its last value).
std::string json_compact(cj::Json v);
// Pretty JSON with two-space indentation, keys sorted.
std::string json_pretty(cj::Json v);

// A JSON string gives its text; any other value its pretty JSON.
std::string value_text(cj::Json v);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view s);

// Decodes the UTF-8 character at `i` and advances `i` past it; an ill-formed
// byte decodes as itself.
char32_t next_char(std::string_view s, std::size_t& i);
// The position of the first character at or after `i` that is not Unicode
// white space.
std::size_t skip_white_space(std::string_view s, std::size_t i);

// A text of more than `limit` characters becomes its first `limit` characters
// followed by "\n\n[truncated]"; otherwise it is returned unchanged.
std::string truncate_text(std::string text, std::size_t limit);

}  // namespace tallow
