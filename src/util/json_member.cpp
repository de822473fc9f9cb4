/*
 * Finds members by a linear walk over an object's fields; the string lookup filters what the
 * general lookup returns.
 */
#include "util/json_member.hpp"

namespace tallow {

std::optional<simdjson::dom::element> json_member(simdjson::dom::element value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    std::optional<simdjson::dom::element> found;
    // No break on a match: in {"a":1,"a":2} the walk must go on to reach 2.
    for (auto field : simdjson::dom::object(value))
        if (field.key == key) found = field.value;
    return found;
}

std::optional<std::string_view> json_string_member(simdjson::dom::element value, std::string_view key) {
    auto e = json_member(value, key);
    if (!e || !e->is_string()) return std::nullopt;
    return std::string_view(*e);
}

}  // namespace tallow
