/*
 * Compares two path scanners with regular expressions that define the same matches. Results from
 * both sides are brought to lists of byte spans, so that position, length and order must all
 * agree, first on chosen texts and then on random ones. The last test runs the scanners alone on
 * very long lines, where the expressions would be too slow.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agents/model/prompt_path_scan.hpp"
#include "util/regex.hpp"

using namespace tallow;

namespace {

// The two patterns exactly as the mention split defines them, run on PCRE2: the
// scanners must find the same matches. Both begin their paths with these roots.
constexpr std::string_view kRoot = R"(
(?:
~[/\\]
| /[^/\\\r\n]
| [a-zA-Z]:[/\\]
| \\\\ \? [/\\] [a-zA-Z]: [/\\]
| \\\\ \? [/\\] UNC [/\\] [^/\\\r\n]
| \\\\ [^/\\\r\n]
)
)";

// Compiled once and reused, since the random test calls it for each text. The folder group is
// lazy, so a match stops at the first image name: "/tmp/clipboard-1.png/tmp/clipboard-2.png" gives
// two matches, not one.
const Regex& clipboard_oracle() {
    static const Regex re("(?xi)" + std::string(kRoot) + R"(
(?: [^/\\\r\n]+ [/\\] )*?
(?: pi-)? clipboard- [^/\\\r\n]*? \. (?:png|jpe?g|gif|webp|bmp|tiff|ico)
)");
    return re;
}

// The folder group is greedy here, so a path reaches the last extension it can on its line. At
// most two numbers may follow: "/tmp/x.y:1:2:3" matches up to ":1:2".
const Regex& bare_oracle() {
    // This literal ends with the parenthesis that opens group 1, which holds the path without the
    // character before it.
    static const Regex re(R"((?x)
(?: ^ | \s | [^\x00-\x7F] | [^\w.@/:=-] )
()" + std::string(kRoot) + R"(
(?: [^/\\\r\n]+ [/\\] )*
[^/\\\r\n]+ \. [a-zA-Z0-9]+
(?: :\d+(?::\d+)? )?
)
)");
    return re;
}

std::vector<TextSpan> oracle_clipboard(std::string_view text) {
    std::vector<TextSpan> out;
    for (const RegexMatch& m : clipboard_oracle().find_all(text)) out.emplace_back(m.whole().start, m.whole().end);
    return out;
}

// Group 1 is not optional in the pattern, so it is set in every match and can be dereferenced.
std::vector<std::pair<TextSpan, TextSpan>> oracle_bare(std::string_view text) {
    std::vector<std::pair<TextSpan, TextSpan>> out;
    for (const RegexMatch& m : bare_oracle().find_all(text))
        out.push_back({{m.whole().start, m.whole().end}, {m.group(1)->start, m.group(1)->end}});
    return out;
}

std::vector<std::pair<TextSpan, TextSpan>> scanned_bare(std::string_view text) {
    std::vector<std::pair<TextSpan, TextSpan>> out;
    for (const BarePathMatch& m : find_bare_paths(text)) out.push_back({m.whole, m.path});
    return out;
}

}  // namespace

// A root such as "/x" already takes the first letter of the first folder, and a folder needs at
// least one more character. Alone, "/x/clipboard-3.png" therefore matches nothing, while
// "/tmp/clipboard-1.png" does.
TEST(PromptPathScan, AgreesWithThePatternsOnChosenTexts) {
    const std::vector<std::string> texts = {
        "",
        "see /tmp/a.txt and b.txt",
        "open C:\\work\\main.rs:12:5 now",
        "x \\\\?\\C:\\dir\\f.rs y \\\\?\\UNC\\srv\\share\\g.md \\\\srv\\h.c",
        "\\\\?\\unc\\srv\\clipboard-1.PNG",
        "/tmp/clipboard-1.png/tmp/clipboard-2.png",
        "~/Pictures/pi-clipboard-3.jpeg and ~\\x\\Clipboard-4.JPG",
        "/a/b.txt /ab/c.tar.gz:3 (/tmp/x.y:1:2:3) =/no.txt @/no.txt",
        "/tmp/clipboard-1.pngx /tmp/dir/clipboard-.ico/",
        "\u00e9/tmp/caf\u00e9.txt\n/opt/x.py\r\n/opt/y.",
        "//a/b.txt /a//b.txt /clipboard-1.png //clipboard-2.png /x/clipboard-3.png",
    };
    for (const std::string& t : texts) {
        EXPECT_EQ(find_clipboard_paths(t), oracle_clipboard(t)) << t;
        EXPECT_EQ(scanned_bare(t), oracle_bare(t)) << t;
    }
}

TEST(PromptPathScan, AgreesWithThePatternsOnRandomTexts) {
    // Few distinct characters, so that roots, separators, extensions and the
    // clipboard marker meet often.
    const std::vector<std::string> pieces = {"/", "\\", "\\\\", "~", "a", "b", "C:", ".", ".png", ".JPEG", "x1",
                                             " ", "\n", "\r", ":", "3", "?", "UNC", "unc", "clipboard-", "pi-",
                                             "Clipboard-", "@", "=", "-", "_", "\u00e9", "(", "tmp"};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 32);
    size_t clipboard_hits = 0, bare_hits = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string t;
        for (int k = length(rng); k > 0; --k) t += pieces[pick(rng)];
        const std::vector<TextSpan> clipboard = find_clipboard_paths(t);
        // Stops at the first disagreement and prints its text, instead of flooding the log over
        // 100000 rounds.
        ASSERT_EQ(clipboard, oracle_clipboard(t)) << t;
        const auto bare = scanned_bare(t);
        ASSERT_EQ(bare, oracle_bare(t)) << t;
        clipboard_hits += clipboard.size();
        bare_hits += bare.size();
    }
    // The comparison means something only if matches were common.
    EXPECT_GT(clipboard_hits, 500u);
    EXPECT_GT(bare_hits, 5000u);
}

TEST(PromptPathScan, LongLinesFullOfRootsStayCheap) {
    // Quadratic for a backtracking engine; these must finish at once here.
    std::string roots;
    // Each " /b." offers a root after a space, but no dot is followed by a letter or digit, so
    // each root could be tried to the end of the line in vain.
    for (int i = 0; i < 200000; ++i) roots += " /b.";
    EXPECT_TRUE(find_bare_paths(roots).empty());
    std::string chain;
    for (int i = 0; i < 200000; ++i) chain += "/ab";
    // The name fits up to its extension, and .txt is no image type; the next line changes only
    // that and gets one match.
    EXPECT_TRUE(find_clipboard_paths(chain + "/clipboard-x.txt").empty());
    EXPECT_EQ(find_clipboard_paths(chain + "/clipboard-x.png").size(), 1u);
    EXPECT_EQ(find_bare_paths("see " + chain + "/x.txt").size(), 1u);
}
