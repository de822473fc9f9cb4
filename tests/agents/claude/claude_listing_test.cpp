/*
 * Pins down how session files become list rows, titles, pages and search answers, using small
 * JSONL files written into a scratch projects root. Most tests write a file, call one listing
 * function and compare its result, so the rules can be read from the literal lines. Modification
 * times are set by hand where order, caching or the change stamp depends on them. Each test that
 * touches files makes its own root first, since the paths and the project lookups rest on it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude/claude_listing.hpp"
#include "agents/claude/claude_listing_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using tmclaude::ProjectsRoot;
using tmclaude::set_mtime;

namespace {

// Both arguments go into the JSON unescaped: `text` must hold no bare quote or backslash, and
// `extra` must be whole members ending in a comma, such as "isMeta":true, because "message"
// follows directly.
std::string listing_user(const std::string& text, const std::string& extra = "") {
    return R"({"type":"user",)" + extra + R"("message":{"role":"user","content":")" + text + "\"}}\n";
}

}  // namespace

// The field is looked up in the raw text of the line, without a full JSON parse. Blanks around the
// colon are allowed and escapes are decoded, but a value that is not a string, is unterminated,
// has a bad escape or is not UTF-8 gives nothing. An empty string is still a value.
TEST(ClaudeListing, QuickLineField) {
    struct Case {
        std::string line;
        std::optional<std::string> value;
    } cases[] = {
        {R"({"type":"user","cwd":"/a"})", "user"},
        {R"({"type" :	 "user"})", "user"},
        {R"({"type":7,"x":{"type":"user"}})", std::nullopt},  // only the first occurrence counts
        {R"({"type":"a\"b\\c\u00e9"})", "a\"b\\c\u00e9"},
        {R"({"type":"unterminated)", std::nullopt},
        {R"({"type";"x"})", std::nullopt},
        {"{\"type\":\"\xff\"}", std::nullopt},
        {R"({"type":"bad \x escape"})", std::nullopt},
        {R"({"types":"x"})", std::nullopt},
        {R"({"type":""})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quick_line_field(c.line, "type"), c.value) << c.line;
}

TEST(ClaudeListing, EmptyAndMissingFilesGiveUntitledRows) {
    ProjectsRoot root;
    auto empty = summarize_claude_session(root.write("-p/s1.jsonl", ""));
    EXPECT_EQ(empty.title, "(untitled session)");
    EXPECT_EQ(empty.messageCount, 0u);
    EXPECT_FALSE(empty.cwd);
    EXPECT_FALSE(empty.created);
    EXPECT_EQ(empty.id, "s1");
    EXPECT_EQ(empty.fileName, "s1.jsonl");
    // A missing file is no error: it gives the same untitled row, with size and time zero.
    auto missing = summarize_claude_session((root.root() / "-p" / "gone.jsonl").string());
    EXPECT_EQ(missing.title, "(untitled session)");
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.modified, 0u);
}

TEST(ClaudeListing, TitlesCountsAndTimes) {
    ProjectsRoot root;
    // The first two user lines are passed over for the title, being command output and a meta
    // line. The fourth line supplies it, with tags removed, runs of blanks joined and the ends
    // trimmed. The later prompt does not replace it.
    const std::string file =
        listing_user("<local-command-stdout>ls</local-command-stdout>", R"("timestamp":"2026-01-01T00:00:00Z",)") +
        listing_user("meta", R"("isMeta":true,)") +
        R"({"type":"assistant","timestamp":"x","message":{"content":[]}})" "\n" +
        listing_user("  Fix   the <b>parser</b> please ", R"("cwd":"/w",)") +
        listing_user("later prompt") +
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"queued"}})" "\n" +
        R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"   "}})" "\n" +
        R"({"type":"attachment","attachment":{"type":"file","filename":"a"}})" "\n" +
        R"({"type":"user","message":{"content":"truncat)" "\n" +
        R"({"type":"system","cwd":"/later"})" "\n";
    auto row = summarize_claude_session(root.write("-p/s.jsonl", file));
    EXPECT_EQ(row.title, "Fix the parser please");
    EXPECT_EQ(row.messageCount, 7u);  // six user and assistant lines (one truncated) and one queued command
    // The first timestamp stays, so the assistant's "x" has no effect, whereas for "cwd" the last
    // one wins, even on a system line.
    EXPECT_EQ(row.created, "2026-01-01T00:00:00Z");
    EXPECT_EQ(row.cwd, "/later");
}

TEST(ClaudeListing, CustomTitlesWinAndBlankOnesAreIgnored) {
    ProjectsRoot root;
    // Custom titles and agent names compete as one kind: the last one that is not blank wins over
    // the prompt and is trimmed. Here "Second" replaces "First", and the three blanks after it
    // change nothing.
    const std::string file = R"({"type":"custom-title","customTitle":"First"})" "\n" + listing_user("a prompt") +
                             R"({"type":"agent-name","agentName":"  Second  "})" "\n" +
                             R"({"type":"custom-title","customTitle":"   "})" "\n";
    EXPECT_EQ(summarize_claude_session(root.write("-p/s.jsonl", file)).title, "Second");
    // Each of these user lines is barred from being a title for a different reason: a flag, its
    // origin, or a tag in its text. With no other line left, the row stays untitled.
    const std::string onlyMeta = listing_user("x", R"("isMeta":true,)") + listing_user("<bash-stdout>x</bash-stdout>") +
                                 listing_user("r", R"("sourceToolUseID":"t1",)") +
                                 listing_user("n", R"("origin":{"kind":"task-notification"},)") +
                                 listing_user("s", R"("promptSource":"system",)") +
                                 listing_user("c", R"("isCompactSummary":true,)") + listing_user("hi <teammate-message x>");
    EXPECT_EQ(summarize_claude_session(root.write("-p/t.jsonl", onlyMeta)).title, "(untitled session)");
}

TEST(ClaudeListing, HeadOfLongLinesAndIds) {
    ProjectsRoot root;
    const std::string pad(5000, ' ');
    // Only the head of a line is searched for its type. The key starts at byte 4108 in the first
    // line and at byte 5001 in the second, both out of reach, so neither line is counted.
    const std::string file = "{\"x\":\"" + std::string(4100, 'a') + "\",\"type\":\"user\"}\n" +
                             "{" + pad + "\"type\":\"user\"}\n";
    auto row = summarize_claude_session(root.write("-p/a.jsonl.jsonl", file));
    EXPECT_EQ(row.messageCount, 0u);
    // Repeated extensions are all taken off the id. A subagent file takes its id from the session
    // folder above "subagents", while its file name stays its own.
    EXPECT_EQ(row.id, "a");
    auto sub = summarize_claude_session(root.write("-p/S/subagents/agent-a1.jsonl", ""));
    EXPECT_EQ(sub.id, "S");
    EXPECT_EQ(sub.fileName, "agent-a1.jsonl");
}

TEST(ClaudeListing, CacheHoldsWhileSizeAndTimeHold) {
    ProjectsRoot root;
    const std::string path = root.write("-p/c.jsonl", listing_user("alpha"));
    set_mtime(path, 1'700'000'000'000);
    EXPECT_EQ(summarize_claude_session(path).title, "alpha");
    // Same size and time: the cached row is given without reading the file.
    root.write("-p/c.jsonl", listing_user("omega"));
    // Both texts have five letters, so the size is unchanged, and setting the time back completes
    // the match.
    set_mtime(path, 1'700'000'000'000);
    EXPECT_EQ(summarize_claude_session(path).title, "alpha");
    // Another spelling of the same path reaches the same cached row; a fresh read would give
    // "omega".
    EXPECT_EQ(summarize_claude_session(root.root().string() + "/-p//c.jsonl").title, "alpha");
    // The second line changes the size, so the cached row no longer holds and the file is read
    // again.
    root.write("-p/c.jsonl", listing_user("omega") + listing_user("more"));
    EXPECT_EQ(summarize_claude_session(path).title, "omega");
}

TEST(ClaudeListing, SessionPages) {
    ProjectsRoot root;
    set_mtime(root.write("-p/old.jsonl", ""), 1000);
    set_mtime(root.write("-p/mid.jsonl", ""), 2000);
    set_mtime(root.write("-p/new.jsonl", ""), 3000);
    // The subagent file, the text file and the link below must not count, which keeps the total at
    // 3.
    root.write("-p/new/subagents/agent-x.jsonl", "");
    root.write("-p/notes.txt", "");
    fs::create_symlink(root.root() / "-p" / "old.jsonl", root.root() / "-p" / "link.jsonl");
    struct Case {
        uint64_t offset, limit;
        // Ids are expected newest first. An offset at or past the end, or a limit of 0, gives an
        // empty page rather than an error, and the total stays the same.
        std::vector<std::string> ids;
    } cases[] = {
        {0, 2, {"new", "mid"}}, {1, 1000, {"mid", "old"}}, {3, 5, {}}, {9, 1, {}}, {0, 0, {}},
    };
    for (const auto& c : cases) {
        auto list = list_claude_sessions("-p", c.offset, c.limit);
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->total, 3u);
        std::vector<std::string> ids;
        for (const auto& s : list->sessions) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids) << c.offset << "/" << c.limit;
    }
    auto missing = list_claude_sessions("-nope", 0, 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to read session directory: No such file or directory (os error 2)");
}

TEST(ClaudeListing, ChangeStampAndStorageFiles) {
    ProjectsRoot root;
    const std::string path = root.write("-p/s.jsonl", "x");
    // The stamp is the modification time in milliseconds, and 0 stands for a file that is not
    // there.
    set_mtime(path, 1'234'567);
    EXPECT_EQ(claude_change_stamp(path), 1'234'567u);
    EXPECT_EQ(claude_change_stamp(path + ".missing"), 0u);
}

// The query is matched against the stored JSON, so escapes, letter case and blanks must be
// bridged. A line feed in the query may be an escape in the text or the border between two parts.
// Some capitals need more than simple lower-casing: a capital sigma must also match the final
// form. An empty query matches nothing.
TEST(ClaudeListing, ContainsAnyNeverMissesWhatTheTextHolds) {
    ProjectsRoot root;
    struct Case {
        std::string file;  // bytes of the session file
        std::string query; // already lower-cased, as the search passes it
        bool expected;
    } cases[] = {
        {R"({"t":"ABC"})", "abc", true},
        {R"({"t":"ABC"})", "", false},
        {R"({"t":"ABC"})", "abd", false},
        {R"({"t":"say \"Hi\" now"})", "say \"hi\"", true},
        {R"({"t":"C:\\Dir"})", "c:\\dir", true},
        {R"({"t":"a\/b"})", "a/b", true},
        {R"({"t":"one\ntwo"})", "one\ntwo", true},     // a line feed in the text
        {R"({"t":"one"},{"t":"two"})", "one\ntwo", true},  // joined parts of one message
        {R"({"t":"one  two"})", "one two", true},
        {R"({"t":"ÄRGER"})", "ärger", true},
        {R"({"t":"\u00C4rger"})", "ärger", true},
        {R"({"t":"\u00c4RGER"})", "ärger", true},
        {R"({"t":"日本語"})", "日本", true},
        {R"({"t":"\u65e5\u672C"})", "日本", true},
        {R"({"t":"\ud83d\ude00!"})", "😀!", true},
        {"{\"t\":\"\xE2\x84\xAA" "elvin\"}", "kelvin", true},  // U+212A KELVIN SIGN
        {"{\"t\":\"\xC4\xB0stanbul\"}", "i\xCC\x87stanbul", true},  // U+0130 lower-cases to i + U+0307
        {R"({"t":"\u0130STANBUL"})", "i\xCC\x87stanbul", true},
        {"{\"t\":\"\xCE\xA3\"}", "\xCF\x82", true},  // capital sigma, final sigma
        {"{\"t\":\"\xff\"}\n{\"t\":\"Größe\"}", "größe", true},  // a bad byte elsewhere does not hide it
        {R"({"t":"日本"})", "中国", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = root.write("-p/c" + std::to_string(n++) + ".jsonl", c.file);
        EXPECT_EQ(claude_contains_any(path, c.query), c.expected) << c.file << " / " << c.query;
    }
    EXPECT_FALSE(claude_contains_any((root.root() / "-p" / "missing.jsonl").string(), "abc"));
}

TEST(ClaudeListing, SessionTitleFromTheTail) {
    ProjectsRoot root;
    const std::string small = std::string(R"({"type":"custom-title","customTitle":"A"})" "\n") +
                              R"({"type":"agent-name","agentName":"B"})" "\n" + listing_user("x");
    EXPECT_EQ(claude_session_title(root.write("-p/s.jsonl", small)), "B");
    // The filler is a single line of over 300 KiB, enough to push a title written before it out of
    // the part at the end that is read.
    const std::string filler = listing_user(std::string(300 * 1024, 'x'));
    const std::string early = R"({"type":"custom-title","customTitle":"Early"})" "\n" + filler;
    EXPECT_EQ(claude_session_title(root.write("-p/e.jsonl", early)), std::nullopt);
    // An empty title is returned as it stands, unlike in the summary, which ignores blank ones. An
    // empty result therefore differs from no title found.
    const std::string late = filler + R"({"type":"custom-title","customTitle":""})" "\n";
    EXPECT_EQ(claude_session_title(root.write("-p/l.jsonl", late)), "");
    EXPECT_EQ(claude_session_title((root.root() / "-p/none.jsonl").string()), std::nullopt);
}
