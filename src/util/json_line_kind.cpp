#include "util/json_line_kind.hpp"

#include <cstring>

namespace tallow {

JsonLineKind json_line_kind(std::string_view s, std::string_view inner) {
    const size_t n = s.size();
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n && blank(s[i])) ++i;
    if (i >= n || s[i] != '{') return {};
    ++i;
    JsonLineKind out;
    size_t depth = 1;
    // Levels looked at: 1, the record, and 2 while inside the `inner` object.
    // Per level: whether the next string is a key, and where the value about
    // to come goes when it is that of a key looked for ("type", or "role" in
    // the inner object).
    bool key_next[3] = {false, true, true};
    std::optional<std::string_view>* value_to[3] = {nullptr, nullptr, nullptr};
    // At level 1: the value about to come is `inner`'s; level 2 is inside it.
    bool inner_value = false, in_inner = false;
    while (i < n && depth > 0) {
        const char c = s[i];
        const bool watched = depth == 1 || (depth == 2 && in_inner);
        if (c == '"') {
            const size_t start = i + 1;
            size_t end = start;
            for (;;) {
                const void* q = std::memchr(s.data() + end, '"', n - end);
                if (q == nullptr) return {};
                end = static_cast<size_t>(static_cast<const char*>(q) - s.data());
                size_t slashes = 0;
                while (end - slashes > start && s[end - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
                ++end;
            }
            i = end + 1;
            if (!watched) continue;
            const std::string_view text = s.substr(start, end - start);
            auto escaped = [&] { return std::memchr(text.data(), '\\', text.size()) != nullptr; };
            if (key_next[depth]) {
                if (escaped()) return {};
                key_next[depth] = false;
                value_to[depth] = text == "type"                 ? (depth == 1 ? &out.type : &out.inner_type)
                                  : depth == 2 && text == "role" ? &out.inner_role
                                                                 : nullptr;
                if (depth == 1) inner_value = !inner.empty() && text == inner;
            } else if (value_to[depth] != nullptr) {
                if (escaped()) return {};
                *value_to[depth] = text;
                value_to[depth] = nullptr;
            } else if (depth == 1 && inner_value) {
                out.inner_type.reset();  // a later `inner` that is a string
                out.inner_role.reset();
                inner_value = false;
            }
            continue;
        }
        if (blank(c) || c == ':') {
            ++i;
            continue;
        }
        if (watched && value_to[depth] != nullptr) return {};  // a "type" or "role" that is not a string
        if (depth == 1 && inner_value) {
            // The last `inner` counts: its keys are looked for only in an object.
            out.inner_type.reset();
            out.inner_role.reset();
            inner_value = false;
            in_inner = c == '{';
            key_next[2] = true;
            value_to[2] = nullptr;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 1) in_inner = false;
        } else if (c == ',' && watched) {
            key_next[depth] = true;
        }
        ++i;
    }
    out.known = depth == 0;
    return out;
}

}  // namespace tallow
