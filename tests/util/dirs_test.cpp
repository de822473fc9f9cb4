/*
 * Checks the helpers that find folders from the environment, those that judge or rewrite a path as
 * plain text, and the UTF-8 and white space functions. The environment tests construct CleanEnv
 * first and then set variables one by one, so the order of their lines matters. The text tests
 * mostly take their expected answers from ICU or from a second way of computing the same result,
 * rather than from fixed strings.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/test_support.hpp"
#include "util/dirs.hpp"
#include "util/text.hpp"

using tmtest::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Every variable the helpers read, cleared; the test sets what it needs.
struct CleanEnv {
    ScopedEnv a{"TALLOWMERE_TEST_HOME", nullptr};
    ScopedEnv b{"TALLOWMERE_DATA_DIR", nullptr};
    ScopedEnv c{"CLAUDE_CONFIG_DIR", nullptr};
    ScopedEnv d{"CODEX_HOME", nullptr};
    ScopedEnv e{"XDG_DATA_HOME", nullptr};
    // HOME gets a fixed value instead of being cleared, so the fallback can be tested without
    // depending on who runs the tests.
    ScopedEnv f{"HOME", "/home/profile"};
};

}  // namespace

TEST(Dirs, HomeAndRootsFollowTheEnvironment) {
    // Variables are added from the weakest to the strongest and stay set, so each later
    // expectation also proves precedence: for the data folder, TALLOWMERE_DATA_DIR beats
    // XDG_DATA_HOME, which beats the home folder.
    CleanEnv env;
    EXPECT_EQ(*tallow::home_dir(), fs::path("/home/profile"));
    {
        // An empty variable counts as unset and falls through to HOME.
        ScopedEnv empty("TALLOWMERE_TEST_HOME", "");
        EXPECT_EQ(*tallow::home_dir(), fs::path("/home/profile"));
    }
    ScopedEnv h("TALLOWMERE_TEST_HOME", "/t/h");
    EXPECT_EQ(tallow::home_dir()->native(), "/t/h");
    EXPECT_EQ(tallow::app_data_dir()->native(), "/t/h/.local/share/dev.tallowmere.desktop");
    EXPECT_EQ(tallow::agent_history_root("claude")->native(), "/t/h/.claude/projects");
    EXPECT_EQ(tallow::agent_history_root("codex")->native(), "/t/h/.codex");
    EXPECT_EQ(tallow::codex_home()->native(), "/t/h/.codex");
    {
        ScopedEnv empty("CODEX_HOME", "");
        EXPECT_EQ(tallow::codex_home()->native(), "/t/h/.codex");
    }
    ScopedEnv x("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(tallow::app_data_dir()->native(), "/xdg/dev.tallowmere.desktop");
    ScopedEnv d("TALLOWMERE_DATA_DIR", " /data");  // as it stands, not trimmed
    EXPECT_EQ(tallow::app_data_dir()->native(), " /data");
    ScopedEnv c("CLAUDE_CONFIG_DIR", "/cc");
    EXPECT_EQ(tallow::agent_history_root("claude")->native(), "/cc/projects");
    ScopedEnv cx("CODEX_HOME", "/cx/");
    // CODEX_HOME is itself the history root and keeps its trailing slash, whereas the Claude
    // folder has "projects" added.
    EXPECT_EQ(tallow::agent_history_root("codex")->native(), "/cx/");
}

TEST(Dirs, UnsupportedAgentAndExtension) {
    CleanEnv env;
    // Agent names must match exactly: neither letter case nor surrounding space is forgiven.
    for (const char* bad : {"Claude", "CODEX", "", "pi", " claude"})
        EXPECT_EQ(tallow::agent_history_root(bad).error(), "Lumen1 supports Codex and Claude Code history only");
    std::vector<fs::path> paths{"/first"};
    // The joined paths go after what the list already holds, in the order given.
    ASSERT_TRUE(tallow::extend_home_joined(paths, {".agents/skills", ".cc-switch/skills"}));
    EXPECT_EQ(paths, (std::vector<fs::path>{"/first", "/home/profile/.agents/skills", "/home/profile/.cc-switch/skills"}));
}

TEST(Dirs, ResolveUserPath) {
    CleanEnv env;
    ScopedEnv h("TALLOWMERE_TEST_HOME", "/t/h");
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Surrounding Unicode white space is trimmed first, then the path must start with "~/" or "/".
    // A bare "~", backslash forms and drive letters are refused, and "~/" alone keeps its slash.
    const Case cases[] = {
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"~/skills", "/t/h/skills"},
        {"~/", "/t/h/"},
        {"\u3000~/s\u00a0\n", "/t/h/s"},
        {"~", std::nullopt},
        {"~\\skills", std::nullopt},
        {"relative/dir", std::nullopt},
        {"relative\\dir", std::nullopt},
        {" /opt/skills ", "/opt/skills"},
        {"/", "/"},
        {"C:/S", std::nullopt},
        {"C:tools", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = tallow::resolve_user_path(c.in);
        if (c.out)
            EXPECT_EQ(got.value_or("<none>").native(), *c.out) << c.in;
        else
            EXPECT_FALSE(got.has_value()) << c.in;
    }
}

TEST(Dirs, StripVerbatimPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"\\\\?\\UNC\\srv\\sh", "\\\\srv\\sh"},
        {"\\\\?\\unc\\srv\\sh", "\\\\?\\unc\\srv\\sh"},
        {"\\\\?\\C:", "C:"},
        {"\\\\?\\C:\\Users\\x", "C:\\Users\\x"},
        {"\\\\?\\C", "\\\\?\\C"},
        {"\\\\?\\\u00e9:\\x", "\u00e9:\\x"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        {"/usr/lib", "/usr/lib"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tallow::strip_verbatim_prefix(in).native(), out) << in;
    // An invalid byte in the stripped path comes out as U+FFFD.
    EXPECT_EQ(tallow::strip_verbatim_prefix("\\\\?\\UNC\\a\xff").native(), "\\\\a\xEF\xBF\xBD");
}

TEST(Dirs, ClipboardImagePath) {
    // A file counts when a folder above it is called clipboard, in either letter case, or when its
    // name holds "clipboard-". The word as the whole path, or run together as in
    // clipboardfile.png, does not count.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Temp\\Clipboard-123.PNG", true}, {"/x/pi-clipboard-9.png", true}, {"/x/clipboard/shot.png", true},
        {"/x/CLIPBOARD/y/shot.png", true},     {"/x/y/shot.png/", false},       {"clipboard", false},
        {"/x/clipboardfile.png", false},       {"", false},                     {"///", false},
        {" clipboard-1.png ", true},           {"/x/clipboard-1.png//", true},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tallow::is_clipboard_image_path(in), out) << in;
}

TEST(Text, TrimAndLossy) {
    EXPECT_EQ(tallow::trim_white_space("\u2003 a b\u3000\t"), "a b");
    EXPECT_EQ(tallow::trim_white_space(" \xff "), "\xff");
    // A character cut short gives one replacement, not one per byte. The literals are split
    // because a hex escape would take the following b as another digit.
    EXPECT_EQ(tallow::utf8_lossy("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_TRUE(tallow::is_valid_utf8("h\u00e9"));
    EXPECT_FALSE(tallow::is_valid_utf8("\xc3"));
}

// Well-formed text is copied whole and the rest replaced a character at a
// time: either way each text reads as ICU's decoding of it one character at
// a time, around the 64 bytes where the whole-text check changes its path.
TEST(Text, LossyAsDecodedOneCharacterAtATime) {
    const auto decoded = [](std::string_view text) {
        std::string out;
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
            const int32_t start = i;
            UChar32 c;
            // U8_NEXT moves i past the character or the ill-formed run and makes c negative for
            // the latter. So \xf0\x9f\x98 becomes one U+FFFD, while \xc0\xaf becomes two.
            U8_NEXT(p, i, n, c);
            if (c < 0) out += "\xEF\xBF\xBD";
            else out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
        return out;
    };
    // The first row is well-formed, noncharacters and a real U+FFFD included; the second holds
    // overlong forms, a surrogate, a value past U+10FFFF, stray bytes and cut characters.
    const std::string pieces[] = {
        "/home/dev/a-b_c.jsonl", "h\u00e9", "\u20ac\U0001F600", "\uFFFE\uFFFF", "\xef\xbf\xbd",
        "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80", "\xc3", "\xf0\x9f\x98",
    };
    for (const std::string& piece : pieces)
        for (size_t pad : {0, 1, 40, 63, 64, 65, 200}) {
            // The tail is 0 to 5 letters long: pads 0 and 63 leave the piece at the very end, the
            // others put ASCII after it.
            const std::string text = std::string(pad, 'a') + piece + std::string(pad % 7, 'z');
            EXPECT_EQ(tallow::utf8_lossy(text), decoded(text)) << piece << " after " << pad;
            EXPECT_EQ(tallow::utf8_lossy(text) == text, tallow::is_valid_utf8(text)) << piece << " after " << pad;
        }
}

// The ASCII answers are ICU's White_Space, as are those of the first
// characters after ASCII (U+0085 and U+00A0 among them).
TEST(Text, WhiteSpaceIsUnicodesWhiteSpace) {
    for (char32_t c = 0; c < 0x200; ++c)
        EXPECT_EQ(tallow::is_unicode_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))
            << static_cast<uint32_t>(c);
    // U+FEFF and U+200B look like spaces but lack the White_Space property, so they guard against
    // accepting too much.
    for (char32_t c : {U'\u2000', U'\u2028', U'\u3000', U'\uFEFF', U'\u200B'})
        EXPECT_EQ(tallow::is_unicode_white_space(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE))
            << static_cast<uint32_t>(c);
}

// A text cut anywhere, the unfinished character at the cut held over to the
// other side, decodes on each side as the whole does, well-formed or not.
TEST(Text, Utf8UnfinishedTail) {
    // The number is how many bytes at the end begin a character still lacking some. Continuation
    // bytes without a lead hold nothing back.
    const std::pair<const char*, std::size_t> tails[] = {
        {"", 0}, {"a", 0}, {"h\xc3", 1}, {"h\xc3\xa9", 0}, {"\xe2\x82", 2}, {"\xe2\x82\xac", 0},
        {"\xf0\x9f\x98", 3}, {"x\xf0\x9f\x98\x80", 0}, {"\x80\x80\x80", 0}, {"\xff", 0}, {"\xe0\x80", 2},
    };
    for (const auto& [text, held] : tails) EXPECT_EQ(tallow::utf8_unfinished_tail(text), held) << text;
    const std::string texts[] = {
        "a\u00e9b\u20ac\U0001F600 c", "\xe2\x82\xe2\x82\xac\xf0\x9f\x98" "a", "\x80\xbf\xc3\xc3\xa9\xff\xe0\x80\xaf",
        "\xf4\x90\x80\x80\xed\xa0\x80\xf0\x9f", "\xc3\x80\x80\x80\x80\xe2",
    };
    for (const std::string& text : texts) {
        for (std::size_t at = 0; at <= text.size(); ++at) {
            const std::size_t cut = at - tallow::utf8_unfinished_tail(std::string_view(text).substr(0, at));
            EXPECT_EQ(tallow::utf8_lossy(text.substr(0, cut)) + tallow::utf8_lossy(text.substr(cut)), tallow::utf8_lossy(text))
                << text << " at " << at;
        }
    }
}

// Short text is looked at a word at a time: a byte at every place of every
// length around that path's bounds decides as it does anywhere.
TEST(Text, ValidUtf8AtEveryPlace) {
    for (std::size_t n = 1; n <= 72; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            std::string text(n, 'a');
            // 0x7f and 0 are the two ends of ASCII, and both must pass.
            text[n - 1] = '\x7f';
            text[at] = '\0';
            EXPECT_TRUE(tallow::is_valid_utf8(text)) << n << " " << at;
            // A continuation byte without a lead, a lead without its continuation, and a byte that
            // UTF-8 never uses.
            for (char odd : {'\x80', '\xc3', '\xff'}) {
                text[at] = odd;
                EXPECT_FALSE(tallow::is_valid_utf8(text)) << n << " " << at << " " << int(odd);
            }
            if (at + 2 <= n) {
                // Two bytes replace two, so the length stays n and the odd byte left at this place
                // by the loop is overwritten.
                text.replace(at, 2, "\xc3\xa9");
                EXPECT_TRUE(tallow::is_valid_utf8(text)) << n << " " << at;
            }
        }
    }
    EXPECT_TRUE(tallow::is_valid_utf8(""));
}
