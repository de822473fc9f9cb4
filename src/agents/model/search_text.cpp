#include "agents/model/search_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Packed: the number of entries, then each entry's index, whether it has a
// uuid, the uuid's and the text's lengths and bytes (numbers little-endian,
// as the machines this builds for hold them).
template <class T>
void pack_number(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool unpack_number(std::string_view& in, T& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
}

bool unpack_text(std::string_view& in, std::string_view& text) {
    uint32_t n = 0;
    if (!unpack_number(in, n) || in.size() < n) return false;
    text = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

// Calls f(index, uuid or none, text) for each packed entry; false when the
// bytes are not a packed list (f may have been called for a part of them).
template <class F>
bool for_each_packed(std::string_view in, F&& f) {
    uint32_t count = 0;
    if (!unpack_number(in, count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t index = 0;
        uint8_t has_uuid = 0;
        std::string_view uuid, text;
        if (!unpack_number(in, index) || !unpack_number(in, has_uuid) || has_uuid > 1 || !unpack_text(in, uuid) ||
            !unpack_text(in, text) || (!has_uuid && !uuid.empty()))
            return false;
        if (!f(index, has_uuid ? std::optional<std::string_view>(uuid) : std::nullopt, text)) return true;
    }
    return in.empty();
}

}  // namespace

std::string pack_search_texts(const std::vector<SearchTextEntry>& entries) {
    std::string out;
    size_t size = 4;
    for (const SearchTextEntry& e : entries) size += 8 + 1 + 4 + (e.uuid ? e.uuid->size() : 0) + 4 + e.text.size();
    out.reserve(size);
    pack_number(out, static_cast<uint32_t>(entries.size()));
    for (const SearchTextEntry& e : entries) {
        pack_number(out, e.index);
        pack_number(out, static_cast<uint8_t>(e.uuid ? 1 : 0));
        const std::string_view uuid = e.uuid ? *e.uuid : std::string_view();
        pack_number(out, static_cast<uint32_t>(uuid.size()));
        out.append(uuid);
        pack_number(out, static_cast<uint32_t>(e.text.size()));
        out.append(e.text);
    }
    return out;
}

std::optional<std::vector<SearchTextEntry>> unpack_search_texts(std::string_view packed) {
    std::vector<SearchTextEntry> entries;
    const bool ok = for_each_packed(packed, [&](uint64_t index, std::optional<std::string_view> uuid,
                                                std::string_view text) {
        entries.push_back({index, InlineText(uuid), std::string(text)});
        return true;
    });
    if (!ok) return std::nullopt;
    return entries;
}

std::optional<bool> packed_texts_hold(std::string_view packed, std::string_view q) {
    bool holds = false;
    const bool ok = for_each_packed(packed, [&](uint64_t, std::optional<std::string_view>, std::string_view text) {
        holds = lowered_contains(text, q);
        return !holds;
    });
    if (!ok) return std::nullopt;
    return holds;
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
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    // No character takes more units than bytes.
    std::string out(text.size(), '\0');
    char* o = out.data();
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & kHigh) == 0) {
                // Eight ASCII bytes at once: the high bit of each byte from
                // 'A' up, less those past 'Z', marks the capitals.
                const uint64_t upper = (w + (0x80 - 'A') * kOnes) & ~(w + (0x7F - 'Z') * kOnes) & kHigh;
                w |= upper >> 2;
                std::memcpy(o, &w, 8);
                o += 8;
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            *o++ = lower_ascii_letter(static_cast<char>(s[i++]));
            continue;
        }
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(s, at, static_cast<int32_t>(n), c);
        i = static_cast<size_t>(at);
        if (c == 0x130) {
            *o++ = 'i';
            *o++ = kOther;
        } else {
            *o++ = c == 0x212A ? 'k' : kOther;
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

}  // namespace

std::optional<size_t> lowered_find(std::string_view text, std::string_view q) {
    if (q.empty()) return 0;
    if (is_ascii(q)) {
        const size_t at = lowered_for_ascii_query(text).find(q);
        if (at == std::string::npos) return std::nullopt;
        return at;
    }
    // Bytes beyond ASCII never stand in an ASCII text's lower case.
    if (is_ascii(text)) return std::nullopt;
    const std::string lower = unicode_lower(text);
    const size_t at = lower.find(q);
    if (at == std::string::npos) return std::nullopt;
    return scalar_count(std::string_view(lower).substr(0, at));
}

bool lowered_contains(std::string_view text, std::string_view q) { return lowered_find(text, q).has_value(); }

}  // namespace tallow
