#include "agents/model/raw_query_scan.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TALLOW_SCAN_AVX2 1
#endif

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include "util/cpu_features.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tallow {

namespace {

// One way a character can be written: literal bytes, or \uXXXX escapes (two
// units for a pair) written after `prefix` ("\u", or "\\u" one level deeper).
struct Form {
    std::string raw;
    std::vector<uint16_t> units;
    std::string_view prefix;
    std::array<char, 2> head{};  // the first two bytes, for a form of two or more
};

struct QueryChar {
    std::vector<Form> forms;
    bool optional = false;  // the dot of "i̇", which U+0130 gives with its "i"
    // The one-byte raw forms, and the forms of more than one byte.
    std::array<bool, 256> single{};
    std::vector<Form> longer;

    void split_forms() {
        for (const Form& f : forms) {
            if (f.units.empty() && f.raw.size() == 1)
                single[static_cast<unsigned char>(f.raw[0])] = true;
            else
                longer.push_back(f);
        }
        for (Form& f : longer) {
            const std::string_view start = f.units.empty() ? std::string_view(f.raw) : f.prefix;
            f.head = {start[0], start[1]};
        }
    }
};

constexpr std::string_view kEscape1 = "\\u";
constexpr std::string_view kEscape2 = "\\\\u";

// The bytes a JSON writer puts inside a string for `text`, with the short
// escapes; other control characters as \u00XX.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string utf8_of(char32_t c) {
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
    return std::string(buf, static_cast<size_t>(n));
}

void add_unique(std::vector<Form>& forms, Form f) {
    for (const Form& g : forms)
        if (g.raw == f.raw && g.units == f.units && g.prefix == f.prefix) return;
    forms.push_back(std::move(f));
}

// Every form of one character at JSON depth one and two.
void add_forms(char32_t c, std::vector<Form>& forms) {
    std::vector<std::string> depth1;
    // Raw: every character but those JSON must escape inside a string.
    if (c >= 0x20 && c != '"' && c != '\\') depth1.push_back(utf8_of(c));
    switch (c) {
        case '"': depth1.push_back("\\\""); break;
        case '\\': depth1.push_back("\\\\"); break;
        case '/': depth1.push_back("\\/"); break;
        case '\b': depth1.push_back("\\b"); break;
        case '\f': depth1.push_back("\\f"); break;
        case '\n': depth1.push_back("\\n"); break;
        case '\r': depth1.push_back("\\r"); break;
        case '\t': depth1.push_back("\\t"); break;
        default: break;
    }
    std::vector<uint16_t> units;
    if (c < 0x10000) {
        units = {static_cast<uint16_t>(c)};
    } else {
        const char32_t v = c - 0x10000;
        units = {static_cast<uint16_t>(0xD800 + (v >> 10)), static_cast<uint16_t>(0xDC00 + (v & 0x3FF))};
    }
    for (const std::string& f : depth1) {
        add_unique(forms, {f, {}, {}});
        add_unique(forms, {json_escaped(f), {}, {}});  // the same inside a JSON text held in a string
    }
    add_unique(forms, {"", units, kEscape1});
    add_unique(forms, {"", units, kEscape2});
}

}  // namespace

std::vector<char32_t> lower_preimages(char32_t c) {
    // Characters with the same simple lower case share a case-closure class,
    // except U+0130, whose case folding is "i" and a dot: it is looked at too.
    USet* set = uset_openEmpty();
    if (set == nullptr) return {};
    uset_add(set, static_cast<UChar32>(c));
    uset_closeOver(set, USET_CASE_INSENSITIVE);
    uset_add(set, 0x0130);
    std::vector<char32_t> out;
    const int32_t ranges = uset_getItemCount(set);
    for (int32_t k = 0; k < ranges; ++k) {
        UChar32 from = 0, to = 0;
        UErrorCode status = U_ZERO_ERROR;
        // Items with a string (multi-character closures) have no code point range.
        if (uset_getItem(set, k, &from, &to, nullptr, 0, &status) != 0) continue;
        for (UChar32 p = from; p <= to; ++p)
            if (static_cast<char32_t>(p) != c && static_cast<char32_t>(u_tolower(p)) == c)
                out.push_back(static_cast<char32_t>(p));
    }
    uset_close(set);
    std::sort(out.begin(), out.end());
    if (c == 0x03C2) out.push_back(0x03A3);  // a capital sigma at a word's end becomes final sigma
    if (c == 0x0307) out.push_back(0x0130);  // a piece may begin with the dot of U+0130's "i̇"
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of `form` at `at` in `text`, or 0 when it is not there.
size_t form_length(std::string_view text, size_t at, const Form& form) {
    if (form.units.empty())
        return at + form.raw.size() <= text.size() && std::memcmp(text.data() + at, form.raw.data(), form.raw.size()) == 0
                   ? form.raw.size()
                   : 0;
    size_t p = at;
    for (uint16_t unit : form.units) {
        if (p + form.prefix.size() + 4 > text.size() || text.compare(p, form.prefix.size(), form.prefix) != 0) return 0;
        p += form.prefix.size();
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int h = hex_value(text[p + k]);
            if (h < 0) return 0;
            v = v * 16 + static_cast<unsigned>(h);
        }
        if (v != unit) return 0;
        p += 4;
    }
    return p - at;
}

size_t longest_form(const QueryChar& qc) {
    size_t n = 0;
    for (const Form& f : qc.forms) n = std::max(n, f.units.empty() ? f.raw.size() : f.units.size() * (f.prefix.size() + 4));
    return n;
}

// Reused per thread: the window a file streams through.
struct ScanBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    char* get(size_t want) {
        if (size < want) {
            data.reset(new char[want]);  // not zero-filled: only bytes read into it are looked at
            size = want;
        }
        return data.get();
    }
};

constexpr size_t kReadBytes = 256 * 1024;
// The most pieces of a query a scan looks for (the longest ones).
constexpr size_t kMostPieces = 16;
// A scan notes the patterns it has seen in one 64-bit word: the pieces, the two
// edit marks and at most one join prefix per piece.
static_assert(2 * kMostPieces + 2 <= 64, "a scan's patterns seen no longer fit one word");

}  // namespace

namespace {

constexpr size_t kFingerprint = 4;

// The halves of the bytes that can stand at each of the first kFingerprint
// bytes of a match: a byte passes where both its halves are in.
struct Beginning {
    std::array<uint16_t, kFingerprint> low{}, high{};

    void add(size_t at, unsigned char b) {
        low[at] |= static_cast<uint16_t>(1u << (b & 15));
        high[at] |= static_cast<uint16_t>(1u << (b >> 4));
    }
    void add_all(size_t at) { low[at] = high[at] = 0xFFFF; }
    void add(const Beginning& other) {
        for (size_t k = 0; k < kFingerprint; ++k) {
            low[k] |= other.low[k];
            high[k] |= other.high[k];
        }
    }
};

// How often a byte stands in a session file, roughly (text, code and JSON).
double byte_weight(unsigned b) {
    // a..z in English text.
    static constexpr double kLetters[26] = {8.2, 1.5, 2.8, 4.3, 12.7, 2.2, 2.0, 6.1, 7.0, 0.2, 0.8, 4.0, 2.4,
                                            6.7, 7.5, 1.9, 0.1, 6.0, 6.3, 9.1, 2.8, 1.0, 2.4, 0.2, 2.0, 0.1};
    if (b >= 'a' && b <= 'z') return kLetters[b - 'a'];
    if (b >= 'A' && b <= 'Z') return 0.15 * kLetters[b - 'A'] + 0.1;
    if (b >= '0' && b <= '9') return 0.8;
    switch (b) {
        case ' ': return 15.0;
        case '"': case '\\': case '.': case ',': case ':': case '_': case '/': return 1.5;
        case '-': case '{': case '}': case '(': case ')': case '=': case '\n': return 0.6;
        default: break;
    }
    if (b < 0x20) return 0.01;
    return b < 0x80 ? 0.2 : 0.05;
}

// The share of positions a group's tables let through, as if bytes came alone.
double pass_rate(const Beginning& b) {
    static const std::array<double, 256> weights = [] {
        std::array<double, 256> w{};
        double total = 0;
        for (unsigned c = 0; c < 256; ++c) total += w[c] = byte_weight(c);
        for (double& x : w) x /= total;
        return w;
    }();
    // Called for every pair of groups while they are joined: only the bytes
    // set are visited, in the same order as a walk of all 256 would add them.
    double rate = 1;
    for (size_t k = 0; k < kFingerprint; ++k) {
        double share = 0;
        for (unsigned highs = b.high[k]; highs != 0; highs &= highs - 1) {
            const unsigned h = static_cast<unsigned>(std::countr_zero(highs));
            for (unsigned lows = b.low[k]; lows != 0; lows &= lows - 1)
                share += weights[h << 4 | static_cast<unsigned>(std::countr_zero(lows))];
        }
        rate *= share;
    }
    return rate;
}

}  // namespace

// One pattern: its characters' forms, and the bytes a form can begin with.
struct RawQuery::Pattern {
    std::vector<QueryChar> chars;
    std::array<bool, 256> first{};
    std::vector<unsigned char> first_bytes;
    // The bytes that can follow a first byte of a match (all of them when the
    // second character may be left out).
    std::array<bool, 256> second{};
    std::vector<unsigned char> second_bytes;
    // The bytes that can stand third in a match; all of them when a match can
    // be shorter or leave a character out before its third byte.
    std::array<bool, 256> third{};

    explicit Pattern(std::string_view text) {
        char32_t previous = 0;
        for (size_t i = 0; i < text.size();) {
            UChar32 c;
            int32_t j = 0;
            std::string_view w = text.substr(i, 4);
            U8_NEXT(reinterpret_cast<const uint8_t*>(w.data()), j, static_cast<int32_t>(w.size()), c);
            i += static_cast<size_t>(j);
            if (c < 0) c = 0xFFFD;  // an ill-formed query byte matches only what decodes to U+FFFD
            QueryChar qc;
            add_forms(static_cast<char32_t>(c), qc.forms);
            for (char32_t p : lower_preimages(static_cast<char32_t>(c))) add_forms(p, qc.forms);
            qc.optional = c == 0x0307 && previous == 'i';
            qc.split_forms();
            chars.push_back(std::move(qc));
            previous = static_cast<char32_t>(c);
        }
        // A leading optional character cannot be: only a dot after an "i" is one.
        auto add = [](std::array<bool, 256>& set, std::vector<unsigned char>& bytes, unsigned char b) {
            if (!set[b]) bytes.push_back(b);
            set[b] = true;
        };
        for (const Form& f : chars.front().forms) add(first, first_bytes, static_cast<unsigned char>(f.units.empty() ? f.raw[0] : f.prefix[0]));
        if (!bytes_at(0, 2, third)) third.fill(true);
        if (chars.size() < 2 || chars[1].optional) {
            second.fill(true);
            return;
        }
        for (const Form& f : chars.front().longer) add(second, second_bytes, static_cast<unsigned char>(f.head[1]));
        if (std::find(chars.front().single.begin(), chars.front().single.end(), true) != chars.front().single.end())
            for (const Form& f : chars[1].forms)
                add(second, second_bytes, static_cast<unsigned char>(f.units.empty() ? f.raw[0] : f.prefix[0]));
    }

    // Adds to `set` every byte that can stand `offset` bytes into a match of the
    // characters from `c` on; false when a match can end or leave a character
    // out before that.
    bool bytes_at(size_t c, size_t offset, std::array<bool, 256>& set) const {
        if (c >= chars.size() || chars[c].optional) return false;
        for (const Form& f : chars[c].forms) {
            const size_t per_unit = f.prefix.size() + 4;
            const size_t size = f.units.empty() ? f.raw.size() : f.units.size() * per_unit;
            if (offset >= size) {
                if (!bytes_at(c + 1, offset - size, set)) return false;
            } else if (f.units.empty()) {
                set[static_cast<unsigned char>(f.raw[offset])] = true;
            } else if (offset % per_unit < f.prefix.size()) {
                set[static_cast<unsigned char>(f.prefix[offset % per_unit])] = true;
            } else {
                // A hex digit, read in either case.
                const unsigned shift = 4 * static_cast<unsigned>(3 - (offset % per_unit - f.prefix.size()));
                const unsigned digit = (f.units[offset / per_unit] >> shift) & 15u;
                set[static_cast<unsigned char>("0123456789abcdef"[digit])] = true;
                set[static_cast<unsigned char>("0123456789ABCDEF"[digit])] = true;
            }
        }
        return true;
    }

    // Adds to `out` the beginnings of matches from character `c` on, `at`
    // bytes into a match, by the kinds of form they are written in (raw
    // ASCII, raw non-ASCII, a short escape, a \u or \\u escape).
    void beginnings(size_t c, size_t at, std::string& kinds, const Beginning& so_far,
                    std::map<std::string, Beginning>& out) const {
        if (at >= kFingerprint) {
            out[kinds].add(so_far);
            return;
        }
        if (c >= chars.size()) {
            Beginning b = so_far;
            for (size_t k = at; k < kFingerprint; ++k) b.add_all(k);
            out[kinds].add(b);
            return;
        }
        if (chars[c].optional) {
            kinds.push_back('o');
            beginnings(c + 1, at, kinds, so_far, out);
            kinds.pop_back();
        }
        for (const Form& f : chars[c].forms) {
            Beginning b = so_far;
            size_t size = f.raw.size();
            char kind = f.raw.empty() ? 'e' : f.raw[0] == '\\' ? 'b' : static_cast<unsigned char>(f.raw[0]) < 0x80 ? 'a' : 'n';
            if (f.units.empty()) {
                for (size_t k = 0; k < size && at + k < kFingerprint; ++k) b.add(at + k, static_cast<unsigned char>(f.raw[k]));
            } else {
                const size_t per_unit = f.prefix.size() + 4;
                size = f.units.size() * per_unit;
                kind = f.prefix == kEscape1 ? '1' : '2';
                for (size_t k = 0; k < size && at + k < kFingerprint; ++k) {
                    const size_t in_unit = k % per_unit;
                    if (in_unit < f.prefix.size()) {
                        b.add(at + k, static_cast<unsigned char>(f.prefix[in_unit]));
                    } else {
                        // A hex digit, read in either case.
                        const unsigned shift = 4 * static_cast<unsigned>(3 - (in_unit - f.prefix.size()));
                        const unsigned digit = (f.units[k / per_unit] >> shift) & 15u;
                        b.add(at + k, static_cast<unsigned char>("0123456789abcdef"[digit]));
                        b.add(at + k, static_cast<unsigned char>("0123456789ABCDEF"[digit]));
                    }
                }
            }
            kinds.push_back(kind);
            beginnings(c + 1, at + size, kinds, b, out);
            kinds.pop_back();
        }
    }

    size_t longest() const {
        size_t n = 0;
        for (const QueryChar& qc : chars) n += longest_form(qc);
        return n;
    }

    // The lengths of the forms of `qc` that stand at `p` in `text`.
    template <class Each>
    static void forms_at(const QueryChar& qc, std::string_view text, size_t p, Each&& each) {
        if (p < text.size() && qc.single[static_cast<unsigned char>(text[p])]) each(size_t{1});
        if (p + 1 >= text.size()) return;
        // Every longer form is two bytes or more: its first two bytes rule most out.
        const char b0 = text[p], b1 = text[p + 1];
        for (const Form& f : qc.longer) {
            if (f.head[0] != b0 || f.head[1] != b1) continue;
            if (const size_t len = form_length(text, p, f)) each(len);
        }
    }

    // Most characters have at most one form at a place (raw UTF-8 is
    // prefix-free; escapes begin with a backslash and differ in what follows
    // it), and a match is followed form by form. A backslash's forms can begin
    // one another (\\ begins \\\\ and \\u005c, the same two deep), and an
    // optional character may be there or not: from such a place on, every
    // place a match can have reached is followed.
    bool at(std::string_view text, size_t pos) const {
        if (pos + 2 < text.size() && !third[static_cast<unsigned char>(text[pos + 2])]) return false;
        size_t p = pos;
        for (size_t c = 0; c < chars.size(); ++c) {
            size_t len = 0, found = 0;
            forms_at(chars[c], text, p, [&](size_t l) {
                len = l;
                ++found;
            });
            if (found > 1 || (found == 1 && chars[c].optional)) return every_way_from(text, c, p);
            if (found == 0 && !chars[c].optional) return false;
            p += len;
        }
        return true;
    }

    // Whether the characters from `c` on match at `p`, by any choice of forms.
    bool every_way_from(std::string_view text, size_t c, size_t p) const {
        std::vector<size_t> reached{p}, next;
        for (; c < chars.size(); ++c) {
            next.clear();
            auto add = [&](size_t q) {
                if (std::find(next.begin(), next.end(), q) == next.end()) next.push_back(q);
            };
            for (size_t q : reached) {
                if (chars[c].optional) add(q);
                forms_at(chars[c], text, q, [&](size_t l) { add(q + l); });
            }
            if (next.empty()) return false;
            reached.swap(next);
        }
        return true;
    }

    bool in(std::string_view text) const {
        const char* base = text.data();
        const size_t n = text.size();
        size_t i = 0;
#if defined(__SSE2__)
        // Sixteen positions at a time: a candidate has a first byte there and a
        // possible second byte after it.
        if (!second_bytes.empty() && first_bytes.size() <= 8 && second_bytes.size() <= 8) {
            std::array<__m128i, 8> a, b;
            for (size_t k = 0; k < 8; ++k) {
                a[k] = _mm_set1_epi8(static_cast<char>(first_bytes[std::min(k, first_bytes.size() - 1)]));
                b[k] = _mm_set1_epi8(static_cast<char>(second_bytes[std::min(k, second_bytes.size() - 1)]));
            }
            for (; i + 17 <= n; i += 16) {
                const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
                const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 1));
                __m128i h0 = _mm_cmpeq_epi8(v0, a[0]), h1 = _mm_cmpeq_epi8(v1, b[0]);
                for (size_t k = 1; k < first_bytes.size(); ++k) h0 = _mm_or_si128(h0, _mm_cmpeq_epi8(v0, a[k]));
                for (size_t k = 1; k < second_bytes.size(); ++k) h1 = _mm_or_si128(h1, _mm_cmpeq_epi8(v1, b[k]));
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(h0, h1)));
                while (mask != 0) {
                    if (at(text, i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
                    mask &= mask - 1;
                }
            }
        }
#endif
        for (; i < n; ++i) {
            if (!first[static_cast<unsigned char>(base[i])]) continue;
            if (i + 1 < n && !second[static_cast<unsigned char>(base[i + 1])]) continue;
            if (at(text, i)) return true;
        }
        return false;
    }
};

namespace {

// The piece up to and including its first character, before its last one,
// after which a reader may take a path out of running text; empty for none.
std::string_view join_prefix(std::string_view piece) {
    size_t last = piece.size();
    while (last > 0 && (static_cast<unsigned char>(piece[--last]) & 0xC0) == 0x80) {
    }
    for (size_t i = 0; i < last; ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (c < 0x80 && (word || c == '.' || c == '@' || c == '/' || c == ':' || c == '=' || c == '-')) continue;
        size_t end = i + 1;
        while (end < piece.size() && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) ++end;
        return piece.substr(0, end);
    }
    return {};
}

}  // namespace

RawQuery::RawQuery(std::string_view q, bool path_joins) : text_(q) {
    std::string current;
    for (size_t i = 0; i < q.size();) {
        const size_t start = i;
        UChar32 c;
        int32_t j = 0;
        std::string_view w = q.substr(i, 4);
        U8_NEXT(reinterpret_cast<const uint8_t*>(w.data()), j, static_cast<int32_t>(w.size()), c);
        i += static_cast<size_t>(j);
        if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) {
            if (!current.empty()) texts_.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.append(q.substr(start, i - start));
    }
    if (!current.empty()) texts_.push_back(std::move(current));
    // Each piece once.
    std::unordered_set<std::string_view> distinct;
    std::vector<std::string> kept;
    for (std::string& t : texts_)
        if (distinct.insert(t).second) kept.push_back(std::move(t));
    texts_ = std::move(kept);
    // The longest piece first: it is the likeliest to be absent.
    std::stable_sort(texts_.begin(), texts_.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A file that can hold the query holds every piece, so a scan that looks
    // for some of them only lets more files through to the full test, never
    // fewer. A pasted paragraph has hundreds of pieces, each of which every
    // byte of every file would be tested against; its longest few already
    // rule out nearly every file that cannot match.
    if (texts_.size() > kMostPieces) texts_.resize(kMostPieces);
    for (const std::string& t : texts_) patterns_.push_back(new Pattern(t));
    patterns_.push_back(new Pattern("]("));
    patterns_.push_back(new Pattern("clipboard-"));
    join_of_.assign(texts_.size(), 0);
    if (path_joins)
        for (size_t i = 0; i < texts_.size(); ++i)
            if (std::string_view prefix = join_prefix(texts_[i]); !prefix.empty()) {
                join_of_[i] = patterns_.size();
                patterns_.push_back(new Pattern(prefix));
            }
    for (const Pattern* p : patterns_) overlap_ = std::max(overlap_, p->longest());
    // Matches are split by pattern and by the kinds of form their first
    // characters are written in: apart, the bytes of a common word's raw
    // letters and those of an escape do not pair up into false candidates.
    // The groups that cost least to join are joined until eight are left.
    struct Group {
        Beginning begins;
        std::vector<std::pair<size_t, Beginning>> parts;  // per pattern: its share of `begins`
        double rate;
    };
    static_assert(kFingerprint == RawQuery::kFingerprint);
    std::vector<Group> groups;
    for (size_t k = 0; k < patterns_.size(); ++k) {
        std::map<std::string, Beginning> by_kinds;
        std::string kinds;
        patterns_[k]->beginnings(0, 0, kinds, Beginning{}, by_kinds);
        for (const auto& [_, b] : by_kinds) groups.push_back({b, {{k, b}}, pass_rate(b)});
    }
    auto join = [](const Group& a, const Group& b) {
        Group g = a;
        g.begins.add(b.begins);
        for (const auto& [pattern, begins] : b.parts) {
            auto same = std::find_if(g.parts.begin(), g.parts.end(), [&](const auto& part) { return part.first == pattern; });
            if (same == g.parts.end())
                g.parts.emplace_back(pattern, begins);
            else
                same->second.add(begins);
        }
        g.rate = pass_rate(g.begins);
        return g;
    };
    // Many pieces: one group per pattern first, then neighbours, to keep the
    // pairwise joining below small.
    constexpr size_t kMostToPair = 48;
    if (groups.size() > kMostToPair) {
        std::vector<Group> per_pattern;
        for (const Group& g : groups) {
            if (!per_pattern.empty() && per_pattern.back().parts[0].first == g.parts[0].first)
                per_pattern.back() = join(per_pattern.back(), g);
            else
                per_pattern.push_back(g);
        }
        groups = std::move(per_pattern);
    }
    while (groups.size() > kMostToPair) {
        std::vector<Group> halved;
        for (size_t i = 0; i < groups.size(); i += 2)
            halved.push_back(i + 1 < groups.size() ? join(groups[i], groups[i + 1]) : groups[i]);
        groups = std::move(halved);
    }
    while (groups.size() > 8) {
        size_t best_a = 0, best_b = 1;
        double best = 0;
        bool any = false;
        for (size_t a = 0; a < groups.size(); ++a)
            for (size_t b = a + 1; b < groups.size(); ++b) {
                Beginning u = groups[a].begins;
                u.add(groups[b].begins);
                const double added = pass_rate(u) - groups[a].rate - groups[b].rate;
                if (!any || added < best) {
                    any = true;
                    best = added;
                    best_a = a;
                    best_b = b;
                }
            }
        groups[best_a] = join(groups[best_a], groups[best_b]);
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best_b));
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto bit = static_cast<unsigned char>(1u << g);
        nibbles_.patterns.emplace_back();
        for (const auto& [pattern, begins] : groups[g].parts) {
            nibbles_.patterns.back().push_back(pattern);
            NibbleSets::Part& part = nibbles_.parts.emplace_back(NibbleSets::Part{g, pattern, {}, {}});
            std::copy(begins.low.begin(), begins.low.end(), part.low);
            std::copy(begins.high.begin(), begins.high.end(), part.high);
        }
        for (size_t k = 0; k < kFingerprint; ++k)
            for (unsigned h = 0; h < 16; ++h) {
                if (groups[g].begins.low[k] >> h & 1) nibbles_.low[k][h] |= bit;
                if (groups[g].begins.high[k] >> h & 1) nibbles_.high[k][h] |= bit;
            }
    }
}

RawQuery::~RawQuery() {
    for (Pattern* p : patterns_) delete p;
}

RawScan::RawScan(const RawQuery& query) : query_(query) {}


bool RawScan::all_pieces_seen() const {
    const uint64_t pieces = below(query_.texts_.size());
    return (seen_ & pieces) == pieces;
}

bool RawScan::saw_any() const { return seen_ != 0; }

bool RawScan::saw_edit_mark() const {
    return (seen_ & ~below(query_.texts_.size())) != 0;
}

void RawScan::forget_edit_marks() {
    seen_ &= below(query_.texts_.size());
    // The one-pass tables are kept per count of patterns seen: a count reached
    // again with other patterns must not find them current.
    tables_seen_ = std::numeric_limits<size_t>::max();
}

bool RawScan::missing_piece_can_span_path() const {
    for (size_t i = 0; i < query_.texts_.size(); ++i)
        if (!seen(i) && query_.join_of_[i] != 0 && seen(query_.join_of_[i])) return true;
    return false;
}

#if defined(TALLOW_SCAN_AVX2)
namespace {

__attribute__((target("avx2"), always_inline)) inline __m256i table(const unsigned char* half) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half)));
}

// Per byte of the 32 at `at`: the groups whose set holds it.
__attribute__((target("avx2"), always_inline)) inline __m256i lookup(const char* at, __m256i low, __m256i high) {
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, low_half)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_half)));
}

}  // namespace

// Each byte is looked up by its two halves in the groups' sets of bytes that
// can stand first, second, third and fourth in a match; a position where a
// group has all four is a candidate for that group's patterns and is checked
// in full. The sets are a superset of the bytes they came from, and a byte
// past the end rules nothing out, so no match is missed.
__attribute__((target("avx2"))) bool RawScan::scan_together(std::string_view window, const LineTest* counts) {
    const RawQuery::NibbleSets& sets = query_.nibbles_;
    if (sets.patterns.empty() || !has_avx2()) return false;
    // The tables of the patterns not seen yet, and their groups; none once
    // every piece is seen, as nothing else the scan notes is asked for then.
    unsigned active = 0;
    auto tables = [&]() -> const RawQuery::Tables& {
        active = 0;
        if (all_pieces_seen()) return tables_;
        const auto seen_count = static_cast<size_t>(__builtin_popcountll(seen_));
        if (seen_count != tables_seen_) {
            tables_ = {};
            for (const RawQuery::NibbleSets::Part& part : sets.parts) {
                if (seen(part.pattern)) continue;
                const auto bit = static_cast<unsigned char>(1u << part.group);
                for (size_t k = 0; k < kFingerprint; ++k) {
                    for (unsigned m = part.low[k]; m != 0; m &= m - 1) tables_.low[k][__builtin_ctz(m)] |= bit;
                    for (unsigned m = part.high[k]; m != 0; m &= m - 1) tables_.high[k][__builtin_ctz(m)] |= bit;
                }
            }
            tables_seen_ = seen_count;
        }
        const RawQuery::Tables& t = seen_count == 0 ? static_cast<const RawQuery::Tables&>(sets) : tables_;
        for (unsigned char groups : t.low[0]) active |= groups;
        return t;
    };
    const RawQuery::Tables* t = &tables();
    bool remade = false;
    const char* base = window.data();
    const size_t n = window.size();
    // With `counts`: the line the last match lay in, and whether it counts.
    size_t line_begin = 1, line_end = 0;
    bool line_counts = false;
    auto in_counted_line = [&](size_t pos) {
        if (counts == nullptr) return true;
        if (pos < line_begin || pos >= line_end) {
            const void* before = pos == 0 ? nullptr : ::memrchr(base, '\n', pos);
            line_begin = before == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(before) - base) + 1;
            const void* after = ::memchr(base + pos, '\n', n - pos);
            line_end = after == nullptr ? n : static_cast<size_t>(static_cast<const char*>(after) - base) + 1;
            line_counts = (*counts)(window.substr(line_begin, line_end - line_begin));
        }
        return line_counts;
    };
    // Whether `pos` lies in a line found not to count.
    auto in_passed_line = [&](size_t pos) {
        return counts != nullptr && !line_counts && pos >= line_begin && pos < line_end;
    };
    auto check = [&](size_t pos, unsigned groups) {
        // After a hit, the groups left are those of the patterns not seen yet.
        for (unsigned b = groups & active; b != 0; b &= b - 1) {
            const unsigned g = static_cast<unsigned>(__builtin_ctz(b));
            if ((active >> g & 1) == 0) continue;
            for (size_t k : sets.patterns[g])
                if (!seen(k) && query_.patterns_[k]->at(window, pos) && in_counted_line(pos)) {
                    note_seen(k);
                    t = &tables();
                    remade = true;
                }
        }
    };
    __m256i low0 = table(t->low[0]), high0 = table(t->high[0]), low1 = table(t->low[1]), high1 = table(t->high[1]);
    __m256i low2 = table(t->low[2]), high2 = table(t->high[2]), low3 = table(t->low[3]), high3 = table(t->high[3]);
    size_t i = 0;
    alignas(32) unsigned char bits[32];
    for (; active != 0 && i + 32 + kFingerprint - 1 <= n; i += 32) {
        const __m256i m01 = _mm256_and_si256(lookup(base + i, low0, high0), lookup(base + i + 1, low1, high1));
        const __m256i m23 = _mm256_and_si256(lookup(base + i + 2, low2, high2), lookup(base + i + 3, low3, high3));
        const __m256i m = _mm256_and_si256(m01, m23);
        if (_mm256_testz_si256(m, m)) continue;
        auto mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bits), m);
        remade = false;
        for (; mask != 0; mask &= mask - 1) {
            const auto pos = static_cast<size_t>(__builtin_ctz(mask));
            if (!in_passed_line(i + pos)) check(i + pos, bits[pos]);
        }
        if (remade) {
            low0 = table(t->low[0]), high0 = table(t->high[0]), low1 = table(t->low[1]), high1 = table(t->high[1]);
            low2 = table(t->low[2]), high2 = table(t->high[2]), low3 = table(t->low[3]), high3 = table(t->high[3]);
        }
        // Nothing in a line that does not count can count: its rest is skipped.
        if (in_passed_line(i + 32) && line_end > i + 32) i = line_end - 32;
    }
    // The last few positions, byte by byte with the same sets.
    for (; active != 0 && i < n; ++i) {
        if (in_passed_line(i)) continue;
        unsigned groups = active;
        for (size_t k = 0; k < kFingerprint && i + k < n; ++k) {
            const auto b = static_cast<unsigned char>(base[i + k]);
            groups &= t->low[k][b & 15] & t->high[k][b >> 4];
        }
        if (groups != 0) check(i, groups);
    }
    return true;
}
#else
bool RawScan::scan_together(std::string_view, const LineTest*) { return false; }
#endif

void RawScan::scan(std::string_view window) {
    if (all_pieces_seen() || scan_together(window)) return;
    for (size_t i = 0; i < query_.patterns_.size() && !all_pieces_seen(); ++i)
        if (!seen(i) && query_.patterns_[i]->in(window)) note_seen(i);
}

void RawScan::add_bytes(std::string_view bytes) { scan(bytes); }

void RawScan::add_lines(std::string_view lines, const LineTest& counts) {
    if (all_pieces_seen() || scan_together(lines, &counts)) return;
    // Without the one-pass scan: each line on its own, taken in when it counts.
    for (size_t from = 0; from < lines.size() && !all_pieces_seen();) {
        size_t end = lines.find('\n', from);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        const std::string_view line = lines.substr(from, end - from);
        from = end;
        RawScan probe(query_);
        probe.scan(line);
        if (probe.saw_any() && counts(line)) merge(probe);
    }
}

void RawScan::merge(const RawScan& other) {
    seen_ |= other.seen_;
    incomplete_ = incomplete_ || other.incomplete_;
}

bool RawScan::add_file(const std::string& path, bool compressed) {
    auto file = open_regular_file(path);
    if (!file) return false;
    const int fd = file->fd.get();
    thread_local ScanBuffer buffer;
    // Each window holds the next kReadBytes of the file after the end of the
    // window before it, so that a form cut between two is seen whole.
    const size_t keep = query_.overlap_;
    char* buf = buffer.get(keep + kReadBytes);
    size_t held = 0;    // bytes carried over from the previous window
    size_t filled = 0;  // bytes in the window
    auto next_window = [&] {
        scan(std::string_view(buf, filled));
        held = std::min(keep, filled);
        std::memmove(buf, buf + filled - held, held);
        filled = held;
    };
    auto read_some = [&](char* into, size_t want) -> ssize_t {
        for (;;) {
            const ssize_t n = ::read(fd, into, want);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    if (!compressed) {
        for (;;) {
            if (all_pieces_seen()) return true;
            const ssize_t n = read_some(buf + held, kReadBytes);
            if (n < 0) incomplete_ = true;
            if (n <= 0) return true;
            filled = held + static_cast<size_t>(n);
            next_window();
        }
    }

    struct DCtxFree {
        void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
    };
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    thread_local std::unique_ptr<char[]> input(new char[ZSTD_DStreamInSize()]);
    if (!dctx) {
        incomplete_ = true;
        return true;
    }
    ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    ZSTD_inBuffer in{input.get(), 0, 0};
    bool eof = false, frame_open = false;
    // What was decoded before a stop is looked at too.
    auto finish = [&] {
        if (filled > held) next_window();
        return true;
    };
    for (;;) {
        if (all_pieces_seen()) return true;
        if (in.pos == in.size && !eof) {
            const ssize_t n = read_some(input.get(), ZSTD_DStreamInSize());
            if (n < 0) {
                incomplete_ = true;
                return finish();
            }
            in = ZSTD_inBuffer{input.get(), static_cast<size_t>(n), 0};
            eof = n == 0;
        }
        if (in.pos == in.size && eof && !frame_open) return finish();
        ZSTD_outBuffer out{buf + filled, held + kReadBytes - filled, 0};
        const size_t rc = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(rc)) {
            incomplete_ = true;
            return finish();
        }
        frame_open = rc != 0;
        filled += out.pos;
        if (filled == held + kReadBytes) next_window();
        // Input used up, nothing more to flush: the last frame was cut short.
        if (in.pos == in.size && eof && out.pos == 0) {
            incomplete_ = true;
            return finish();
        }
    }
}

}  // namespace tallow
