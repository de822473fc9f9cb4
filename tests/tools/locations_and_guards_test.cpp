// Tool locations of both agents and the path guards every tool function
// passes: managed-path checks and the bounded read of one regular file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tools/guards.hpp"
#include "tools/tool_paths.hpp"

namespace fs = std::filesystem;
using tmtest::IsolatedEnv;
using tmtest::ScopedEnv;

namespace {

// Flattens each location to "path scope origin", so one comparison of vectors covers all three
// parts and their order, and a failure prints readable text.
std::vector<std::string> store_paths(const std::vector<tallow::StoreLocation>& v) {
    std::vector<std::string> out;
    for (const auto& s : v)
        out.push_back(s.path.string() + " " + std::string(tallow::json_name(s.scope)) + " " +
                      std::string(tallow::json_name(s.origin)));
    return out;
}

}  // namespace

TEST(ToolLocations, StoresHomesAndInstalled) {
    // Has to live as long as the test: the expected paths are built from its home folder, not from
    // that of the user who runs the tests.
    IsolatedEnv env;
    const std::string H = env.home().string();
    const auto* claude = tallow::tool_paths_for("claude");
    const auto* codex = tallow::tool_paths_for("codex");
    ASSERT_NE(claude, nullptr);
    ASSERT_NE(codex, nullptr);
    // Names are looked up exactly: another letter case, an empty name or a trailing space gives a
    // null pointer, not a near match.
    for (const char* none : {"Claude", "", "codex "}) EXPECT_EQ(tallow::tool_paths_for(none), nullptr) << none;

    const fs::path P = "/w/p";
    EXPECT_EQ(store_paths(*claude->skill_stores(P)),
              (std::vector<std::string>{H + "/.claude/skills user own", "/w/p/.claude/skills project own"}));
    // Without a project only the user stores are listed. Codex has two of them, its own first and
    // then the shared one.
    EXPECT_EQ(store_paths(*codex->skill_stores(std::nullopt)),
              (std::vector<std::string>{H + "/.codex/skills user own", H + "/.agents/skills user shared"}));
    {
        // A variable that is set but empty counts as not set, so the path falls back to the home
        // folder.
        ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
        EXPECT_EQ(claude->user_mcp_config()->string(), H + "/.claude.json");
        // Ends with the block, so the later checks see the default folder again.
        ScopedEnv moved("CODEX_HOME", "/cx");
        EXPECT_EQ(codex->user_mcp_config()->string(), "/cx/config.toml");
        // The shared store stays in the home folder.
        EXPECT_EQ(store_paths(*codex->skill_stores(P)),
                  (std::vector<std::string>{"/cx/skills user own", H + "/.agents/skills user shared",
                                            "/w/p/.codex/skills project own"}));
    }
    // Claude Code's local and user sources are the same file and differ only
    // where they must.
    auto sources = *claude->mcp_sources(P);
    ASSERT_EQ(sources.size(), 3u);
    // Index 0 and index 2 share one file, and the project's .mcp.json stands between them. Code
    // that tells the sources apart by path alone would merge the outer two.
    EXPECT_EQ(sources[0].path, sources[2].path);
    EXPECT_EQ(sources[1].path, "/w/p/.mcp.json");

    // A configuration home that is a file does not make an agent installed;
    // a link to the user file does.
    EXPECT_FALSE(tallow::tool_installed(*claude));
    tmtest::write_bytes(env.home() / ".claude", "not a folder");
    EXPECT_FALSE(tallow::tool_installed(*claude));
    tmtest::write_bytes(env.home() / "real.json", "{}");
    fs::create_symlink(env.home() / "real.json", env.home() / ".claude.json");
    EXPECT_TRUE(tallow::tool_installed(*claude));
    EXPECT_TRUE(claude->mcp_sources(std::nullopt)->at(0).exists);

    // Both variables that could supply a home are taken away, so CODEX_HOME has to be enough by
    // itself.
    ScopedEnv no_home("TALLOWMERE_TEST_HOME", nullptr);
    ScopedEnv no_profile("HOME", nullptr);
    ScopedEnv set("CODEX_HOME", "/cx");
    EXPECT_EQ(codex->config_home()->string(), "/cx");  // needs no home
}

TEST(PathGuards, ManagedPathChecks) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    fs::create_directories(R / "real/inner");
    fs::create_directory_symlink(R / "real", R / "link");
    tmtest::write_bytes(R / "file", "x");
    struct Case {
        std::string path;
        // Excuses only a link in the last place. "/link" passes with it, but "/link/inner" fails
        // even so, because there the link is a folder on the way.
        bool allow_final_link;
        std::string error;  // empty: passes
    } cases[] = {
        {"relative/path", false, "Expected an absolute path within the selected tool scope"},
        {"", false, "Expected an absolute path within the selected tool scope"},
        {R.string() + "/./real", false, "Expected an absolute path within the selected tool scope"},
        {R.string() + "/real/..", false, "Expected an absolute path within the selected tool scope"},
        {R.string() + "/real/inner", false, ""},
        {R.string() + "//real///inner/", false, ""},
        {R.string() + "/missing/deeper/still", false, ""},
        {R.string() + "/link", true, ""},
        {R.string() + "/link", false, "Symbolic link is outside the managed path boundary: " + R.string() + "/link"},
        {R.string() + "/link/inner", true, "Symbolic link is outside the managed path boundary: " + R.string() + "/link"},
        {R.string() + "/file/under", false, "Cannot inspect " + R.string() + "/file/under: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // "." and ".." parts are refused rather than resolved, while repeated or trailing slashes
        // and parts that do not exist yet are accepted. A regular file used as a folder gives the
        // system's own error, number 20 (ENOTDIR).
        auto r = tallow::check_managed_path(c.path, c.allow_final_link);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.path;
    }
    // The comparison is looser than the check above: it ignores "." parts and extra slashes. It
    // still tells letter case apart, and a relative path never equals an absolute one.
    EXPECT_TRUE(tallow::same_managed_path("/a//b/./c/", "/a/b/c"));
    EXPECT_FALSE(tallow::same_managed_path("/a/B", "/a/b"));
    EXPECT_FALSE(tallow::same_managed_path("a/b", "/a/b"));
}

TEST(PathGuards, ReadManagedFile) {
    tmtest::TempDir dir;
    const fs::path R = dir.path();
    tmtest::write_bytes(R / "ten", "0123456789");
    tmtest::write_bytes(R / "eleven", "0123456789A");
    fs::create_directories(R / "folder");
    fs::create_symlink(R / "ten", R / "link");
    ASSERT_EQ(::mkfifo((R / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string bytes;  // when no error
        std::string error;
    } cases[] = {
        {"ten", "0123456789", ""},
        {"eleven", "", "File exceeds the tool management size limit: " + (R / "eleven").string()},
        {"folder", "", "Expected a regular file at " + (R / "folder").string()},
        {"fifo", "", "Expected a regular file at " + (R / "fifo").string()},  // never opened, so never waits
        {"link", "", "Symbolic link is outside the managed path boundary: " + (R / "link").string()},
    };
    for (const auto& c : cases) {
        // The limit is 10 bytes and is itself allowed: "ten" has exactly 10 and is read, "eleven"
        // has one more and is refused.
        auto r = tallow::read_managed_file(R / c.name, 10);
        if (c.error.empty()) {
            // Two layers: the outer one says whether reading failed, the inner one whether there
            // was a file. Both must hold before the bytes are taken out with **r.
            ASSERT_TRUE(r && *r) << c.name;
            EXPECT_EQ(**r, c.bytes);
        } else {
            // The word "read" matches none of the expected errors, so a read that wrongly succeeds
            // shows up as a plain mismatch.
            EXPECT_EQ(r ? std::string("read") : r.error(), c.error) << c.name;
        }
    }
    auto missing = tallow::read_managed_file(R / "missing", 10);
    // A missing file is not an error: the call succeeds and the inner value is empty. Callers have
    // to test both layers.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto empty = tallow::read_managed_file(R / "ten", 0);
    EXPECT_EQ(empty.error(), "File exceeds the tool management size limit: " + (R / "ten").string());
}
