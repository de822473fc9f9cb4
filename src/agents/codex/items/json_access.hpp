// Member-by-member access to parsed Codex JSON (simdjson DOM values). A member
// that is missing, or of another JSON type than asked for, reads as absent.
// When an object repeats a key the last occurrence counts, as it would after a
// round trip through a map.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallow::cj {

using Json = simdjson::dom::element;

// The member `key` of an object; absent for a non-object or a missing key.
std::optional<Json> member(Json v, std::string_view key);
// Resolves a JSON pointer ("/a/b/0"; "" is the value itself). Pointers used by
// the readers are constants, so "~0" and "~1" are decoded but never needed.
std::optional<Json> pointer(Json v, std::string_view ptr);

std::optional<std::string_view> as_str(Json v);
std::optional<std::string_view> as_str(std::optional<Json> v);
// The member's text when it is a JSON string.
std::optional<std::string_view> str(Json v, std::string_view key);
std::optional<std::string_view> str_at(Json v, std::string_view ptr);

bool is_object(Json v);
bool is_array(Json v);
bool is_null(Json v);
// A JSON integer that fits a signed 64-bit integer (floats never count).
std::optional<int64_t> as_i64(Json v);
// The boolean value when the member is a JSON boolean.
std::optional<bool> as_bool(Json v);

// Texts of a string the reader owns.
inline std::optional<std::string> owned(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    return std::string(*s);
}

// Number of members of an object (duplicates collapsed), 0 for anything else.
std::size_t object_size(Json v);

}  // namespace tallow::cj
