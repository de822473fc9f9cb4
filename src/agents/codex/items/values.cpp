/*
 * Prints JSON as text and walks UTF-8 one character at a time, so that limits count characters and
 * white space is judged by code point rather than by byte.
 */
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

// Needs `i` < s.size(). The lead byte gives the length and the first bits, and each following byte
// adds six: E2 82 AC starts as 2, then 0x82, then 0x20AC.
char32_t next_char(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
    // within `s`.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t j = i;
        if (!is_unicode_white_space(next_char(s, j))) break;
        i = j;
    }
    return i;
}

std::string truncate_text(std::string text, std::size_t limit) {
    if (scalar_count(text) <= limit) return text;
    std::string out(first_chars(text, limit));
    // The marker comes on top of the limit: "abcde" with limit 3 keeps "abc" and then adds it.
    out += "\n\n[truncated]";
    return out;
}

}  // namespace tallow
