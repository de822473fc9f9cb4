#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "util/history_path.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace {

// Inside as a comparison of the paths' components, one by one.
bool inside_by_components(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

TEST(IsPathInside, AgreesWithComponentComparison) {
    const char* texts[] = {"",       "/",        "//",      "/a",      "/a/",     "/a//",   "/a/b",    "/a/b/",
                           "/a/bc",  "/a/b/c",   "/a/b/c/", "/a//b",   "/a/./b",  "/a/b/.", "/a/b/..", "a",
                           "a/",     "a/b",      "ab",      "./a",     "/ab/c",   "//a/b",  "/a/b//c", "/a/b/c//"};
    for (const char* root : texts)
        for (const char* path : texts)
            EXPECT_EQ(tallow::is_path_inside(root, path), inside_by_components(root, path))
                << "root \"" << root << "\", path \"" << path << "\"";
}

TEST(UnicodeLower, AsciiAndOtherText) {
    std::string every_ascii, lowered;
    for (int c = 1; c < 0x80; ++c) {
        every_ascii += static_cast<char>(c);
        lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    EXPECT_EQ(tallow::unicode_lower(every_ascii), lowered);
    EXPECT_EQ(tallow::unicode_lower("Codex-Auto-REVIEW"), "codex-auto-review");
    EXPECT_EQ(tallow::unicode_lower("\u00C0B\u0130"), "\u00E0bi\u0307");  // full mapping of U+0130
    EXPECT_EQ(tallow::unicode_lower(""), "");
}

// A prefix of whole characters: never a byte of a character cut off, and an
// ill-formed byte counts as one character, as scalar_count counts it.
TEST(FirstChars, WholeCharactersUpToTheCount) {
    struct Case {
        std::string_view text;
        size_t n;
        std::string_view want;
    } cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"", 3, ""},
        {"\u00e9\u4e2d\U0001F600x", 1, "\u00e9"},
        {"\u00e9\u4e2d\U0001F600x", 3, "\u00e9\u4e2d\U0001F600"},
        {"\xff" "ab", 1, "\xff"},
        {"\xe4\xb8" "ab", 2, "\xe4\xb8" "a"},  // a character cut short is one
        {"a\x80\x80" "b", 3, "a\x80\x80"},
    };
    for (const auto& c : cases) {
        const std::string_view got = tallow::first_chars(c.text, c.n);
        EXPECT_EQ(got, c.want) << c.text << " " << c.n;
        EXPECT_EQ(tallow::scalar_count(got), std::min(c.n, tallow::scalar_count(c.text))) << c.text << " " << c.n;
    }
}

// Characters counted as the decoder counts them: every well-formed one once,
// every maximal ill-formed part once.
TEST(ScalarCount, WellFormedAndIllFormed) {
    struct Case {
        std::string_view text;
        size_t want;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\u00e9\u4e2d\U0001F600x", 4},
        {"\xff" "ab", 3},
        {"\xe4\xb8" "ab", 3},
        {"a\x80\x80" "b", 4},
        {"\xc0\xaf", 2},
        {"\xed\xa0\x80", 3},  // a surrogate
        {"\xf0\x9f\x98", 1},  // cut at the end
    };
    for (const auto& c : cases) EXPECT_EQ(tallow::scalar_count(c.text), c.want) << c.text;
}
