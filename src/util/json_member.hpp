// Member lookup on parsed foreign JSON (simdjson DOM values), shared by the
// agent readers: a repeated key counts by its last occurrence, as it would
// after a round trip through a map; anything but an object has no members.
#pragma once

#include <optional>
#include <string_view>

#include <simdjson.h>

namespace tallow {

std::optional<simdjson::dom::element> json_member(simdjson::dom::element value, std::string_view key);
// The member's text when it is a JSON string.
std::optional<std::string_view> json_string_member(simdjson::dom::element value, std::string_view key);

}  // namespace tallow
