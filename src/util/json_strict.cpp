/*
 * Measures bracket depth on the raw text, then hands the text to nlohmann's parser and turns its
 * exceptions into error strings. When repeats are refused, a parser callback keeps a stack of key
 * sets and notes the first repeat. That error is returned only after the parse has ended, so a
 * syntax error later in the text is reported instead.
 */
#include "util/json_strict.hpp"

#include <set>
#include <vector>

namespace tallow {

bool json_nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skipping the byte after a backslash keeps the string open at \", so a bracket that
            // follows it is still not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is ignored, since the unsigned count would wrap.
            --depth;
        }
    }
    return false;
}

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text, size_t max_depth,
                                                             DuplicateKeys duplicates) {
    if (json_nests_deeper_than(text, max_depth)) return std::unexpected<std::string>("nesting too deep");
    try {
        if (duplicates == DuplicateKeys::KeepLast) return nlohmann::json::parse(text.begin(), text.end());
        // A parsed object cannot show a repeated key, so repeats are caught
        // while parsing: one set of keys per open object.
        std::vector<std::set<std::string>> open;
        std::string repeated;
        // A flag apart from the name, because "" is a valid key and may be the repeated one.
        bool any_repeated = false;
        auto value = nlohmann::json::parse(text.begin(), text.end(),
                                           [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                               using E = nlohmann::json::parse_event_t;
                                               // The top set belongs to the innermost open object,
                                               // so {"a":{"a":1}} passes while {"a":1,"a":2} is a
                                               // repeat.
                                               if (event == E::object_start)
                                                   open.emplace_back();
                                               else if (event == E::object_end && !open.empty())
                                                   open.pop_back();
                                               else if (event == E::key && !open.empty() && !any_repeated &&
                                                        !open.back().insert(parsed.get<std::string>()).second) {
                                                   any_repeated = true;
                                                   repeated = parsed.get<std::string>();
                                               }
                                               // Returning false would drop the value from the
                                               // result.
                                               return true;
                                           });
        if (any_repeated) return std::unexpected("duplicate field `" + repeated + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected<std::string>(e.what());
    }
}

}  // namespace tallow
