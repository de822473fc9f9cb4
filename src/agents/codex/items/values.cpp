#include "agents/codex/items/values.hpp"

#include "util/json_value.hpp"
#include "util/text.hpp"

namespace tallow {

std::string json_compact(cj::Json v) { return json_compact_sorted(v); }

std::string json_pretty(cj::Json v) { return json_pretty_sorted(v); }

std::string value_text(cj::Json v) {
    if (auto s = cj::as_str(v)) return std::string(*s);
    return json_pretty(v);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

std::string truncate_text(std::string text, std::size_t limit) {
    if (char_count(text) <= limit) return text;
    std::string out(first_chars(text, limit));
    out += "\n\n[truncated]";
    return out;
}

}  // namespace tallow
