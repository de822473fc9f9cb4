#include "util/json_tokens.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallow {

namespace {

bool word_ends_at(const char* p, std::size_t k, std::span<const std::string_view> quoted) {
    for (std::string_view word : quoted) {
        const std::size_t n = word.size();
        if (k + 1 >= n && p[k - 1] == word[n - 2] && p[k + 1 - n] == '"' &&
            std::memcmp(p + k + 1 - n, word.data(), n) == 0)
            return true;
    }
    return false;
}

// Whether one of the words ends with the quote at p[k] (k >= 1), or p[k] is
// the "u" of a \u escape.
bool hit_at(const char* p, std::size_t k, std::span<const std::string_view> quoted) {
    return p[k] == 'u' ? p[k - 1] == '\\' : word_ends_at(p, k, quoted);
}

}  // namespace

bool may_hold_json_token(std::string_view line, std::span<const std::string_view> quoted) {
    const char* p = line.data();
    const std::size_t n = line.size();
    std::size_t k = 1;
#if defined(__SSE2__)
    // The last characters of the words (before their closing quote): a place
    // is looked at closely only where a quote follows one of them, or a "u"
    // follows a backslash; most places are neither.
    constexpr std::size_t kMaxLasts = 8;
    __m128i lasts[kMaxLasts];
    char seen[kMaxLasts];
    std::size_t count = 0;
    bool few = true;
    for (std::string_view word : quoted) {
        const char last = word[word.size() - 2];
        if (std::memchr(seen, last, count) != nullptr) continue;
        if (count == kMaxLasts) {
            few = false;
            break;
        }
        seen[count] = last;
        lasts[count++] = _mm_set1_epi8(last);
    }
    if (few) {
        const __m128i quote = _mm_set1_epi8('"'), u = _mm_set1_epi8('u'), backslash = _mm_set1_epi8('\\');
        for (; k + 16 <= n; k += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
            __m128i after = _mm_setzero_si128();
            for (std::size_t i = 0; i < count; ++i) after = _mm_or_si128(after, _mm_cmpeq_epi8(back, lasts[i]));
            const __m128i hits =
                _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(here, quote), after),
                             _mm_and_si128(_mm_cmpeq_epi8(here, u), _mm_cmpeq_epi8(back, backslash)));
            for (unsigned bits = unsigned(_mm_movemask_epi8(hits)); bits != 0; bits &= bits - 1)
                if (hit_at(p, k + unsigned(__builtin_ctz(bits)), quoted)) return true;
        }
    }
#endif
    for (; k < n; ++k)
        if ((p[k] == '"' || p[k] == 'u') && hit_at(p, k, quoted)) return true;
    return false;
}

}  // namespace tallow
