// list_projects, list_sessions, session_usage and session_last_prompt for Codex
// end to end: the real tallowmere-call binary against a Codex home written here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tme2e::lines_text;

namespace {

// The outer type is fixed as event_msg; what kind of event it is stands in the payload's own type.
json ev(const std::string& ts, json payload) { return {{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}; }
// The same time is written on the record and inside its payload, so the two cannot disagree.
json meta(const std::string& id, const std::string& cwd, const std::string& ts) {
    return {{"timestamp", ts}, {"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd}, {"timestamp", ts}}}};
}
// A token_count payload, to be wrapped by ev().
json total(uint64_t in, uint64_t out) {
    return {{"info", {{"total_token_usage", {{"input_tokens", in}, {"output_tokens", out}}}}}, {"type", "token_count"}};
}

}  // namespace

TEST(CodexListingCommands, ProjectsPagesUsageAndLastPrompt) {
    tme2e::CallHome home;
    fs::path proj = home.home() / "proj";
    // The folder has to exist on disk, because the listing must report it with exists set to true.
    fs::create_directories(proj);
    std::string cwd = proj.string();
    // The same 100 and 10 tokens appear twice, in the token_count event and in the
    // token_usage_record. The usage checked below is 100 and 10, so they must be counted once.
    home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-a.jsonl",
               lines_text({meta("a", cwd, "2025-03-01T10:00:00Z"),
                           ev("2025-03-01T10:00:01Z", {{"type", "user_message"}, {"message", "Fix the parser"}}),
                           ev("2025-03-01T10:00:02Z", total(100, 10)),
                           {{"timestamp", "2025-03-01T10:00:03Z"}, {"type", "token_usage_record"},
                            {"payload", {{"usage", {{"input_tokens", 100}, {"output_tokens", 10}}}, {"response_id", "r"}}}},
                           ev("2025-03-01T10:00:04Z", {{"type", "agent_message"}, {"message", "Done"}})}));
    fs::path b = home.write(".codex/sessions/2025/03/02/rollout-2025-03-02T10-00-00-b.jsonl",
                            lines_text({meta("b", cwd, "2025-03-02T10:00:00Z"),
                                        ev("2025-03-02T10:00:01Z", {{"type", "user_message"}, {"message", "Later"}})}));
    // Lies in the archive folder and names a working folder that does not exist, so it serves both
    // the archived listing and its exists value of false.
    home.write(".codex/archived_sessions/rollout-2025-03-03T10-00-00-c.jsonl",
               lines_text({meta("c", "/vanished/folder", "2025-03-03T10:00:00Z")}));

    auto projects = home.call("list_projects", R"({"agent":"codex"})");
    ASSERT_TRUE(projects.ok) << projects.error << projects.stderr_text;
    ASSERT_EQ(projects.value.size(), 1u);
    EXPECT_EQ(projects.value[0]["dirName"], cwd);
    EXPECT_EQ(projects.value[0]["sessionCount"], 2);
    // This is 2025-03-02T10:00:01Z in milliseconds, the time of session b's last record. The time
    // at which the test wrote the file plays no part.
    EXPECT_EQ(projects.value[0]["lastModified"], 1740909601000);
    EXPECT_EQ(projects.value[0]["exists"], true);

    auto archived = home.call("list_projects", R"({"agent":"codex","includeCodexArchived":true})");
    ASSERT_TRUE(archived.ok) << archived.error;
    ASSERT_EQ(archived.value.size(), 2u);
    // The archived session is from 3 March, later than the other project's last record on 2 March,
    // so its project comes first.
    EXPECT_EQ(archived.value[0]["dirName"], "/vanished/folder");
    EXPECT_EQ(archived.value[0]["exists"], false);

    json args = {{"agent", "codex"}, {"projectKey", cwd}, {"offset", 0}, {"limit", 10}};
    auto page = home.call("list_sessions", args.dump());
    ASSERT_TRUE(page.ok) << page.error;
    EXPECT_EQ(page.value["total"], 2);
    ASSERT_EQ(page.value["sessions"].size(), 2u);
    // Newest first: b is from 2 March and a from 1 March.
    EXPECT_EQ(page.value["sessions"][0]["id"], "b");
    EXPECT_EQ(page.value["sessions"][1]["title"], "Fix the parser");
    // Session a's user message and agent message are counted; its metadata and token records are
    // not.
    EXPECT_EQ(page.value["sessions"][1]["messageCount"], 2);
    // Taken from the listing, so the next call also shows that a listed path is accepted as it
    // stands.
    std::string a_path = page.value["sessions"][1]["path"];

    auto usage = home.call("session_usage", json{{"agent", "codex"}, {"path", a_path}}.dump());
    ASSERT_TRUE(usage.ok) << usage.error;
    EXPECT_EQ(usage.value["inputTokens"], 100);
    EXPECT_EQ(usage.value["outputTokens"], 10);
    EXPECT_EQ(usage.value["total"], 110);

    auto prompt = home.call("session_last_prompt", json{{"agent", "codex"}, {"path", b.string()}}.dump());
    ASSERT_TRUE(prompt.ok) << prompt.error;
    EXPECT_EQ(prompt.value, "Later");
}
