#include "util/json_tokens.hpp"

#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "util/cpu_features.hpp"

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

// The words' last characters (before their closing quote), at most 8.
struct Lasts {
    char at[8];
    std::size_t count = 0;
    bool few = true;
};

Lasts lasts_of(std::span<const std::string_view> quoted) {
    Lasts l;
    for (std::string_view word : quoted) {
        const char last = word[word.size() - 2];
        if (std::memchr(l.at, last, l.count) != nullptr) continue;
        if (l.count == std::size(l.at)) {
            l.few = false;
            break;
        }
        l.at[l.count++] = last;
    }
    return l;
}

// The quick scan 32 places at a time from k, as far as whole blocks go; true
// on a hit, else k is left at the first place not scanned.
__attribute__((target("avx2"))) bool scan_avx2(const char* p, std::size_t n, std::size_t& k, const Lasts& l,
                                               std::span<const std::string_view> quoted) {
    __m256i lasts[8];
    for (std::size_t i = 0; i < l.count; ++i) lasts[i] = _mm256_set1_epi8(l.at[i]);
    const __m256i quote = _mm256_set1_epi8('"'), u = _mm256_set1_epi8('u'), backslash = _mm256_set1_epi8('\\');
    for (; k + 32 <= n; k += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
        const __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
        const __m256i quotes = _mm256_cmpeq_epi8(here, quote);
        const __m256i escapes = _mm256_and_si256(_mm256_cmpeq_epi8(here, u), _mm256_cmpeq_epi8(back, backslash));
        // Inside a long text a block often holds no quote and no escape.
        if (_mm256_testz_si256(_mm256_or_si256(quotes, escapes), _mm256_or_si256(quotes, escapes))) continue;
        __m256i after = _mm256_setzero_si256();
        for (std::size_t i = 0; i < l.count; ++i) after = _mm256_or_si256(after, _mm256_cmpeq_epi8(back, lasts[i]));
        const __m256i hits = _mm256_or_si256(_mm256_and_si256(quotes, after), escapes);
        for (unsigned bits = unsigned(_mm256_movemask_epi8(hits)); bits != 0; bits &= bits - 1)
            if (hit_at(p, k + unsigned(__builtin_ctz(bits)), quoted)) return true;
    }
    return false;
}

}  // namespace

bool may_hold_json_token(std::string_view line, std::span<const std::string_view> quoted) {
    const char* p = line.data();
    const std::size_t n = line.size();
    std::size_t k = 1;
    const Lasts l = lasts_of(quoted);
    if (l.few && has_avx2() && scan_avx2(p, n, k, l, quoted)) return true;
#if defined(__SSE2__)
    // A place is looked at closely only where a quote follows one of the
    // words' last characters, or a "u" follows a backslash; most places are
    // neither.
    __m128i lasts[8];
    for (std::size_t i = 0; i < l.count; ++i) lasts[i] = _mm_set1_epi8(l.at[i]);
    const bool few = l.few;
    const std::size_t count = l.count;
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
