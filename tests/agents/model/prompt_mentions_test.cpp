/*
 * Checks how a prompt's text is split into file and image blocks plus the text that remains, and
 * how one-line previews are cut from prompts. Most tests are tables: the text goes through the
 * function under test, the resulting blocks are reduced to small comparable values, and these are
 * matched against the expected ones. Relative paths are probed on disk, so the fixture gives each
 * test its own home and changes into a work folder first. The plain helper tests at the end of the
 * table of functions need no such folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/model/prompt_mentions.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

const std::string kMentionTag(kClipboardTag);

// A Block reduced to what a mention sets.
struct Mention {
    // Says which Block fields the other two members were read from: "image" means the image pair,
    // and other kinds mean the file pair.
    std::string kind;
    std::string path;  // filePath or imageSrc
    // Absent and false compare as different, so a Block that sets isDir to false where the tests
    // expect it unset fails.
    std::optional<bool> flag;  // isDir or imageUnavailable
    bool operator==(const Mention&) const = default;
};

// GoogleTest uses this to print a mismatch. It writes "absent" for an unset flag so that it can be
// told from false.
std::ostream& operator<<(std::ostream& os, const Mention& m) {
    return os << m.kind << ":" << m.path << ":" << (m.flag ? (*m.flag ? "true" : "false") : "absent");
}

// Every Block passing through here is also checked to have an empty blockId and no text, so
// callers get those two checks without asking.
std::vector<Mention> mentions(const std::vector<Block>& blocks) {
    std::vector<Mention> out;
    for (const Block& b : blocks) {
        EXPECT_EQ(b.blockId, "");
        EXPECT_FALSE(b.text.has_value());
        // A missing path becomes "?", which makes the comparison fail with a readable message
        // instead of reading an empty optional.
        if (b.kind == "image") out.push_back({b.kind, b.imageSrc().value_or("?"), b.imageUnavailable});
        else out.push_back({b.kind, b.filePath().value_or("?"), b.isDir});
    }
    return out;
}

// The flag stays absent both for an existing plain file and for a path that does not exist; the
// tests expect true only for folders.
Mention mention_file(std::string p, std::optional<bool> dir = std::nullopt) { return {"file", std::move(p), dir}; }
// The tests expect true when no regular file stands at the path, and an absent flag when one does.
Mention mention_image(std::string p, std::optional<bool> unavailable = std::nullopt) {
    return {"image", std::move(p), unavailable};
}

// Each test runs with its own home and with the working folder inside it, where
// relative mentions are probed.
class PromptTest : public ::testing::Test {
protected:
    // The src and src/lib folders made here are what lets the cases "@[src] look" and
    // "src/lib\nhi" expect isDir to be true. The old working folder is saved first, because the
    // change applies to the whole process.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        work_ = env_.root() / "work";
        fs::create_directories(work_ / "src" / "lib");
        fs::current_path(work_);
    }
    // Runs before env_ is destroyed, so the process has left the test's folder by then and the
    // next test starts where this one did.
    void TearDown() override { fs::current_path(old_cwd_); }
    // Makes an empty file along with its parent folders and hands the path back, so that a call
    // can be used inside an expression.
    fs::path touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        FILE* f = fopen(p.c_str(), "w");
        if (f) fclose(f);
        return p;
    }
    tmtest::IsolatedEnv env_;
    fs::path old_cwd_, work_;
};

// One call of split_prompt_mentions: bare is its second argument, which turns on the search for
// unmarked paths in running text and on lines of their own. Clipboard image paths are found with
// either value.
struct SplitCase {
    const char* text;
    bool bare;
    std::vector<Mention> blocks;
    const char* rest;
};

}  // namespace

// An @ mention is cut from the text only at its edges: "@[a] @[b] hi @[c]" leaves "hi", while
// "check @[src/a.rs] please" gives a block and keeps its text. Links and bare paths are cut
// wherever they stand, and clipboard paths leave a tag in their place. A path that yields no block
// remains as text.
TEST_F(PromptTest, SplitsMentionsAsWorkedExamplesSay) {
    // A bare path runs over spaces to the last extension on its line, so "see /tmp/a.txt and
    // b.txt" gives the single path "/tmp/a.txt and b.txt" and leaves "see".
    const std::vector<SplitCase> cases = {
        {"@[src/a.rs] please check", false, {mention_file("src/a.rs")}, "please check"},
        {"check @[src/a.rs] please", false, {mention_file("src/a.rs")}, "check @[src/a.rs] please"},
        {"@[a] @[b] hi @[c]", false, {mention_file("a"), mention_file("b"), mention_file("c")}, "hi"},
        {"@[${HOME}/x] hi", false, {}, "hi"},
        {"@\"docs/my notes.md\" read this", false, {mention_file("docs/my notes.md")}, "read this"},
        {"@[src] look", false, {mention_file("src", true)}, "look"},
        // Markdown links.
        {"see [site](https://x.test/a.md) now", true, {}, "see [site](https://x.test/a.md) now"},
        {"read [notes](notes.md) first", false, {mention_file("notes.md")}, "read  first"},
        {"[pkg](lib1.0)", false, {mention_file("lib1.0")}, ""},
        {"[env](.env)", false, {}, "[env](.env)"},
        {"[src](src/)", false, {mention_file("src", true)}, ""},
        {"[lib]( src/lib )", false, {mention_file("src/lib", true)}, ""},
        {"[word](hello)", false, {}, "[word](hello)"},
        // Bare paths in running text.
        {"see /tmp/a.txt and b.txt", true, {mention_file("/tmp/a.txt and b.txt")}, "see"},
        {"see /tmp/a.txt and b.txt", false, {}, "see /tmp/a.txt and b.txt"},
        {"open C:\\work\\main.rs:12:5 now", true, {mention_file("C:\\work\\main.rs:12:5")}, "open  now"},
        {"see @docs,/tmp/a.txt", true, {}, "see @docs,/tmp/a.txt"},
        {"<!-- note --> /tmp/a.txt", true, {}, "<!-- note --> /tmp/a.txt"},
        {"x=/tmp/a.txt now", true, {}, "x=/tmp/a.txt now"},
        {"(/tmp/a.txt)", true, {mention_file("/tmp/a.txt")}, "()"},
        {"fix ~/proj/main.go:7", true, {mention_file("~/proj/main.go:7")}, "fix"},
        // A path that gives no Block stays text rather than vanishing.
        {"| Project | /work/demo/CLAUDE.md | 1.2k |", true, {}, "| Project | /work/demo/CLAUDE.md | 1.2k |"},
        {"run /opt/${X}/a.sh and /tmp/b.txt", true, {}, "run /opt/${X}/a.sh and /tmp/b.txt"},
        {"see /tmp/a|clipboard-1.png", false, {}, "see /tmp/a|clipboard-1.png"},
        {"a\n/tmp/*.log\nb", true, {}, "a\n/tmp/*.log\nb"},
        // Clipboard images, with and without bare-path detection.
        {"/tmp/clipboard-1.png what is this?", true, {mention_image("/tmp/clipboard-1.png", true)},
         "__QLB_CLIPBOARD_IMAGE_TAG__ what is this?"},
        {"look /tmp/Pi-Clipboard-2.JPG here", false, {mention_image("/tmp/Pi-Clipboard-2.JPG", true)},
         "look __QLB_CLIPBOARD_IMAGE_TAG__ here"},
        {"see /tmp/clipboard-1.png/tmp/clipboard-2.png", true,
         {mention_image("/tmp/clipboard-1.png", true), mention_image("/tmp/clipboard-2.png", true)},
         "see __QLB_CLIPBOARD_IMAGE_TAG____QLB_CLIPBOARD_IMAGE_TAG__"},
        {"/tmp/clipboard-1.png/tmp/clipboard-2.png", false,
         {mention_image("/tmp/clipboard-1.png", true), mention_image("/tmp/clipboard-2.png", true)},
         "__QLB_CLIPBOARD_IMAGE_TAG____QLB_CLIPBOARD_IMAGE_TAG__"},
        // Lines holding only a path.
        {"'src/lib/util.ts'\nplease", true, {mention_file("src/lib/util.ts")}, "please"},
        {"fix the parser in src/x.ts", true, {}, "fix the parser in src/x.ts"},
        {"README.md\nhi", true, {}, "README.md\nhi"},
        {"src/lib\nhi", true, {mention_file("src/lib", true)}, "hi"},
        {"a\n  ~/notes/todo  \r\nb", true, {mention_file("~/notes/todo")}, "a\nb"},
        {"a\n~/notes\nb", true, {}, "a\n~/notes\nb"},
        {"a\n\"https://x.test/a.md\"\nb", true, {}, "a\n\"https://x.test/a.md\"\nb"},
        {"keep\n@src/x.ts\nthis", true, {}, "keep\n@src/x.ts\nthis"},
    };
    for (const SplitCase& c : cases) {
        // Names the case in failures raised inside mentions() too, where the text is not at hand.
        SCOPED_TRACE(c.text);
        PromptSplit got = split_prompt_mentions(c.text, c.bare);
        EXPECT_EQ(mentions(got.blocks), c.blocks);
        EXPECT_EQ(got.rest, c.rest);
    }
}

// The path has 20000 folders and about 60000 bytes, a depth at which a matcher that recurses or
// backtracks per folder may give up.
TEST_F(PromptTest, VeryDeepPathsAreStillFound) {
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "/ab";
    deep += "/x.txt";
    PromptSplit got = split_prompt_mentions("see " + deep + " now", true);
    EXPECT_EQ(mentions(got.blocks), std::vector<Mention>{mention_file(deep)});
    // Just the path is removed, so the spaces on both sides of it remain.
    EXPECT_EQ(got.rest, "see  now");
    // Drops the six characters of "/x.txt" and puts a clipboard name in the same deep folder.
    // Passing false shows that this search does not depend on bare-path detection.
    const std::string clip = deep.substr(0, deep.size() - 6) + "/clipboard-1.png";
    got = split_prompt_mentions("look " + clip + " now", false);
    EXPECT_EQ(mentions(got.blocks), std::vector<Mention>{mention_image(clip, true)});
}

// Counterpart of the table case with the same text, which expects no block because README.md does
// not exist there. Creating the file is the only difference.
TEST_F(PromptTest, PathLinesNeedTheFileWhenTheyLookLikeWords) {
    touch(work_ / "README.md");
    PromptSplit got = split_prompt_mentions("README.md\nhi", true);
    EXPECT_EQ(mentions(got.blocks), std::vector<Mention>{mention_file("README.md")});
    EXPECT_EQ(got.rest, "hi");
}

// Once the text carries a build marker, unmarked paths and even clipboard paths stay as text
// although bare is true. Explicit @ mentions and Markdown links still give blocks.
TEST_F(PromptTest, BuildLogsKeepTheirPathsAsText) {
    const std::string log =
        "@[app.swift] [guide](docs/guide.md) why?\n** BUILD FAILED **\n/Users/me/app/App.swift:3:1: error\n"
        "/tmp/clipboard-9.png\nsrc/lib/util.ts @\"Pods/x.h\"";
    PromptSplit got = split_prompt_mentions(log, true);
    // Blocks come grouped by form and not by position: both @ mentions precede the link, though
    // the link stands between them in the text.
    EXPECT_EQ(mentions(got.blocks), (std::vector<Mention>{mention_file("app.swift"), mention_file("Pods/x.h"), mention_file("docs/guide.md")}));
    EXPECT_EQ(got.rest,
              "why?\n** BUILD FAILED **\n/Users/me/app/App.swift:3:1: error\n/tmp/clipboard-9.png\nsrc/lib/util.ts");
    // Either marker alone is enough. Without it, /tmp/a.txt on its own line would become a block.
    for (const char* marker : {"Error output from Xcode build:", "Xcode's output:"}) {
        PromptSplit other = split_prompt_mentions(std::string(marker) + "\n/tmp/a.txt", true);
        EXPECT_TRUE(other.blocks.empty()) << marker;
    }
}

TEST_F(PromptTest, PushMentionBlockProbesTheFile) {
    const fs::path pics = env_.home() / "Pictures";
    touch(pics / "a.png");
    touch(work_ / "shot.gif");
    // A folder with an image name: the path exists, yet the image must be reported as unavailable.
    fs::create_directories(work_ / "clipboard-dir.png");
    const std::string clip = touch(env_.root() / "clipboard-5.png").string();
    struct Case {
        // A std::string and not a C string, because two cases hold a NUL byte in the middle and
        // pass their length explicitly.
        std::string text;
        std::vector<Mention> want;
    };
    // A clipboard name makes an image even when the file is gone, while any other image name needs
    // the file: missing.gif falls back to a file mention. An image path has its tilde expanded,
    // but the folder "~/Pictures" keeps it.
    const std::vector<Case> cases = {
        {"/gone/clipboard-1.png", {mention_image("/gone/clipboard-1.png", true)}},
        {clip, {mention_image(clip)}},
        {"clipboard-dir.png", {mention_image("clipboard-dir.png", true)}},
        {"~/Pictures/a.png", {mention_image((pics / "a.png").string())}},
        {"shot.gif", {mention_image("shot.gif")}},
        {"missing.gif", {mention_file("missing.gif")}},
        {"src", {mention_file("src", true)}},
        {"~/Pictures", {mention_file("~/Pictures", true)}},
        {std::string("/tmp\0x", 6), {mention_file(std::string("/tmp\0x", 6))}},
        {std::string("/tmp\0/x.png", 10), {mention_file(std::string("/tmp\0/x.png", 10))}},
        {"a|b", {}},
        {"*.rs", {}},
        {"x^y", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The function appends, so each case starts with an empty vector; a rejected text such as
        // "*.rs" must leave it empty.
        std::vector<Block> blocks;
        push_mention_block(c.text, blocks);
        EXPECT_EQ(mentions(blocks), c.want);
    }
}

// The tilde is replaced only when a slash or backslash follows it directly; "~" alone and "~x/a"
// come back unchanged.
TEST_F(PromptTest, ExpandTildeUsesTheProfileFolder) {
    EXPECT_EQ(expand_tilde_path("~/a/b"), env_.home() / "a/b");
    EXPECT_EQ(expand_tilde_path("~\\a"), env_.home() / "a");
    EXPECT_EQ(expand_tilde_path("~"), fs::path("~"));
    EXPECT_EQ(expand_tilde_path("~x/a"), fs::path("~x/a"));
    // Stays set until the test ends, and the expansion must still agree with env_.home().
    tmtest::ScopedEnv other_test_home("TALLOWMERE_TEST_HOME", "/elsewhere");
    EXPECT_EQ(expand_tilde_path("~/a"), env_.home() / "a");
}

TEST(PromptHelpers, ImagePathsAndExtensions) {
    for (const char* yes : {"a.png", "/x/B.JPEG", "c.tiff", "/d/.e.webp", "f.Ico", "/x/shot.png/"})
        EXPECT_TRUE(is_image_path(yes)) << yes;
    // The extension is read from the last path component, and a name that is nothing but a leading
    // dot and letters has none. So ".png" fails here while "/d/.e.webp" passes above.
    for (const char* no : {"a", ".png", "a.pdf", "a.png.txt", "/x.png/..", "a.", ""})
        EXPECT_FALSE(is_image_path(no)) << no;
    EXPECT_TRUE(is_alnum_extension("Rs2"));
    for (const char* no : {"", "r-s", "é", "r s"}) EXPECT_FALSE(is_alnum_extension(no)) << no;
}

TEST(PromptHelpers, StripEdgeSpansTakesOnlyLeadingAndTrailingOnes) {
    struct Case {
        std::string text;
        // Byte offsets with the end excluded. In the case with U+00A0 the second span starts at 5,
        // because that space takes two bytes.
        std::vector<TextSpan> spans;
        std::string want;
    };
    // White space between removed spans is kept: "[a] [b] mid [c]" loses three spans and becomes "
    // mid " with both leading spaces.
    const std::vector<Case> cases = {
        {"abc", {}, "abc"},
        {"[a] [b] mid [c]", {{0, 3}, {4, 7}, {12, 15}}, "  mid "},
        {"x [a] y", {{2, 5}}, "x [a] y"},
        {" [a] ", {{1, 4}}, "  "},
        {"[a]\u00a0[b] z", {{0, 3}, {5, 8}}, "\u00a0 z"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_edge_spans(c.text, c.spans), c.want) << c.text;
}

TEST_F(PromptTest, CleanPromptTextMakesOneLinePreviews) {
    const std::string long200(200, 'a');
    std::string wide;
    // 130 characters in 260 bytes. A limit counted in bytes would cut earlier, and byte 117 falls
    // inside a character.
    for (int i = 0; i < 130; ++i) wide += "\u00e9";
    std::string wide117;
    for (int i = 0; i < 117; ++i) wide117 += "\u00e9";
    const std::string exact120(120, 'b');
    struct Case {
        std::string text;
        std::string want;
    };
    // Up to 120 characters pass unchanged; longer text keeps 117 and gains an ellipsis. A line
    // left empty after mentions and notes are removed gives way to the next one, and a lone image
    // label is joined with the line after it.
    const std::vector<Case> cases = {
        {long200, std::string(117, 'a') + "\u2026"},
        {wide, wide117 + "\u2026"},
        {exact120, exact120},
        {"[Image #1]\nwhat is this?", "[Image #1] what is this?"},
        {"first line\nsecond line", "first line"},
        {"Caveat: the messages below\n<command-name>/clear</command-name>\nreal ask", "real ask"},
        {"Caveat: only\n<local-command-stdout></local-command-stdout>", ""},
        {"", ""},
        {"/tmp/clipboard-1.png\nwhat is in it?", "[Image #1] what is in it?"},
        {"/tmp/clipboard-1.png /tmp/clipboard-2.png\ncompare", "[Image #1] [Image #2]"},
        {"[Image: source: /tmp/x.png] describe it", "describe it"},
        {"[image: original 10x10]\nok", "ok"},
        {"look at @src/a.rs and @[b]   please", "look at and please"},
        {"![alt] see", "see"},
        {"@[src/a.rs] tidy\tthis  up", "tidy this up"},
        {"  spaced\u3000out\u00a0text  ", "spaced out text"},
        {"@src/a.rs\nsecond", "second"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_prompt_text(c.text), c.want) << c.text;
}

// A line ends at "\n" and loses a "\r" just before it, but a "\r" without "\n" is kept. A final
// line feed starts no further empty line.
TEST(PromptHelpers, LinesFollowTheTerminatorRules) {
    EXPECT_EQ(text_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(text_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
    EXPECT_TRUE(text_lines("").empty());
    EXPECT_EQ(scalar_count("a\u00e9\u2026"), 3u);
    EXPECT_EQ(trim_white_space_end(" a \u3000\n"), " a");
}
