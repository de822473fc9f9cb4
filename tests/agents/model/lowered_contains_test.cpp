#include <gtest/gtest.h>

#include <string>

#include <unicode/utf8.h>

#include "agents/model/search_text.hpp"
#include "util/text.hpp"

namespace {

std::string utf8_of(UChar32 c) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    return std::string(buf, static_cast<size_t>(n));
}

// The first match in the text lowered whole, in characters of the lower case.
std::optional<size_t> find_by_full_lower(std::string_view text, std::string_view q) {
    const std::string lower = tallow::unicode_lower(text);
    const size_t at = lower.find(q);
    if (at == std::string::npos) return std::nullopt;
    return tallow::scalar_count(std::string_view(lower).substr(0, at));
}

}  // namespace

// An ASCII query is matched in a text beyond ASCII without lowering it whole:
// that holds only while no character lowers to ASCII but the two it knows,
// and each lowers to one character but the dotted I. Every character, between
// letters, agrees with the full lower case, in where the match stands too.
TEST(LoweredContains, EveryCharacterAgreesWithTheFullLowerCase) {
    const std::string_view queries[] = {"ak", "ai", "b"};
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        const std::string text = "A" + utf8_of(c) + "B";
        for (std::string_view q : queries)
            if (tallow::lowered_find(text, q) != find_by_full_lower(text, q) ||
                tallow::lowered_contains(text, q) != find_by_full_lower(text, q).has_value()) {
                ADD_FAILURE() << "U+" << std::hex << c << " query " << q;
                return;
            }
    }
}

TEST(LoweredContains, TextsAndQueries) {
    struct Case {
        std::string_view text, q;
        bool want;
    } cases[] = {
        {"An ERROR here", "error", true},
        {"An ERR\u00d6R here", "error", false},
        {"\u00c9RROR \u2014 Error", "error", true},
        {"\u0130STANBUL", "istanbul", false},  // the dotted I lowers to "i" and a combining dot
        {"\u0130STANBUL", "i\u0307stanbul", true},
        {"\u212A\u00e9Y", "k\u00e9y", true},
        {"\u212AEY", "key", true},
        {"ERR\xff" "OR", "error", false},  // an ill-formed byte parts the letters
        {"\xe4\xb8" "\xff\u00c9 error", "error", true},  // ill-formed parts, each one character
        {"\u0130\u0130 \u03a3\u03a3 ERROR", "error", true},
        {"\u039f\u03a3 error", "\u03bf\u03c2", true},  // a final sigma, by the Unicode library
        {"\u00e9", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tallow::lowered_contains(c.text, c.q), c.want) << c.text << " / " << c.q;
        EXPECT_EQ(tallow::lowered_find(c.text, c.q), find_by_full_lower(c.text, c.q)) << c.text << " / " << c.q;
    }
}

// Every ASCII byte, at every place of an eight-byte word, beside a character
// beyond ASCII or not: each lowered the way the Unicode library lowers it.
TEST(LoweredContains, EveryAsciiByteAtEveryPlace) {
    std::string every_ascii;
    for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    for (const std::string before : {"", "x", "\u00e9", "abcdefg"})
        for (int c = 1; c < 0x80; ++c) {
            const std::string text = before + every_ascii + every_ascii.substr(0, 7);
            const std::string q = tallow::unicode_lower(std::string(1, static_cast<char>(c)));
            EXPECT_EQ(tallow::lowered_find(text, q), find_by_full_lower(text, q)) << c << " after " << before;
        }
}

// Packed texts come back exactly as they went in (an absent uuid apart from an
// empty one, bytes of any kind), and are looked at for a query without being
// unpacked; bytes that are not a packed list give nothing.
TEST(PackedSearchTexts, RoundTripAndDamage) {
    const std::vector<tallow::SearchTextEntry> entries = {
        {0, std::nullopt, "first"},
        {3, tallow::InlineText(std::string_view("")), std::string("nul\0and \xff", 9)},
        {7, tallow::InlineText(std::string_view("u-7")), "The ERROR here"},
    };
    const std::string packed = tallow::pack_search_texts(entries);
    auto back = tallow::unpack_search_texts(packed);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].index, entries[i].index);
        EXPECT_EQ((*back)[i].uuid, entries[i].uuid);
        EXPECT_EQ((*back)[i].text, entries[i].text);
    }
    EXPECT_EQ(tallow::packed_texts_hold(packed, "error"), std::optional<bool>(true));
    EXPECT_EQ(tallow::packed_texts_hold(packed, "missing"), std::optional<bool>(false));
    EXPECT_EQ(tallow::unpack_search_texts(tallow::pack_search_texts({}))->size(), 0u);
    for (const std::string& bad : {std::string(), packed.substr(0, packed.size() - 1), packed + "x",
                                   std::string("\x05\0\0\0", 4)}) {
        EXPECT_FALSE(tallow::unpack_search_texts(bad));
        EXPECT_FALSE(tallow::packed_texts_hold(bad, "missing"));
    }
}
