/*
 * Walks nested JSON members by name and filters out blank strings, reporting anything missing or
 * of the wrong type as an empty optional.
 */
#include "llm_trace/json_paths.hpp"

#include "util/json_member.hpp"
#include "util/text.hpp"

namespace tallow {

std::optional<simdjson::dom::element> json_path(simdjson::dom::element value,
                                                std::initializer_list<std::string_view> keys) {
    std::optional<simdjson::dom::element> at = value;
    for (std::string_view key : keys) {
        // Dereferencing is sound because the loop returns at the first missing member; an empty
        // path yields the value itself.
        at = json_member(*at, key);
        if (!at) return std::nullopt;
    }
    return at;
}

std::optional<std::string_view> present_text(std::optional<simdjson::dom::element> value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text(*value);
    if (trim_white_space(text).empty()) return std::nullopt;
    return text;
}

}  // namespace tallow
