// Member paths into rollout records and the "present text" test of the Codex
// readers: a string that is not blank after trimming Unicode white space,
// used untrimmed.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include <simdjson.h>

namespace tallow {

// The value at a path of member names, like a JSON pointer ("/a/b").
std::optional<simdjson::dom::element> json_path(simdjson::dom::element value,
                                                std::initializer_list<std::string_view> keys);

// The string when it is not blank.
std::optional<std::string_view> present_text(std::optional<simdjson::dom::element> value);

inline std::optional<std::string_view> present_text_at(simdjson::dom::element value,
                                                       std::initializer_list<std::string_view> keys) {
    return present_text(json_path(value, keys));
}

}  // namespace tallow
