#include <gtest/gtest.h>

#include "agents/codex/child_threads.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// With no parent given, source is left out entirely, so the rollout says nothing about where the
// thread came from.
std::string meta(const std::string& id, const std::string& ts, const std::string& parent = "") {
    std::string source = parent.empty() ? "" : R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":")" + parent + R"("}}})";
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","timestamp":")" + ts + "\"" + source + "}}\n";
}

struct Home {
    tmtest::IsolatedEnv env;
    fs::path root() const { return env.home() / ".codex"; }
    std::string rollout(const std::string& name, const std::string& text) const {
        fs::path p = root() / "sessions/2025/01/01" / name;
        codextest::write_bytes(p, text);
        return p.string();
    }
    // values goes into the statement as it is, as a list of rows such as ('p','c'). The tables are
    // made only if they are missing, so edges can be added in several calls.
    void edges(const std::string& values) const {
        codextest::sql_run(root() / "state_5.sqlite",
                           "CREATE TABLE IF NOT EXISTS threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                           "CREATE TABLE IF NOT EXISTS thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
                           "INSERT INTO thread_spawn_edges VALUES " + values + ";");
    }
};

}  // namespace

TEST(ChildThreads, ResolvesOnlyDirectlyLinkedReadableChildren) {
    Home h;
    fs::create_directories(h.root() / "sessions");
    h.rollout("rollout-2025-01-01T00-00-00-other.jsonl", meta("c-other", "2025-01-01T00:00:00Z", "someone-else"));
    h.rollout("rollout-2025-01-01T00-00-00-plain.jsonl", meta("c-plain", "2025-01-01T00:00:00Z"));
    h.rollout("rollout-2025-01-01T00-00-00-named.jsonl", meta("c-named", "2025-01-01T00:00:00Z", "p"));
    auto early = h.rollout("rollout-2025-01-01T00-00-01-multi.jsonl", meta("c-multi", "2025-01-01T00:00:01Z", "p"));
    h.rollout("rollout-2025-01-01T00-00-05-multi.jsonl", meta("c-multi", "2025-01-01T00:00:05Z", "p"));
    // c-named and c-multi get no edge, so they can be linked only by their rollouts. c-db and
    // c-nowhere have an edge but no rollout.
    h.edges("('p','c-other'),('p','c-plain'),('p','c-db'),('p','c-nowhere')");
    codextest::sql_run(h.root() / "thread_history_1.sqlite",
                       "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
                       "item_id TEXT, rollout_ordinal INTEGER);"
                       "INSERT INTO thread_items VALUES ('c-db','{}',1,'t','i',1);");

    auto map = resolve_thread_locator(h.root(), "p", {"c-other", "c-plain", "c-named", "c-multi", "c-db", "c-nowhere", "p"});
    EXPECT_FALSE(map.count("c-other"));  // its rollout names another parent, edge or not
    EXPECT_TRUE(map.count("c-plain"));   // edge, rollout without a parent
    EXPECT_TRUE(map.count("c-named"));   // rollout names this parent, no edge
    EXPECT_EQ(map["c-multi"], early);    // earliest file of the thread
    EXPECT_EQ(map["c-db"], "codex://c-db");
    // An edge is not enough: with neither a rollout nor stored items there is nothing to read. The
    // parent's own id, asked for as a child, is left out too.
    EXPECT_FALSE(map.count("c-nowhere"));
    EXPECT_FALSE(map.count("p"));
    EXPECT_TRUE(resolve_thread_locator(h.root(), "bad parent", {"c-plain"}).empty());
}

TEST(ChildThreads, SpawnCallIds) {
    // Both kinds of tool call count. An empty call id, a name in other letter case, or the same
    // payload under event_msg gives no id.
    struct Case { const char* json; std::optional<std::string> id; } cases[] = {
        {R"({"type":"response_item","payload":{"type":"function_call","name":"spawn_agent","call_id":"c1"}})", "c1"},
        {R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"spawn_agent","call_id":"c2"}})", "c2"},
        {R"({"type":"response_item","payload":{"type":"function_call","name":"spawn_agent","call_id":""}})", std::nullopt},
        {R"({"type":"response_item","payload":{"type":"function_call","name":"Spawn_agent","call_id":"c"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"function_call","name":"spawn_agent","call_id":"c"}})", std::nullopt},
    };
    simdjson::dom::parser parser;
    // The parsed element belongs to the parser and holds only until its next parse, so each one is
    // used up within its round.
    for (const auto& c : cases) EXPECT_EQ(spawn_agent_call_id(parser.parse(std::string(c.json)).value()), c.id) << c.json;
}

TEST(ChildThreads, ParentErrors) {
    Home h;
    fs::create_directories(h.root() / "sessions");
    // A success becomes "<ok>", which equals none of the messages, so an unexpected success fails
    // the comparison and shows in its output.
    auto err = [&](const std::string& parent, const std::string& child) {
        auto r = read_child_thread(h.root(), parent, child);
        return r ? std::string("<ok>") : r.error();
    };
    EXPECT_EQ(err("codex://", "c"), "Invalid Codex history path");
    EXPECT_EQ(err("codex://p", "c"), "Codex parent history is unavailable");
    EXPECT_EQ(err((h.root() / "sessions/none.jsonl").string(), "c"), "Codex parent history is outside its root or unavailable");
    auto outside = h.env.root() / "outside.jsonl";
    // A well-formed rollout, so the refusal is due to its place outside the root. It shares its
    // message with the missing file above.
    codextest::write_bytes(outside, meta("p", "2025-01-01T00:00:00Z"));
    EXPECT_EQ(err(outside.string(), "c"), "Codex parent history is outside its root or unavailable");
    auto bad_id = h.rollout("rollout-2025-01-01T00-00-00-bad.jsonl", meta("bad id", "2025-01-01T00:00:00Z"));
    EXPECT_EQ(err(bad_id, "c"), "Codex parent thread identity is unavailable");
    // The parent is the same bad one as above, yet the child's error comes back: the child id is
    // checked before the parent's identity.
    EXPECT_EQ(err(bad_id, "é"), "Invalid Codex child thread identity");
}
