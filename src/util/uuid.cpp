/*
 * Turns 16 raw bytes into UUID text and text back into bytes. Generated and parsed values both
 * pass through UuidBytes and leave by uuid_text, so a UUID has one spelling whichever way it came
 * in. parse_uuid picks the form by length alone, takes off any wrapper and leaves the digits and
 * hyphens to read_digits.
 */
#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <iterator>

namespace tallow {

std::optional<std::string> random_uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    // Byte 6 gets 4, the version, as its high half, and byte 8 gets 10, the variant, as its top
    // two bits: 0xFF there becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    UuidBytes id;
    std::copy(std::begin(b), std::end(b), id.begin());
    return uuid_text(id);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphens`.
std::optional<UuidBytes> read_digits(std::string_view s, bool hyphens) {
    if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
    UuidBytes id{};
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(s[i]);
        if (v < 0) return std::nullopt;
        // n counts digits, not characters, so a skipped hyphen does not shift the pairs: an even n
        // fills the high half of byte n / 2, an odd n the low half. "4f" gives 0x40, then 0x4F.
        id[n / 2] = static_cast<uint8_t>(id[n / 2] | (n % 2 == 0 ? v << 4 : v));
        ++n;
    }
    return id;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32:
            return read_digits(text, false);
        case 36:
            return read_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return read_digits(text.substr(1, 36), true);
        case 45:
            // 45 is the prefix's 9 characters and the 36 of the hyphenated form.
            if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            return read_digits(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::string uuid_text(const UuidBytes& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[id[i] >> 4];
        out += kHex[id[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    const auto id = parse_uuid(text);
    if (!id) return std::nullopt;
    return uuid_text(*id);
}

}  // namespace tallow
