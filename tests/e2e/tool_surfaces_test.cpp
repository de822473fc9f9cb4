// tool_surfaces through tallowmere-call: the agents' configuration locations
// for no workspace and for a discovered one, and the workspace refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Builds one expected entry of mcpSources with all its members, since the tests compare whole
// entries. In the lists below the entries run from the highest precedence to the lowest: 300, 200,
// 100. Only the Codex project file is expected to be conditional.
json source(const std::string& path, const char* scope, const char* origin, const char* format, bool writable,
            bool exists, int precedence, bool conditional = false) {
    return {{"path", path},         {"scope", scope},     {"origin", origin},           {"format", format},
            {"writable", writable}, {"exists", exists},   {"precedence", precedence},   {"conditional", conditional}};
}

// A Claude Code project whose sessions ran in `folder`.
void claude_project(const tme2e::CallHome& h, const fs::path& folder) {
    // The folder's path with each slash turned into a dash names the project, so /h/work/app
    // becomes -h-work-app.
    std::string dir = folder.string();
    for (char& c : dir)
        if (c == '/') c = '-';
    // The name cannot be turned back, as /a-b and /a/b both give -a-b; the exact folder is in the
    // line's cwd.
    h.write(".claude/projects/" + dir + "/s.jsonl",
            json{{"type", "user"}, {"cwd", folder.string()}, {"message", {{"content", "hi"}}}}.dump() + "\n");
}

}  // namespace

TEST(ToolSurfaces, WithoutWorkspace) {
    tme2e::CallHome h;
    const std::string H = h.home().string();
    auto r = h.call("tool_surfaces", R"({"cwd":null})");
    ASSERT_TRUE(r.ok) << r.error;
    // The home is empty at this point, so the file is reported with exists false but still as
    // writable.
    const json claude_user = source(H + "/.claude.json", "user", "own", "jsonServers", true, false, 100);
    // Both agents are listed, Claude Code first, even though neither is installed. Later checks
    // rely on that order when they use index 0 and 1.
    const json expected = json::array(
        {{{"agent", "claude"},
          {"installed", false},
          {"capabilities", {{"mcp", true}, {"skills", true}, {"hooks", false}, {"globalMemo", false}}},
          {"mcpConfigPath", H + "/.claude.json"},
          {"mcpSources", {claude_user}},
          {"skillsDir", H + "/.claude/skills"},
          {"hooksConfigPath", nullptr},
          {"memoPath", nullptr},
          {"memoExtraSources", json::array()},
          {"memoFallback", nullptr}},
         {{"agent", "codex"},
          {"installed", false},
          {"capabilities", {{"mcp", true}, {"skills", true}, {"hooks", false}, {"globalMemo", false}}},
          {"mcpConfigPath", H + "/.codex/config.toml"},
          {"mcpSources", {source(H + "/.codex/config.toml", "user", "own", "tomlServers", true, false, 100)}},
          {"skillsDir", H + "/.codex/skills"},
          {"hooksConfigPath", nullptr},
          {"memoPath", nullptr},
          {"memoExtraSources", json::array()},
          {"memoFallback", nullptr}}});
    // Comparing json values does not see the order of members, as nlohmann::json sorts them by
    // key. That is why the raw output is compared as well, where position 0 means that it starts
    // with the given text.
    EXPECT_EQ(r.value, expected);
    // Members in their order, every one present.
    EXPECT_EQ(r.stdout_text.find(R"({"ok":true,"value":[{"agent":"claude","installed":false,"capabilities":{"mcp":true,)"
                                 R"("skills":true,"hooks":false,"globalMemo":false},"mcpConfigPath":)"),
              0u)
        << r.stdout_text;
    // A missing cwd and an empty one both mean no workspace, just like null.
    EXPECT_EQ(h.call("tool_surfaces", "{}").value, expected);
    EXPECT_EQ(h.call("tool_surfaces", R"({"cwd":""})").value, expected);

    // Claude Code counts as installed by its ".claude.json" alone; Codex by its folder.
    h.write(".claude.json", "{}");
    // The folder stays empty: no config.toml is needed for Codex to count as installed.
    fs::create_directories(h.home() / ".codex");
    r = h.call("tool_surfaces", "{}");
    EXPECT_EQ(r.value[0]["installed"], true);
    EXPECT_EQ(r.value[0]["mcpSources"][0]["exists"], true);
    EXPECT_EQ(r.value[1]["installed"], true);

    // A moved Claude Code folder F holds its ".claude.json" inside.
    const fs::path F = h.home() / "moved";
    // The folder F is not created, and the ".claude.json" written above stays in the home.
    // Installed and exists going back to false shows that the old place no longer counts once the
    // variable is set.
    h.set_env("CLAUDE_CONFIG_DIR", F.string());
    r = h.call("tool_surfaces", "{}");
    EXPECT_EQ(r.value[0]["mcpConfigPath"], F.string() + "/.claude.json");
    EXPECT_EQ(r.value[0]["skillsDir"], F.string() + "/skills");
    EXPECT_EQ(r.value[0]["installed"], false);
    EXPECT_EQ(r.value[0]["mcpSources"][0]["exists"], false);
}

TEST(ToolSurfaces, DiscoveredWorkspaceSources) {
    tme2e::CallHome h;
    const std::string H = h.home().string();
    const fs::path P = h.home() / "work" / "app";
    fs::create_directories(P / ".codex");
    // This session is what makes P a discovered workspace; the folder alone would be refused, as
    // WorkspaceRefusals shows.
    claude_project(h, P);
    h.write("work/app/.mcp.json", "{}");
    fs::create_directories(P / ".codex/config.toml");  // a folder is no configuration file

    // One folder spelled three ways: plain, with a slash at the end, and with doubled slashes. All
    // are accepted, and the project paths in the answer keep the caller's spelling, adding a slash
    // only where none ends it.
    for (const std::string cwd : {P.string(), P.string() + "/", H + "//work//app"}) {
        auto r = h.call("tool_surfaces", json{{"cwd", cwd}}.dump());
        ASSERT_TRUE(r.ok) << cwd << ": " << r.error;
        // The user's ".claude.json" appears twice, as the local source at 300 and as the user
        // source at 100, with different formats. The project's ".mcp.json" stands between them and
        // is the only one that exists.
        EXPECT_EQ(r.value[0]["mcpSources"],
                  json::array({source(H + "/.claude.json", "local", "own", "jsonProjectServers", false, false, 300),
                               source(cwd + (cwd.ends_with('/') ? "" : "/") + ".mcp.json", "project", "shared",
                                      "jsonServers", false, true, 200),
                               source(H + "/.claude.json", "user", "own", "jsonServers", true, false, 100)}))
            << cwd;
        EXPECT_EQ(r.value[1]["mcpSources"],
                  json::array({source(cwd + (cwd.ends_with('/') ? "" : "/") + ".codex/config.toml", "project", "own",
                                      "tomlServers", false, false, 200, true),
                               source(H + "/.codex/config.toml", "user", "own", "tomlServers", true, false, 100)}))
            << cwd;
    }

    // A workspace only Codex knows.
    const fs::path Q = h.home() / "codex-only";
    // The folder has to exist, or the call would be refused as no longer available before its
    // Codex session could matter.
    fs::create_directories(Q);
    h.write(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-a.jsonl",
            json{{"timestamp", "2025-03-01T10:00:00Z"},
                 {"type", "session_meta"},
                 {"payload", {{"id", "a"}, {"cwd", Q.string()}, {"timestamp", "2025-03-01T10:00:00Z"}}}}
                    .dump() +
                "\n");
    auto q = h.call("tool_surfaces", json{{"cwd", Q.string()}}.dump());
    ASSERT_TRUE(q.ok) << q.error;
    EXPECT_EQ(q.value[1]["mcpSources"][0]["path"], Q.string() + "/.codex/config.toml");
}

TEST(ToolSurfaces, WorkspaceRefusals) {
    tme2e::CallHome h;
    const fs::path P = h.home() / "work" / "app";
    fs::create_directories(P);
    claude_project(h, P);
    fs::create_directories(h.home() / "other");
    // It exists but no session ran in it, so the refusal must be the one for an undiscovered
    // workspace, despite the listed "app" beside it.
    fs::create_directories(h.home() / "work" / "App");  // letter case counts
    // With this link, via/app and work/app are the same folder on disk.
    fs::create_directory_symlink(h.home() / "work", h.home() / "via");
    claude_project(h, h.home() / "via" / "app");  // listed, but reached through a link
    h.write("file", "x");
    // A session is listed for this path, but a plain file cannot be a workspace.
    claude_project(h, h.home() / "file");

    const std::string H = h.home().string();
    // A path with ".." is refused even though it leads to the listed folder. "gone" has no session
    // either, yet it is reported as unavailable, so a missing folder is noticed before an
    // undiscovered one. The link's error names the link itself, H + "/via", and not the path that
    // was asked for.
    struct Case {
        std::string cwd, error;
    } cases[] = {
        {"work/app", "Expected an absolute path within the selected tool scope"},
        {H + "/work/../work/app", "Expected an absolute path within the selected tool scope"},
        {H + "/gone", "The selected workspace is no longer available"},
        {H + "/file", "The selected workspace is no longer available"},
        {H + "/other", "Select a discovered Codex or Claude Code workspace first"},
        {H + "/work/App", "Select a discovered Codex or Claude Code workspace first"},
        {H + "/via/app", "Symbolic link is outside the managed path boundary: " + H + "/via"},
    };
    for (const auto& c : cases) {
        auto r = h.call("tool_surfaces", json{{"cwd", c.cwd}}.dump());
        EXPECT_FALSE(r.ok) << c.cwd;
        EXPECT_EQ(r.error, c.error) << c.cwd;
    }
    // A cwd of the wrong type fails as an argument error naming the argument and the command, and
    // not as one of the workspace refusals above.
    EXPECT_NE(h.call("tool_surfaces", R"({"cwd":7})").error.find("invalid args `cwd` for command `tool_surfaces`"),
              std::string::npos);
}
