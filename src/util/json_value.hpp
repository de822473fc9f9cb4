// Writing a parsed JSON value generically: every object's keys in ascending
// byte order (a repeated key keeps its last value), numbers as serde_json
// re-serialises them (integers unchanged, floats in shortest round-trip form
// such as "1.0" or "1e30"). Used where a foreign value is shown as text (a
// tool call's input) or stored again (records added to an agent's file).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>
#include <simdjson.h>

#include "util/json_writer.hpp"

namespace tallow {

// Deeper nesting than this is written as null (parsers used here reject such
// input already; the limit only keeps the recursion bounded).
inline constexpr int kMaxJsonDepth = 1024;

void write_json_value(JsonWriter& w, simdjson::dom::element v);
void write_json_value(JsonWriter& w, const nlohmann::json& v);
// Writes `v` until `w`'s buffer holds at least `limit` bytes and stops there,
// so that a preview of a huge value costs only its first bytes. True when the
// whole value was written; false when it was cut: the buffer then holds at
// least `limit` bytes, the first `limit` of which begin the whole text (which
// is longer); what follows them may differ. Buffer mode only.
bool write_json_value_prefix(JsonWriter& w, simdjson::dom::element v, std::size_t limit);

// Compact text with sorted keys.
std::string json_compact_sorted(simdjson::dom::element v);
std::string json_compact_sorted(const nlohmann::json& v);
// Pretty text, two spaces per level, sorted keys.
std::string json_pretty_sorted(simdjson::dom::element v);
std::string json_pretty_sorted(const nlohmann::json& v);

}  // namespace tallow
