/*
 * Checks the o200k token counter against the tiktoken package run under node, then its pre-split
 * on its own for white space, a very long run of spaces and invalid UTF-8. One set of texts goes
 * to both encoders, so an expected count is computed by the package at run time and not written
 * down here. Piece and token lengths are in bytes of UTF-8, which is why a single character can
 * add 2 or 3 to a length.
 */
#include "review/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using tallow::o200k_count;
using tallow::o200k_split;
using tallow::o200k_token_lengths;

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Texts across the pre-split's alternatives and the merge's long-piece path.
std::vector<std::string> reference_texts() {
    std::string b64;
    uint32_t x = 12345;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A fixed seed and arithmetic that wraps at 32 bits give the same text in every run. The upper
    // bits are taken because the low bits of such a generator repeat after short periods.
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        b64 += alphabet[(x >> 16) % 64];
    }
    std::string lower;  // one piece of 3,000 letters
    // Folds each character into a to z, for example 'A' = 65, 65 % 26 = 13, giving 'n'. With no
    // digits or signs left, nothing splits the run.
    for (char c : b64) lower += char('a' + static_cast<unsigned char>(c) % 26);
    return {
        "",
        "The quick brown fox jumps over the lazy dog. It's 3:45pm, isn't it?",
        "int main(int argc, char** argv) {\n    return argc > 1 ? 0 : 1;\n}\n",
        R"({"id": 42, "items": [1, 2.5, -3e10], "nested": {"ok": true, "s": "a\"b"}})",
        "会話の履歴を読み込みます。这是一个测试，包括中文标点符号。한국어 문장도 있습니다.",
        "Emoji 👍🏽 and families 👨‍👩‍👧‍👦 and flags 🇯🇵 — with dashes… and “quotes”.",
        "I'm sure they'LL say DON'T, we've, you'RE, she'd, it's, O'Neil's 'tis",
        "1234567890 12 123 1234 3.14159265358979 000000000001",
        "a    b\t\t\tc\n\n\n   d  \r\n\r\n  e     ",
        "<|endoftext|> and <|endofprompt|> are plain text here<|endoftext|>",
        "next\xC2\x85line and no\xC2\xA0" "break \xE1\xA0\x8E" " mongolian \xE3\x80\x80" "ideographic space",
        "trailing spaces before newline   \n    indented line\n\n\n",
        "CamelCaseIdentifiersAndHTTPServerRequestsHandleURLs ÀÉÎÕÜ àéîõü ǅungla Σίσυφος",
        "x" + repeat(" ", 3000) + "x",
        repeat("a", 5000),
        // Long pieces whose merges make pairs of lower ranks than their own.
        repeat("ab", 2000),
        repeat("-=", 1500),
        " " + lower + lower,
        repeat("=", 2000) + "\n" + repeat("\n", 300),
        b64,
        "path/to/file.cpp:123:45: error: expected ';' before '}' token\n  --> src/main.rs:10:5",
    };
}

// The script gets the path of a JSON array of texts and prints a JSON array of counts in the same
// order.
TEST(O200k, CountsMatchThePackagesEncoder) {
    tmtest::TempDir dir;
    std::vector<std::string> texts = reference_texts();
    auto input = dir.write("texts.json", nlohmann::json(texts).dump());
    // The paths are in single quotes so that the shell keeps one with spaces as one argument.
    std::string cmd = "TM_WEB_MODULES='" TM_SOURCE_DIR "/web/node_modules' node '" TM_SOURCE_DIR
                      "/tests/review/o200k_reference.mjs' '" +
                      input.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is checked before the output is parsed, so a failed script is reported as
    // such and not as broken JSON.
    ASSERT_EQ(pclose(p), 0) << "node with the tiktoken package (npm ci in web/) is needed";
    auto expected = nlohmann::json::parse(out).get<std::vector<uint64_t>>();
    // The loop below indexes both lists with one index.
    ASSERT_EQ(expected.size(), texts.size());
    std::vector<uint32_t> lengths;
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(o200k_count(texts[i]), expected[i]) << "text " << i << ": " << texts[i].substr(0, 80);
        // The vector is reused from text to text, so the call must replace its contents, not add
        // to them.
        o200k_token_lengths(texts[i], lengths);
        EXPECT_EQ(lengths.size(), expected[i]);
        // The tokens must cover the text without gap or overlap. The uint64_t start value sets the
        // type the sum is made in.
        EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), uint64_t(0)), texts[i].size());
    }
}

TEST(O200k, WhiteSpaceIsUnicodeWhiteSpaceOnly) {
    // U+180E is no White_Space: it must not join the spaces around it.
    std::vector<uint32_t> pieces;
    o200k_split("a \xE1\xA0\x8E b", pieces);
    // "a" is 1 byte, a space with the three bytes of U+180E is 4, and the last space goes with "b"
    // for 2.
    EXPECT_EQ(pieces, (std::vector<uint32_t>{1, 4, 2}));
    // U+0085 and U+00A0 are White_Space: one run with the spaces.
    o200k_split("a \xC2\x85\xC2\xA0 b", pieces);
    // The run is one space and two characters of 2 bytes each, 5 in all; the space before "b"
    // again belongs to the letter.
    EXPECT_EQ(pieces, (std::vector<uint32_t>{1, 5, 2}));
}

TEST(O200k, LongRunOfSpacesBeforeALetterStillSplits) {
    // Past PCRE2's default match limit: must split, not fail or miscount.
    std::string text(16u << 20, ' ');
    text += 'x';
    std::vector<uint32_t> pieces;
    o200k_split(text, pieces);
    // Of 16,777,216 spaces all but the last form one piece, and the last joins the "x".
    EXPECT_EQ(pieces, (std::vector<uint32_t>{(16u << 20) - 1, 2}));
}

TEST(O200k, InvalidUtf8IsAFaultNotACount) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_THROW(o200k_count("ab\xFF"), std::runtime_error);
}

}  // namespace
