// MCP calls of Code Mode cells read from Codex trace bundles, and how a
// session's MCP calls from its items, its executed calls and the bundles are
// merged so that each call counts once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "llm_trace/codex_mcp_calls.hpp"
#include "stats/run/history_stats.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// The reader test writes bundles of JSON lines under an isolated home and checks which calls
// read_trace_mcp_calls() takes from them; the merge test skips the disk and hands ready-made calls
// to merge_mcp_calls(). On the reader's side, the text builders nest: a payload goes into an
// envelope that names its thread and rollout, and the envelopes joined make one trace.jsonl. The
// two ids in a payload have to agree across lines, since a tool call names its cell and later
// events name the tool call.
std::string line(const std::string& rollout, const std::string& payload, const std::string& thread = "t1") {
    return R"({"thread_id":")" + thread + R"(","rollout_id":")" + rollout + R"(","wall_time_unix_ms":5,"payload":)" +
           payload + "}\n";
}

// The runtime id c1 is the one started() names as its requester, and call-1 is the key the test
// expects on the calls read back.
const std::string kCell = R"({"type":"code_cell_started","runtime_cell_id":"c1","model_visible_call_id":"call-1"})";

std::string started(const std::string& tool_call) {
    return R"({"type":"tool_call_started","tool_call_id":")" + tool_call +
           R"(","requester":{"type":"code_cell","runtime_cell_id":"c1"},"kind":{"type":"mcp","server":"gh","tool":"issue"}})";
}

// `extra` goes in as it is after the closing quote of the id, so it has to begin with a comma, as
// in ,"mcp_call_id":"m9".
std::string event(const std::string& type, const std::string& tool_call, const std::string& extra = "") {
    return R"({"type":")" + type + R"(","tool_call_id":")" + tool_call + "\"" + extra + "}";
}

ExecutedToolCall call(std::string key, std::string id, bool from_item, int64_t time = 1) {
    return ExecutedToolCall{std::move(key), std::move(id), "mcp__gh__issue", "gh", std::nullopt, time, from_item};
}

// The ids come back in the order of the merged turns, so a comparison checks order as well as
// content. A turn without records makes at(0) throw.
std::vector<std::string> merged_ids(const TraceMcpCalls& trace, std::vector<ExecutedToolCall> calls) {
    SessionUsage usage;
    usage.mcpCalls = std::move(calls);
    merge_mcp_calls(trace, "t1", usage);
    std::vector<std::string> ids;
    for (const UsageTurn& t : usage.turns) ids.push_back(*t.records.at(0).messageId);
    return ids;
}

}  // namespace

TEST(TraceCalls, ReadsOnlyUsableBundles) {
    tmtest::IsolatedEnv env;
    const fs::path root = env.home() / ".codex/tallowmere/request-traces";
    // The manifest's rollout id is "r-" plus the folder name, so the lines of trace-a must carry
    // r-trace-a to belong to it.
    auto bundle = [&](const std::string& name, int version, const std::string& lines) {
        tmtest::write_bytes(root / name / "manifest.json",
                            R"({"schema_version":)" + std::to_string(version) + R"(,"rollout_id":"r-)" + name + "\"}");
        tmtest::write_bytes(root / name / "trace.jsonl", lines);
    };
    // Correlated: counts under its mcp call id; runtime-started only: under
    // rollout and tool call; started only: nothing; another rollout's lines and
    // a second start of one call change nothing.
    bundle("trace-a", 1,
           line("r-trace-a", kCell) + line("r-trace-a", started("x")) +
               line("r-trace-a", event("mcp_tool_call_correlation_assigned", "x", R"(,"mcp_call_id":"m9")")) +
               line("r-trace-a", started("y")) + line("r-trace-a", event("tool_call_runtime_started", "y")) +
               line("r-trace-a", started("z")) + "{not json\n" + line("other", event("tool_call_runtime_started", "z")));
    bundle("trace-v2", 2, line("r-trace-v2", kCell) + line("r-trace-v2", started("x")) +
                              line("r-trace-v2", event("tool_call_runtime_started", "x")));
    bundle("other-b", 3, line("r-other-b", kCell) + line("r-other-b", started("x")) +
                             line("r-other-b", event("tool_call_runtime_started", "x")));
    bundle("real", 3, line("r-real", kCell) + line("r-real", started("x")) +
                          line("r-real", event("tool_call_runtime_started", "x")));
    fs::create_directory_symlink(root / "real", root / "trace-linked");

    TraceMcpCalls got = read_trace_mcp_calls([] { return true; });
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& c : got["t1"]) {
        ids.push_back(c.id);
        EXPECT_EQ(c.key, "call-1");
        EXPECT_EQ(c.name, "mcp__gh__issue");
        EXPECT_EQ(c.time_ms, 5);
    }
    // x takes m9 from its correlation, y falls back to rollout and tool call, and z is absent
    // because its runtime start came under the rollout "other". The bundles share thread t1, so
    // this list, not the size check above, would show a call from a wrong bundle.
    EXPECT_EQ(ids, (std::vector<std::string>{"codex:mcp-runtime:m9", "codex:mcp-runtime:r-trace-a:y"}));
    // The bundles are still on disk here, so the empty result comes from the callback's false.
    EXPECT_TRUE(read_trace_mcp_calls([] { return false; }).empty());
}

TEST(TraceCalls, EachMcpCallCountsOnce) {
    TraceMcpCalls trace;
    // This one trace call, of key k, is merged into each case below; the last case uses key j, so
    // trace-1 stays beside item-1 there.
    trace["t1"] = {call("k", "trace-1", false, 2)};
    struct Case {
        const char* name;
        std::vector<ExecutedToolCall> calls;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"a trace call alone counts", {}, {"trace-1"}},
        {"an item call and the trace call of its key count once", {call("k", "item-1", true)}, {"item-1"}},
        {"an item call and an executed call with one key count once",
         {call("k", "item-1", true), call("k", "exec-1", false)}, {"item-1"}},
        {"an executed call takes the trace call's place",
         {call("k", "exec-1", false)}, {"exec-1"}},
        {"a second executed call of the key counts again",
         {call("k", "exec-1", false), call("k", "exec-2", false)}, {"exec-1", "exec-2"}},
        {"a repeated id counts once", {call("j", "item-1", true), call("j", "item-1", true)}, {"item-1", "trace-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged_ids(trace, c.calls), c.ids);
    }
}
