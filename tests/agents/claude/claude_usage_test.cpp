/*
 * Checks how a Claude transcript becomes token usage along two paths. claude_usage_records groups
 * the assistant calls into turns with their tools, source lines and costs, while
 * claude_session_usage_sum only adds up tokens. Fixtures are strings of JSON lines, so a record's
 * place in the string is the line number it reports. The paths differ on failure: a missing file
 * or broken encoding is an error for the records, but the sum gives what it had counted until
 * then. Costs depend on a shared pricing table, which the last test sets and clears again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/adapter.hpp"
#include "agents/claude/claude_listing_fixture.hpp"
#include "agents/claude/claude_usage.hpp"
#include "agents/usage/pricing.hpp"

using namespace tallow;
using tmclaude::ProjectsRoot;

namespace {

// An empty id or usage leaves the key out altogether, whereas an empty model is written as an
// empty string. extra lands in front of message, so it must end with its own comma. The newline at
// the end lets calls be joined into a file with plus.
std::string usage_assistant(const std::string& id, const std::string& usage, const std::string& content = "[]",
                      const std::string& model = "claude-x", const std::string& extra = "") {
    std::string msg = R"({"type":"assistant",)" + extra + R"("message":{"model":")" + model + "\"";
    if (!id.empty()) msg += R"(,"id":")" + id + "\"";
    if (!usage.empty()) msg += R"(,"usage":)" + usage;
    return msg + R"(,"content":)" + content + "}}\n";
}

// Without an id the key is left out, and the use cannot be matched with the same use on another
// line.
std::string tool(const std::string& name, const std::string& id, const std::string& input = "{}") {
    std::string t = R"({"type":"tool_use","name":")" + name + "\"";
    if (!id.empty()) t += R"(,"id":")" + id + "\"";
    return t + R"(,"input":)" + input + "}";
}

// A failed read is recorded as a test failure and then gives empty usage, so the caller has no
// error to handle.
ClaudeUsage records(const std::string& path) {
    auto r = claude_usage_records(path);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ClaudeUsage{});
}

}  // namespace

TEST(ClaudeUsage, EmptyAndMissingFiles) {
    ProjectsRoot root;
    auto empty = records(root.write("-p/e.jsonl", ""));
    EXPECT_TRUE(empty.turns.empty());
    EXPECT_FALSE(empty.durationMs);
    const std::string missing = (root.root() / "-p" / "missing.jsonl").string();
    auto r = claude_usage_records(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Cannot open Claude history: No such file or directory (os error 2)");
    EXPECT_EQ(claude_session_usage_sum(missing), TokenUsage{});
}

TEST(ClaudeUsage, TurnsRecordsAndMerging) {
    ProjectsRoot root;
    const std::string file =
        usage_assistant("", R"({"input_tokens":1})", "[]", "m0", R"("timestamp":"2026-01-01T00:00:01Z","cwd":"/a",)") +
        R"({"type":"user","timestamp":"2026-01-01T00:00:02.500Z","message":{"content":[{"type":"image"},{"type":"text","text":"go"}]}})" "\n" +
        "\n" +
        usage_assistant("m1", R"({"input_tokens":10})", "[" + tool("Bash", "t1", R"({"command":"sudo git status"})") + "]") +
        usage_assistant("m1", R"({"input_tokens":30})", "[" + tool("Bash", "t1") + "," + tool("mcp__gh__issue", "") + "]", "<synthetic>") +
        usage_assistant("m1", R"({"input_tokens":30})", "[" + tool("ExitPlanMode", "") + "]", "") +
        R"({"type":"cost-state","totalDuration":5})" "\n" + R"({"type":"cost-state","totalDuration":-1})" "\n" +
        R"({"type":"user","cwd":"/b","message":{"content":[{"type":"tool_result"}]}})" "\n" +
        usage_assistant("m2", "", "[" + tool("Task", "") + "," + tool("Task", "") + "]") + "{broken\n";
    auto u = records(root.write("-p/s.jsonl", file));
    // The first call comes before any prompt and gets a turn with an empty one. The prompt "go"
    // starts the second turn, which holds m1, and m2 lands in a third after the tool result with
    // cwd /b. The blank line and the broken last line add nothing.
    ASSERT_EQ(u.turns.size(), 3u);
    // The later cost-state of -1 does not replace the 5.
    EXPECT_EQ(u.durationMs, 5u);
    EXPECT_EQ(u.turns[0].prompt, "");
    EXPECT_EQ(u.turns[0].cwd, "/a");
    EXPECT_EQ(u.turns[0].startMs, 1767225601000);
    EXPECT_EQ(u.turns[0].sessionId, "s");
    EXPECT_EQ(u.turns[1].prompt, "go");
    EXPECT_EQ(u.turns[1].startMs, 1767225602500);
    ASSERT_EQ(u.turns[1].records.size(), 1u);
    const UsageRecord& m1 = u.turns[1].records[0];
    // Three lines share the id m1 and are one response, so 10, 30 and 30 give 30 and not 70.
    EXPECT_EQ(m1.usage.inputTokens, 30u);
    // The first line of the merged response. The blank line counts: call 1, prompt 2, blank 3, m1
    // 4.
    EXPECT_EQ(m1.source->line, 4u);
    EXPECT_EQ(*m1.source->path, root.root().string() + "/-p/s.jsonl");
    // Neither "<synthetic>" nor the empty name on the later lines replaces the model of the first.
    EXPECT_EQ(m1.model, "claude-x");
    // Bash with id t1 is on two lines but counts once. In the two checks below, sudo is passed
    // over to reach git, and gh is the part of the tool name between the double underscores.
    EXPECT_EQ(m1.toolNames, (std::vector<std::string>{"Bash", "mcp__gh__issue", "ExitPlanMode"}));
    EXPECT_EQ(m1.shellPrograms, std::vector<std::string>{"git"});
    EXPECT_EQ(m1.mcpServers, std::vector<std::string>{"gh"});
    EXPECT_TRUE(m1.planExit);
    EXPECT_FALSE(m1.delegation);
    EXPECT_EQ(m1.priceSource, PriceSource::NotYetPriced);
    EXPECT_EQ(u.turns[2].cwd, "/b");
    ASSERT_EQ(u.turns[2].records.size(), 1u);
    const UsageRecord& m2 = u.turns[2].records[0];
    EXPECT_EQ(m2.toolNames.size(), 2u);  // without ids each use counts
    EXPECT_TRUE(m2.delegation);
    EXPECT_EQ(m2.usage, TokenUsage{});
    EXPECT_EQ(m2.cost, 0.0);
    // Usage that was not reported reads as zero in the sums but stays unset in the observed
    // counts, so a missing figure can be told from a real zero.
    EXPECT_FALSE(m2.observed(Observed::Input) || m2.observed(Observed::Total));
}

TEST(ClaudeUsage, CacheCreationSplitAndObservedCounts) {
    ProjectsRoot root;
    const std::string file =
        usage_assistant("a", R"({"input_tokens":1,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":30,"ephemeral_1h_input_tokens":90},"output_tokens_details":{"thinking_tokens":7}})") +
        usage_assistant("b", R"({"input_tokens":"2","cache_creation":{"ephemeral_5m_input_tokens":5,"ephemeral_1h_input_tokens":9}})");
    auto u = records(root.write("-p/s.jsonl", file));
    ASSERT_EQ(u.turns.size(), 1u);
    const UsageRecord& a = u.turns[0].records[0];
    // The split 30 + 90 = 120 wins over the reported 100, and the total is 1 + 120 = 121. The
    // observed counts below keep the figures as written, so there the total is 1 + 100 = 101. The
    // 7 thinking tokens show up only as observed.
    EXPECT_EQ(a.usage.cacheCreationInputTokens, 120u);
    EXPECT_EQ(a.usage.cacheCreation1hInputTokens, 90u);
    EXPECT_EQ(a.usage.reasoningOutputTokens, 0u);
    EXPECT_EQ(a.usage.total, 121u);
    EXPECT_EQ(a.observed(Observed::CacheCreation), 100u);
    EXPECT_EQ(a.observed(Observed::CacheCreation1h), 90u);
    EXPECT_EQ(a.observed(Observed::Reasoning), 7u);
    EXPECT_EQ(a.observed(Observed::Total), 101u);
    const UsageRecord& b = u.turns[0].records[1];
    // The input count is the string "2" and so is not observed. With no plain cache figure the
    // split fills in, 5 + 9 = 14, and that is the whole observed total.
    EXPECT_FALSE(b.observed(Observed::Input));
    EXPECT_EQ(b.observed(Observed::CacheCreation), 14u);
    EXPECT_EQ(b.observed(Observed::Total), 14u);
}

TEST(ClaudeUsage, CacheReadsBecomeWritesWhereNoWriteIsReported) {
    ProjectsRoot root;
    std::string file;
    int n = 0;
    // No call here reports a cache write, so a rise in cache reads is taken as one. From 100 to
    // 250, the 150 on top become creation and 100 stay read. The drop to 200 leaves a plain read
    // of 200.
    for (int read : {0, 100, 100, 250, 200})
        file += usage_assistant("r" + std::to_string(n++), R"({"cache_read_input_tokens":)" + std::to_string(read) + "}");
    auto u = records(root.write("-p/s.jsonl", file));
    std::vector<uint64_t> creation, read;
    for (const auto& r : u.turns[0].records) {
        creation.push_back(r.usage.cacheCreationInputTokens);
        read.push_back(r.usage.cacheReadInputTokens);
    }
    EXPECT_EQ(creation, (std::vector<uint64_t>{0, 100, 0, 150, 0}));
    EXPECT_EQ(read, (std::vector<uint64_t>{0, 0, 100, 100, 200}));
    EXPECT_EQ(u.turns[0].records[3].observed(Observed::CacheRead), 250u);  // observed counts stay

    // A single reported write turns this off for the whole file, earlier calls included: the
    // second call now keeps its 100 as a read.
    auto off = records(root.write("-p/t.jsonl", file + usage_assistant("w", R"({"cache_creation_input_tokens":1})")));
    EXPECT_EQ(off.turns[0].records[1].usage.cacheReadInputTokens, 100u);
}

TEST(ClaudeUsage, InvalidUtf8FailsTheRecordsButEndsTheSums) {
    ProjectsRoot root;
    const std::string file = usage_assistant("a", R"({"input_tokens":5})") + "{\"bad\":\"\xff\"}\n" +
                             usage_assistant("b", R"({"input_tokens":7})");
    const std::string path = root.write("-p/s.jsonl", file);
    auto r = claude_usage_records(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Cannot read Claude history: stream did not contain valid UTF-8");
    // The 5 before the bad line is kept and the 7 after it is not reached, so the sum is 5 and not
    // 12.
    EXPECT_EQ(claude_session_usage_sum(path).inputTokens, 5u);
}

TEST(ClaudeUsage, SessionSumCountsEachResponseOnceAndMessageUsageTakesTheLastCall) {
    ProjectsRoot root;
    const std::string usage = R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4})";
    const std::string grown = R"({"input_tokens":1,"output_tokens":7,"cache_creation_input_tokens":3,"cache_read_input_tokens":4})";
    // One response streamed over three lines (its final output on the last),
    // one named only by its request id on two lines, two lines naming neither.
    const std::string file = usage_assistant("a", usage) + usage_assistant("a", usage) + usage_assistant("a", grown) +
                             R"({"type":"assistant","requestId":"r1","message":{"usage":{"input_tokens":100}}})" "\n" +
                             R"({"type":"assistant","requestId":"r1","message":{"usage":{"input_tokens":100}}})" "\n" +
                             R"({"usage":{"input_tokens":10}})" "\n" +
                             R"({"type":"assistant","message":{"usage":{"output_tokens":50}}})" "\n";
    const std::string path = root.write("-p/s.jsonl", file);
    // Input is 1 + 100 + 10 = 111: a and r1 count once each, the line naming neither counts by
    // itself. Output is 7 + 50 = 57, with a's last figure and not 2 + 2 + 7. With 3 written and 4
    // read the total is 175.
    EXPECT_EQ(claude_session_usage_sum(path), (TokenUsage{111, 57, 3, 0, 4, 0, 175}));
    // The line with 10 input tokens is the answer here, not the last line, whose usage has output
    // tokens alone.
    EXPECT_EQ(claude_message_usage(path), (TokenUsage{10, 0, 0, 0, 0, 0, 10}));
    const AgentAdapter& claude = **agent_for("claude");
    EXPECT_EQ(claude.session_usage(path)->total, 175u);
    auto outside = claude.session_usage("/tmp/elsewhere.jsonl");
    ASSERT_FALSE(outside.has_value());
}

TEST(ClaudeUsage, CostsComeFromTheLiveTable) {
    ProjectsRoot root;
    install_pricing_table({{"claude-x", ModelCosts{1e-6, 2e-6, 3e-6, 4e-6, 0}}});
    auto u = records(root.write("-p/s.jsonl", usage_assistant("a", R"({"input_tokens":1000000,"output_tokens":1})")));
    // One million input tokens at 1e-6 make 1.0, and one output token adds 2e-6. The model name in
    // the table is the helper's default.
    EXPECT_DOUBLE_EQ(u.turns[0].records[0].cost, 1.0 + 2e-6);
    // The table outlives this test, so it is emptied to keep these prices out of others run in the
    // same process.
    install_pricing_table({});
}
