// list_projects, list_sessions, session_usage and session_last_prompt through
// tallowmere-call against small Claude Code homes.
#include <gtest/gtest.h>

#include <string>

#include "e2e/call_runner.hpp"

using tme2e::CallHome;

namespace {

// The path is relative to the test's home and ends in a slash so a file name can be appended. The
// folder name is /home/me/app with its slashes turned into dashes, and that same name is the
// dirName in replies and the projectKey in requests.
const std::string kProject = ".claude/projects/-home-me-app/";

// Puts the absolute path between quotes without escaping it, so it only suits paths that hold no
// quote or backslash.
std::string path_json(const CallHome& h, const std::string& rel) {
    return "\"" + (h.home() / rel).string() + "\"";
}

}  // namespace

TEST(ClaudeListingCommands, ProjectsAndPages) {
    CallHome h;
    // Nothing has been written to the home yet: a home without history gives an empty list and not
    // an error.
    EXPECT_EQ(h.call("list_projects", R"({"agent":"claude"})").stdout_text, "{\"ok\":true,\"value\":[]}\n");
    EXPECT_EQ(h.call("list_projects", R"({"agent":"pi"})").error, "Lumen1 supports Codex and Claude Code history only");

    h.write(kProject + "a.jsonl", R"({"type":"user","cwd":"/home/me/app","message":{"content":"first"}})" "\n");
    h.write(kProject + "b.jsonl", R"({"type":"custom-title","customTitle":"Named"})" "\n");
    // Lies below the folder of session a, so it must not raise the count: sessionCount stays 2,
    // for a.jsonl and b.jsonl.
    h.write(kProject + "a/subagents/agent-x.jsonl", "{}\n");
    // The part before "--claude-worktrees-" is the parent project and the part after it the
    // worktree's name, so this folder gives "-home-me-app" and "wt", in a row of its own.
    h.write(".claude/projects/-home-me-app--claude-worktrees-wt/c.jsonl", "{}\n");
    auto projects = h.call("list_projects", R"({"agent":"claude","includeCodexInternal":null})");
    ASSERT_TRUE(projects.ok) << projects.error;
    ASSERT_EQ(projects.value.size(), 2u);
    // The rows are told apart by dirName, so the test does not depend on their order.
    for (const auto& row : projects.value) {
        if (row["dirName"] == "-home-me-app") {
            // Keys in field order; no worktree fields on a plain project.
            const std::string text = R"({"dirName":"-home-me-app","displayPath":"/home/me/app","sessionCount":2,"lastModified":)" +
                                     row["lastModified"].dump() + R"(,"exists":false,"bookmarked":false})";
            // Compared as raw text because the parsed JSON object sorts its keys and would hide
            // their order. Only lastModified is taken from the reply itself, since it differs from
            // run to run.
            EXPECT_NE(projects.stdout_text.find(text), std::string::npos) << projects.stdout_text;
        } else {
            EXPECT_EQ(row["parentDirName"], "-home-me-app");
            EXPECT_EQ(row["worktreeName"], "wt");
        }
    }

    // 1000 is the largest page accepted; the first error case below asks for one more.
    auto page = h.call("list_sessions", R"({"agent":"claude","projectKey":"-home-me-app","offset":0,"limit":1000})");
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.value["total"], 2);
    ASSERT_EQ(page.value["sessions"].size(), 2u);
    for (const auto& s : page.value["sessions"]) {
        EXPECT_TRUE(s["id"] == "a" || s["id"] == "b");
        // Session a has no title record and takes its first user message, while b takes its
        // customTitle.
        EXPECT_EQ(s["title"], s["id"] == "a" ? "first" : "Named");
        EXPECT_TRUE(s["codexAppListRank"].is_null());
    }
    // The second case breaks two rules at once, a slash in the key and a limit of 1001, and
    // expects the key's error: the key is checked before the limit.
    struct Case {
        std::string args, error;
    } errors[] = {
        {R"({"agent":"claude","projectKey":"-home-me-app","offset":0,"limit":1001})", "Session page limit exceeds 1000"},
        {R"({"agent":"claude","projectKey":"a/b","offset":0,"limit":1001})", "Invalid Claude project identity"},
        {R"({"agent":"pi","projectKey":"x","offset":0,"limit":1})", "Lumen1 supports Codex and Claude Code history only"},
    };
    for (const auto& c : errors) EXPECT_EQ(h.call("list_sessions", c.args).error, c.error) << c.args;
}

TEST(ClaudeListingCommands, UsageAndLastPrompt) {
    CallHome h;
    // Four different numbers, so a swapped field would show; together they make 1 + 2 + 3 + 4 =
    // 10.
    const std::string usage = R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4})";
    const std::string assistant = R"({"type":"assistant","message":{"id":"m","usage":)" + usage + "}}\n";
    // After the real prompt come a user record holding only a tool result and a last line cut off
    // in mid-string. The last prompt has to be found behind both.
    h.write(kProject + "s.jsonl", R"({"type":"user","message":{"content":"  the real ask  "}})" "\n" + assistant +
                                      assistant + R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})" "\n" +
                                      "{\"type\":\"user\",\"message\":{\"content\":\"half");
    const std::string args = R"({"agent":"claude","path":)" + path_json(h, kProject + "s.jsonl") + "}";
    // The two lines are one response streamed twice (the same message id): counted once.
    auto u = h.call("session_usage", args);
    // Counting both assistant lines would give a total of 20. Fields the record lacks are printed
    // as 0, not left out.
    EXPECT_EQ(u.stdout_text,
              R"({"ok":true,"value":{"inputTokens":1,"outputTokens":2,"cacheCreationInputTokens":3,"cacheCreation1hInputTokens":0,"cacheReadInputTokens":4,"reasoningOutputTokens":0,"total":10}})" "\n");
    auto p = h.call("session_last_prompt", args);
    // The spaces around the text in the record are trimmed.
    EXPECT_EQ(p.value, "the real ask");

    // With no user record at all the call still succeeds, and its value is null.
    h.write(kProject + "none.jsonl", assistant);
    EXPECT_EQ(h.call("session_last_prompt", R"({"agent":"claude","path":)" + path_json(h, kProject + "none.jsonl") + "}")
                  .stdout_text,
              "{\"ok\":true,\"value\":null}\n");

    // A bad byte ends the sum: the lines before it still count.
    h.write(kProject + "bad.jsonl", assistant + "{\"x\":\"\xff\"}\n" + assistant);
    auto bad = h.call("session_usage", R"({"agent":"claude","path":)" + path_json(h, kProject + "bad.jsonl") + "}");
    EXPECT_EQ(bad.value["total"], 10);

    // The content is the same as in the accepted files, so only the location can cause the
    // refusal. Being inside the home is not enough: the file must lie under the agent's history
    // root.
    h.write("elsewhere/x.jsonl", assistant);
    EXPECT_EQ(h.call("session_usage", R"({"agent":"claude","path":)" + path_json(h, "elsewhere/x.jsonl") + "}").error,
              "Session is outside this agent's history root");
    EXPECT_EQ(h.call("session_last_prompt", R"({"agent":"claude","path":)" + path_json(h, "elsewhere/x.jsonl") + "}").error,
              "Session is outside this agent's history root");
}
