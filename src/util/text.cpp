#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <simdjson.h>

namespace tallow {

namespace {

// Decodes the character at byte `i` and moves `i` past it; negative for an
// ill-formed sequence (then `i` moves past its maximal ill-formed part).
int32_t next_scalar(std::string_view bytes, size_t& i) {
    std::string_view w = bytes.substr(i, 4);
    const auto* s = reinterpret_cast<const uint8_t*>(w.data());
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(s, j, static_cast<int32_t>(w.size()), c);
    i += static_cast<size_t>(j);
    return c;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    // Of ASCII only tab, line feed, vertical tab, form feed, carriage return
    // and space are white space; asked of every line a rollout read walks,
    // the table lookup is left for the rest.
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool has_white_space(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        int32_t c = next_scalar(text, i);
        if (c >= 0 && is_unicode_white_space(static_cast<char32_t>(c))) return true;
    }
    return false;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        int32_t c = next_scalar(text, next);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // The character that ends at `end`, looked for in its last four bytes.
        size_t from = end - std::min<size_t>(4, end - begin);
        const auto* s = reinterpret_cast<const uint8_t*>(text.data() + from);
        int32_t j = static_cast<int32_t>(end - from);
        UChar32 c;
        U8_PREV(s, 0, j, c);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        end = from + static_cast<size_t>(j);
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string utf8_lossy(std::string_view bytes) {
    // Paths and names are almost always well-formed: checked many bytes at a
    // time they are copied whole, rather than a character at a time.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t start = i;
        if (next_scalar(bytes, i) < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    // Short ASCII text (ids, names) is valid as it is: handing it to the
    // vector code below costs more than looking at its few bytes.
    if (bytes.size() <= 64) {
        uint64_t any = 0;
        std::size_t i = 0;
        for (uint64_t word; i + 8 <= bytes.size(); i += 8) {
            std::memcpy(&word, bytes.data() + i, 8);
            any |= word;
        }
        for (; i < bytes.size(); ++i) any |= static_cast<unsigned char>(bytes[i]);
        if ((any & 0x8080808080808080u) == 0) return true;
    }
    // The same rules as decoding one character at a time (no overlong forms, no
    // surrogates, nothing past U+10FFFF), checked many bytes at a time.
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::size_t utf8_unfinished_tail(std::string_view text) {
    const std::size_t from = text.size() - std::min<std::size_t>(3, text.size());
    for (std::size_t i = text.size(); i > from; --i) {
        const auto c = static_cast<unsigned char>(text[i - 1]);
        if ((c & 0xC0) == 0x80) continue;  // within a character
        // A lead byte says how long its character is; a byte after one that
        // has all it needs is a stray that stands alone.
        const std::size_t length = c > 0xF4 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        return i - 1 + length > text.size() ? text.size() - (i - 1) : 0;
    }
    return 0;
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

size_t scalar_count(std::string_view bytes) {
    // Well-formed text (nearly all of it) has one character per byte that
    // does not continue one; the decoder is for the ill-formed parts.
    if (is_valid_utf8(bytes))
        return static_cast<size_t>(std::count_if(bytes.begin(), bytes.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    size_t count = 0;
    for (size_t i = 0; i < bytes.size(); ++count) next_scalar(bytes, i);
    return count;
}

std::string_view first_chars(std::string_view text, size_t n) {
    size_t end = 0;
    for (size_t k = 0; k < n && end < text.size(); ++k) next_scalar(text, end);
    return text.substr(0, end);
}

std::string unicode_lower(std::string_view text) {
    // ASCII text (ids, sources, model names) lowers to itself with A-Z mapped.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tallow
