// Reading one JSON document from outside bytes strictly: one value with only
// white space (space, tab, line feed, carriage return) after it, nesting no
// deeper than a limit (checked on the bytes before anything is built, so no
// parser ever works on deeper input), and optionally no key twice in one
// object.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallow {

// Whether the text nests arrays and objects deeper than `limit` (strings
// skipped). Text that is not JSON may pass; the parser judges it.
bool json_nests_deeper_than(std::string_view text, size_t limit);

enum class DuplicateKeys { Refuse, KeepLast };

// The value, or the reason it was refused ("duplicate field `k`", the
// parser's message, "nesting too deep").
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text, size_t max_depth,
                                                             DuplicateKeys duplicates);

}  // namespace tallow
