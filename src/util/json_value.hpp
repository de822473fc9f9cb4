// Writing a parsed JSON value generically: every object's keys in ascending
// byte order (a repeated key keeps its last value), numbers as serde_json
// re-serialises them (integers unchanged, floats in shortest round-trip form
// such as "1.0" or "1e30"). Used where a foreign value is shown as text (a
// tool call's input) or stored again (records added to an agent's file).
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The members of an object (key, value pairs in document order) in
// ascending key byte order, equal keys keeping their order, then all but the
// last of each run of equal keys dropped: the members a canonical text lists.
template <typename Member>
void sort_json_members(std::vector<Member>& members) {
    // Objects have a few members: an insertion sort keeps them stable without
    // the scratch buffer a stable sort takes from the heap on every call.
    if (members.size() <= 32) {
        for (std::size_t i = 1; i < members.size(); ++i) {
            for (std::size_t j = i; j > 0 && members[j].first < members[j - 1].first; --j)
                std::swap(members[j], members[j - 1]);
        }
    } else {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        members[out++] = members[i];
    }
    members.resize(out);
}

// Compact text with sorted keys.
std::string json_compact_sorted(simdjson::dom::element v);
std::string json_compact_sorted(const nlohmann::json& v);
// Pretty text, two spaces per level, sorted keys.
std::string json_pretty_sorted(simdjson::dom::element v);
std::string json_pretty_sorted(const nlohmann::json& v);

}  // namespace tallow
