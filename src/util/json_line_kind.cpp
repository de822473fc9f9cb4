#include "util/json_line_kind.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallow {

namespace {

// The bytes of 64 that the scan looks at, one bit each (bit k: byte k).
struct ChunkBits {
    uint64_t quote = 0, backslash = 0, open = 0, close = 0, comma = 0;
};

ChunkBits chunk_bits(const char* p) {
    ChunkBits b;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), comma = _mm_set1_epi8(','),
                  brace = _mm_set1_epi8('{'), brace_end = _mm_set1_epi8('}'), bracket = _mm_set1_epi8('['),
                  bracket_end = _mm_set1_epi8(']');
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto bits = [&](__m128i hit) {
            return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
        };
        b.quote |= bits(_mm_cmpeq_epi8(v, quote));
        b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
        b.comma |= bits(_mm_cmpeq_epi8(v, comma));
        b.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, bracket)));
        b.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, brace_end), _mm_cmpeq_epi8(v, bracket_end)));
    }
#else
    for (int k = 0; k < 64; ++k) {
        const uint64_t bit = uint64_t{1} << k;
        switch (p[k]) {
            case '"': b.quote |= bit; break;
            case '\\': b.backslash |= bit; break;
            case ',': b.comma |= bit; break;
            case '{': case '[': b.open |= bit; break;
            case '}': case ']': b.close |= bit; break;
            default: break;
        }
    }
#endif
    return b;
}

// Bit k set: the xor of bits 0..k.
uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

}  // namespace

// The line is looked at 64 bytes at a time: which bytes lie inside strings
// follows from the quotes that no backslash escapes, and only the brackets,
// commas and quotes outside strings are taken one by one, and below the levels
// looked at only the brackets.
JsonLineKind json_line_kind(std::string_view s, std::string_view inner, KindsEnough enough) {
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
    // Carried from one chunk to the next: its first byte is escaped; it
    // begins inside a string.
    bool escaped_first = false;
    uint64_t in_string_before = 0;
    size_t string_start = 0;
    char tail[64];
    for (size_t base = i; base < n && depth > 0; base += 64) {
        const char* p = s.data() + base;
        if (n - base < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p, n - base);
            p = tail;
        }
        const ChunkBits b = chunk_bits(p);
        uint64_t escaped = escaped_first ? 1 : 0;
        escaped_first = false;
        for (uint64_t bs = b.backslash; bs != 0; bs &= bs - 1) {
            const int k = __builtin_ctzll(bs);
            if ((escaped >> k) & 1) continue;  // an escaped backslash escapes nothing
            if (k == 63)
                escaped_first = true;
            else
                escaped |= uint64_t{2} << k;
        }
        const uint64_t quotes = b.quote & ~escaped;
        // Set from a string's opening quote up to (not including) its closing one.
        const uint64_t inside = prefix_xor(quotes) ^ in_string_before;
        in_string_before = (inside >> 63) ? ~uint64_t{0} : 0;
        const uint64_t brackets = (b.open | b.close) & ~inside;
        uint64_t tokens = quotes | brackets | (b.comma & ~inside);
        while (depth > 0) {
            const bool watched = depth == 1 || (depth == 2 && in_inner);
            const uint64_t next = watched ? tokens : tokens & brackets;
            if (next == 0) break;
            const int k = __builtin_ctzll(next);
            tokens &= ~((uint64_t{2} << k) - 1);
            const size_t at = base + static_cast<size_t>(k);
            if ((quotes >> k) & 1) {
                if ((inside >> k) & 1) {  // an opening quote: its string ends at the next one
                    string_start = at + 1;
                    continue;
                }
                const std::string_view text = s.substr(string_start, at - string_start);
                auto has_escape = [&] { return std::memchr(text.data(), '\\', text.size()) != nullptr; };
                if (key_next[depth]) {
                    if (has_escape()) return {};
                    key_next[depth] = false;
                    value_to[depth] = text == "type"                 ? (depth == 1 ? &out.type : &out.inner_type)
                                      : depth == 2 && text == "role" ? &out.inner_role
                                                                     : nullptr;
                    if (depth == 1) inner_value = !inner.empty() && text == inner;
                } else if (value_to[depth] != nullptr) {
                    if (has_escape()) return {};
                    *value_to[depth] = text;
                    value_to[depth] = nullptr;
                    if (enough && enough(out)) {
                        out.cut_short = true;
                        return out;
                    }
                } else if (depth == 1 && inner_value) {
                    out.inner_type.reset();  // a later `inner` that is a string
                    out.inner_role.reset();
                    inner_value = false;
                }
                continue;
            }
            // A bracket or comma where the value of a key looked for was due:
            // that value is not a string.
            if (watched && value_to[depth] != nullptr) return {};
            const char c = s[at];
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
            } else if (watched) {  // a comma
                key_next[depth] = true;
            }
        }
    }
    out.known = depth == 0;
    return out;
}

}  // namespace tallow
