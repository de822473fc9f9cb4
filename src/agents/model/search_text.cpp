#include "agents/model/search_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/utf8.h>

#include "util/text.hpp"

namespace tallow {

std::optional<std::string> searchable_text(const Msg& m) {
    if (m.role != "user") return std::nullopt;
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += '\n';
        text.append(part);
    };
    for (const Block& b : m.blocks) {
        if (b.questionReply()) {
            add(b.questionReply()->question);
            text += '\n';
            text.append(b.questionReply()->answer);
        } else if (b.kind == "text" && b.text) {
            add(*b.text);
        }
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<SearchTextEntry> search_text_entries(const std::vector<Msg>& messages) {
    std::vector<SearchTextEntry> entries;
    for (size_t i = 0; i < messages.size(); ++i)
        if (auto text = searchable_text(messages[i])) entries.push_back({i, messages[i].uuid, std::move(*text)});
    return entries;
}

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower_ascii_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text's full lower case as an ASCII query can match it: one byte for
// each of its characters, the letter lowered where it is ASCII, one byte no
// such query holds where it is not. Of all characters beyond ASCII only two
// lower to ASCII letters, the dotted capital I (to "i" and a combining dot,
// the one character whose lower case is two) and the Kelvin sign (to "k");
// every other one lowers to one character beyond ASCII, whatever stands
// around it, and an ill-formed part to one replacement character. Lowering
// the text whole through the Unicode library cost more than the rest of a
// long prompt's search.
std::string lowered_for_ascii_query(std::string_view text) {
    constexpr char kOther = '\x80';
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(lower_ascii_letter(text[i++]));
            continue;
        }
        const auto* s = reinterpret_cast<const uint8_t*>(text.data());
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(s, at, static_cast<int32_t>(text.size()), c);
        i = static_cast<size_t>(at);
        if (c == 0x130) out.append({'i', kOther});
        else if (c == 0x212A) out.push_back('k');
        else out.push_back(kOther);
    }
    return out;
}

}  // namespace

std::optional<size_t> lowered_find(std::string_view text, std::string_view q) {
    if (q.empty()) return 0;
    if (is_ascii(text)) {
        const auto at = std::search(text.begin(), text.end(), q.begin(), q.end(),
                                    [&](char t, char n) { return lower_ascii_letter(t) == n; });
        if (at == text.end()) return std::nullopt;
        return static_cast<size_t>(at - text.begin());
    }
    if (is_ascii(q)) {
        const size_t at = lowered_for_ascii_query(text).find(q);
        if (at == std::string::npos) return std::nullopt;
        return at;
    }
    const std::string lower = unicode_lower(text);
    const size_t at = lower.find(q);
    if (at == std::string::npos) return std::nullopt;
    return scalar_count(std::string_view(lower).substr(0, at));
}

bool lowered_contains(std::string_view text, std::string_view q) {
    if (!is_ascii(text) && !is_ascii(q)) return unicode_lower(text).find(q) != std::string::npos;
    return lowered_find(text, q).has_value();
}

}  // namespace tallow
