/*
 * Holds the checks on request data to exact answers: which history paths may be read, which
 * project keys name a folder inside the Claude root, and which windows and URLs are accepted.
 * Homes builds a temporary tree of files and of links that lead inside or outside the roots. The
 * path and key tests run inputs against that tree, with outcome turning each result into ok or its
 * error text. Since the text tells which step refused the input, the tables fix the order of the
 * steps too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/request_checks.hpp"
#include "support/test_support.hpp"
#include "util/history_path.hpp"

namespace fs = std::filesystem;
using tmtest::ScopedEnv;

namespace {

// A home with a Claude projects root, a Codex home and things outside both.
struct Homes {
    // Members are set up in this order: home is built from dir and h from home, so moving one up
    // would read a member not yet made.
    tmtest::TempDir dir;
    fs::path home = dir.path() / "home";
    ScopedEnv h{"TALLOWMERE_TEST_HOME", home.c_str()};
    ScopedEnv c{"CLAUDE_CONFIG_DIR", nullptr};
    ScopedEnv x{"CODEX_HOME", nullptr};
    Homes() {
        dir.write("home/.claude/projects/p/s.jsonl", "{}\n");
        dir.write("home/.claude/projects/p/s.jsonl.zst", "");
        dir.write("home/.claude/projects/p/S.JSONL", "");
        // Shares its first letters with projects, so comparing paths as plain text would take it
        // for part of the root.
        dir.write("home/.claude/projects-evil/e.jsonl", "");
        dir.write("outside/o.jsonl", "");
        dir.write("home/.codex/sessions/a.jsonl", "");
        // Only the packed form of b exists, and only the plain form of a. The table asks for the
        // other form of each and expects ok for codex; c, with neither, is not found.
        dir.write("home/.codex/sessions/b.jsonl.zst", "");
        fs::create_symlink(dir.path() / "outside", home / ".claude/projects/link");
        fs::create_symlink(dir.path() / "outside", home / ".codex/sessions/link");
        fs::create_symlink(dir.path() / "outside/o.jsonl", home / ".claude/projects/p/escape.jsonl");
        fs::create_symlink("s.jsonl", home / ".claude/projects/p/alias.jsonl");
        fs::create_symlink("p", home / ".claude/projects/inner");
        fs::create_directories(home / ".claude/projects/p/sub");
        fs::create_symlink("p/sub", home / ".claude/projects/down");
        fs::create_symlink(dir.path() / "outside/o.jsonl", home / ".codex/sessions/escape.jsonl");
    }
    std::string p(const std::string& rel) const { return (home / rel).string(); }
};

std::string outcome(const std::expected<void, std::string>& s) { return s ? std::string("ok") : s.error(); }

}  // namespace

TEST(ValidateHistoryPath, StepsInOrder) {
    Homes t;
    const std::string enoent = "No such file or directory (os error 2)";
    // 128 letters is the longest identity accepted; the table adds one more and expects a refusal.
    const std::string id128(128, 'a');
    struct Case {
        const char* agent;
        // Not a C string, because one path holds a NUL byte in the middle. Its text after the NUL
        // ends in .jsonl, which gets it past the ending rule and on to the lookup.
        std::string path;
        std::string result;
    };
    // The link down names p/sub, so down/../s.jsonl leads to p/s.jsonl, which exists. Dropping
    // down/.. from the text first would give projects/s.jsonl, which does not, so that row fails
    // if paths are tidied before links are followed.
    const Case cases[] = {
        {"Claude", t.p(".claude/projects/p/s.jsonl"), "Lumen1 supports Codex and Claude Code history only"},
        {"pi", "codex://abc", "Lumen1 supports Codex and Claude Code history only"},
        {"claude", t.p(".claude/projects/p/s.jsonl"), "ok"},
        {"claude", t.p(".claude/projects/p/s.jsonl/"), "Cannot read session: Not a directory (os error 20)"},
        {"claude", t.p(".claude/projects/p/./s.jsonl"), "ok"},
        {"claude", t.p(".claude/projects/p/s.jsonl/."), "Cannot read session: Not a directory (os error 20)"},
        {"claude", t.p(".claude/projects/p/s.jsonl.zst"), "Only persisted session history can be read"},
        {"claude", t.p(".claude/projects/p/S.JSONL"), "Only persisted session history can be read"},
        {"claude", t.p(".claude/projects/p/.."), "Invalid history path"},
        {"claude", "/", "Invalid history path"},
        {"claude", "", "Invalid history path"},
        {"claude", t.p(".claude/projects/p/\xff.jsonl"), "Invalid history path"},
        {"claude", "codex://abc", "Only persisted session history can be read"},
        {"claude", t.p(".claude/projects/p/missing.jsonl"), "Cannot read session: " + enoent},
        {"claude", t.p("../outside/o.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects/link/o.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects-evil/e.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects/p/s.jsonl") + std::string(1, '\0') + "/x.jsonl",
         "Cannot read session: file name contained an unexpected NUL byte"},
        {"codex", "codex://" + id128, "ok"},
        {"codex", "codex://" + id128 + "a", "Invalid Codex history identity"},
        {"codex", "codex://", "Invalid Codex history identity"},
        {"codex", "codex://a.b", "Invalid Codex history identity"},
        {"codex", "CODEX://abc", "Only persisted session history can be read"},
        {"codex", t.p(".codex/sessions/a.jsonl"), "ok"},
        {"codex", t.p(".codex/sessions/a.jsonl.zst"), "ok"},
        {"codex", t.p(".codex/sessions/b.jsonl"), "ok"},
        {"codex", t.p(".codex/sessions/c.jsonl"), "Cannot read session: " + enoent},
        {"codex", t.p(".codex/sessions/link/o.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects/p/escape.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects/p/alias.jsonl"), "ok"},
        {"claude", t.p(".claude/projects/inner/s.jsonl"), "ok"},
        {"claude", t.p(".claude/projects/inner/escape.jsonl"), "Session is outside this agent's history root"},
        {"claude", t.p(".claude/projects/inner/../p/s.jsonl"), "ok"},
        // ".." after a link leaves the folder the link names, not the link's.
        {"claude", t.p(".claude/projects/down/../s.jsonl"), "ok"},
        {"codex", t.p(".codex/sessions/escape.jsonl"), "Session is outside this agent's history root"},
        {"codex", t.p(".codex/sessions/link/o.jsonl.zst"), "Session is outside this agent's history root"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(tallow::validate_history_path(c.agent, c.path)), c.result) << c.path;
    {
        // Folders kept over a batch of checks answer the same, the first time
        // and once kept.
        tallow::CanonicalFolders kept;
        const tallow::CanonicalFolders::Scope scope(&kept);
        for (int round = 0; round < 2; ++round)
            for (const auto& c : cases)
                EXPECT_EQ(outcome(tallow::validate_history_path(c.agent, c.path)), c.result) << c.path << " kept";
    }

    // The root missing: the session path is resolved first.
    ScopedEnv cc("CLAUDE_CONFIG_DIR", (t.dir.path() / "nowhere").c_str());
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", t.p("missing.jsonl"))), "Cannot read session: " + enoent);
    // This file exists, so its lookup succeeds and the missing root is what gets reported; in the
    // check above both are missing and the session's error wins.
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", (t.dir.path() / "outside/o.jsonl").string())),
              "History directory unavailable: " + enoent);
}

TEST(ValidateHistoryPath, KeptFoldersStillLookAtTheFile) {
    Homes t;
    tallow::CanonicalFolders kept;
    const tallow::CanonicalFolders::Scope scope(&kept);
    const std::string s = t.p(".claude/projects/p/s.jsonl"), later = t.p(".claude/projects/p/later.jsonl");
    // Comes first so that the folder p has been through a check before the file in it changes.
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", s)), "ok");
    // The file turned into a link out of the root, then removed, and another
    // one written in the same folder: each check sees the file as it is now.
    fs::remove(s);
    fs::create_symlink(t.dir.path() / "outside/o.jsonl", s);
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", s)), "Session is outside this agent's history root");
    fs::remove(s);
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", s)),
              "Cannot read session: No such file or directory (os error 2)");
    // Asked once before the file exists: had the not found answer been kept, the last check would
    // fail.
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", later)),
              "Cannot read session: No such file or directory (os error 2)");
    t.dir.write("home/.claude/projects/p/later.jsonl", "");
    EXPECT_EQ(outcome(tallow::validate_history_path("claude", later)), "ok");
}

// The key has to be one plain name: ./p is refused although it leads to p, while a trailing slash
// is allowed. System errors come back without the prefix that validate_history_path puts before
// them.
TEST(ValidateProjectKey, OnePlainNameInsideTheRoot) {
    Homes t;
    const std::pair<const char*, std::string> cases[] = {
        {"p", "ok"},
        {"p/", "ok"},
        {"..", "Invalid Claude project identity"},
        {".", "Invalid Claude project identity"},
        {"", "Invalid Claude project identity"},
        {"p/q", "Invalid Claude project identity"},
        {"/p", "Invalid Claude project identity"},
        {"./p", "Invalid Claude project identity"},
        {"missing", "No such file or directory (os error 2)"},
        {"link", "Project is outside history root"},
    };
    for (const auto& [key, result] : cases) EXPECT_EQ(outcome(tallow::validate_project_key("claude", key)), result) << key;
    // The length 3 is given because the literal would otherwise stop at the NUL and become the
    // valid key p.
    EXPECT_EQ(outcome(tallow::validate_project_key("claude", std::string("p\0x", 3))),
              "file name contained an unexpected NUL byte");
    // The rules on the key bind claude alone; for codex even a path upward passes.
    EXPECT_EQ(outcome(tallow::validate_project_key("codex", "../anything")), "ok");
    EXPECT_EQ(outcome(tallow::validate_project_key("CLAUDE", "p")), "Lumen1 supports Codex and Claude Code history only");
}

// Label, scheme, host and port must all match. The scheme may be in capitals, an empty port after
// the colon counts as none, and path, query and fragment make no difference; without the two
// slashes the URL has no host to match.
TEST(IsTrustedMainWindow, LabelSchemeHostAndPort) {
    const std::pair<tallow::CallingWindow, bool> cases[] = {
        {{"main", "tallowmere://localhost/"}, true},
        {{"main", "tallowmere://localhost"}, true},
        {{"main", "TALLOWMERE://localhost/index.html?x#y"}, true},
        {{"main", "tallowmere://localhost:/"}, true},
        {{"other", "tallowmere://localhost/"}, false},
        {{"main", std::nullopt}, false},
        {{"main", "http://localhost/"}, false},
        {{"main", "tallowmere://localhost:8080/"}, false},
        {{"main", "tallowmere://example.com/"}, false},
        {{"main", "tallowmere://localhost.evil/"}, false},
        {{"main", "tallowmere:localhost/"}, false},
        {{"main", ""}, false},
    };
    for (const auto& [w, trusted] : cases)
        EXPECT_EQ(tallow::is_trusted_main_window(w), trusted) << w.label << " " << w.url.value_or("<none>");
}
