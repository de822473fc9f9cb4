/*
 * Turns values into compact or indented JSON text. The append functions each format one scalar
 * onto the end of a string, and the writer calls them on its own buffer. Keys and values first
 * pass through before_value(), which uses the stack of open containers to decide on commas and
 * line breaks; key() sets a flag so that the value after it adds neither. Finished values and
 * closed containers end in after_value(), which hands a full buffer to the sink, so a last flush()
 * is needed for the rest.
 */
#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallow {

namespace {

// 0: copy unchanged; 'u': \u00XX; other: the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Whether any of the 8 bytes needs an escape: one below 0x20, a '"' or a '\'.
// Exact for the word as a whole (the usual zero-byte tests).
inline bool word_needs_escape(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t quote = x ^ (ones * '"');
    const uint64_t slash = x ^ (ones * '\\');
    // Subtracting 0x20 sets the top bit of a byte below it, and ~x drops bytes that had that bit
    // already: 0x0A gives 0xEA and counts, 0xC3 gives 0xA3 and does not. A borrow can mark a byte
    // wrongly only above one that truly matched, so the answer for the word holds.
    const uint64_t below = (x - ones * 0x20) & ~x;
    const uint64_t noQuote = (quote - ones) & ~quote;
    const uint64_t noSlash = (slash - ones) & ~slash;
    return ((below | noQuote | noSlash) & highs) != 0;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // Bytes from run up to p need no escape and are not copied yet; they go out together before
    // the next escape or at the end.
    const char* run = p;
    while (p < end) {
        // Long plain stretches (most of a transcript's text) are passed over
        // sixteen bytes or a word at a time and copied in one piece.
#if defined(__SSE2__)
        const __m128i controls = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // A byte below 0x20 is one whose unsigned maximum with 0x1F is 0x1F.
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
            if (const int mask = _mm_movemask_epi8(hit)) {
                // The lowest set bit is the first byte in memory that needs an escape: a mask of
                // 0b1000 moves p on by 3.
                p += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p += 16;
        }
#endif
        while (end - p >= 8) {
            uint64_t x;
            std::memcpy(&x, p, 8);
            if (word_needs_escape(x)) break;
            p += 8;
        }
        if (p >= end) break;
        const char e = kEscape[static_cast<unsigned char>(*p)];
        if (e == 0) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(*p);
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

void append_json_uint(std::string& out, uint64_t v) {
    // Both integer forms need at most 20 characters, such as 18446744073709551615 or
    // -9223372036854775808, so the conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v) {
    // This comes before the sign, so that negative infinity gives null and not -null.
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // signbit also sees the sign of negative zero, which comes out as -0.0.
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits, then laid out as ryu's pretty printer does.
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t epos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view es = text.substr(epos + 1);
    // from_chars accepts a minus sign but no plus, and the scientific form writes one, as in
    // 1.5e+03.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;
    // 1500 has digits 15 and kk 4, so k is 2 and two zeros follow: 1500.0.
    if (k >= 0 && kk <= 16) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00123 has digits 123 and kk -2, so two zeros go between the point and the digits.
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        // From 1e16 up and below 1e-5 the exponent form is used: 1.5e-7 has kk -6 and writes kk -
        // 1.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_json_int(out, kk - 1);
    }
}

JsonWriter::JsonWriter(int indent) : indent_(indent) {}

JsonWriter::JsonWriter(Sink sink, std::size_t flush_at, int indent)
    : sink_(std::move(sink)), flush_at_(flush_at), indent_(indent) {
    // The cap keeps a huge threshold such as SIZE_MAX from being reserved, and the sum from
    // overflowing.
    buf_.reserve(std::min(flush_at_, std::size_t{1} << 20) + 256);
}

void JsonWriter::newline_indent(std::size_t depth) {
    buf_.push_back('\n');
    buf_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    if (stack_.back()) buf_.push_back(',');
    stack_.back() = 1;
    if (indent_ > 0) newline_indent(stack_.size());
}

// Runs only after whole values and closed containers, so the buffer can grow past flush_at_ before
// it is handed on.
void JsonWriter::after_value() {
    if (sink_ && buf_.size() >= flush_at_) flush();
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    buf_.push_back('{');
    stack_.push_back(0);
    return *this;
}

// The mark is read before the pop and the line break made after it, so the brace lines up with the
// outer level; an empty object closes on the same line.
JsonWriter& JsonWriter::end_object() {
    const bool had = !stack_.empty() && stack_.back();
    if (!stack_.empty()) stack_.pop_back();
    if (indent_ > 0 && had) newline_indent(stack_.size());
    buf_.push_back('}');
    after_value();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    buf_.push_back('[');
    stack_.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    const bool had = !stack_.empty() && stack_.back();
    if (!stack_.empty()) stack_.pop_back();
    if (indent_ > 0 && had) newline_indent(stack_.size());
    buf_.push_back(']');
    after_value();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    before_value();
    // Keys are short and almost always plain: those are copied as they are.
    if (std::none_of(k.begin(), k.end(), [](char c) { return kEscape[static_cast<unsigned char>(c)] != 0; })) {
        buf_ += '"';
        buf_.append(k);
        buf_ += '"';
    } else {
        append_json_string(buf_, k);
    }
    buf_ += ':';
    if (indent_ > 0) buf_.push_back(' ');
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(buf_, s);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::uint(uint64_t v) {
    before_value();
    append_json_uint(buf_, v);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::int64(int64_t v) {
    before_value();
    append_json_int(buf_, v);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::dbl(double v) {
    before_value();
    append_json_double(buf_, v);
    after_value();
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    before_value();
    buf_.append(v ? "true" : "false");
    after_value();
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    buf_.append("null");
    after_value();
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    before_value();
    buf_.append(json);
    after_value();
    return *this;
}

// Skips before_value(), so no comma or line break is added and the container state stays as it
// was.
JsonWriter& JsonWriter::raw_bytes(std::string_view bytes) {
    buf_.append(bytes);
    after_value();
    return *this;
}

void JsonWriter::flush() {
    if (!sink_ || buf_.empty()) return;
    // The sink gets a view of the buffer that is cleared next, so it must use or copy the bytes
    // before it returns.
    sink_(buf_);
    buf_.clear();
}

std::string JsonWriter::take() {
    std::string out = std::move(buf_);
    buf_.clear();
    stack_.clear();
    after_key_ = false;
    return out;
}

void JsonWriter::clear() {
    buf_.clear();
    stack_.clear();
    after_key_ = false;
}

}  // namespace tallow
