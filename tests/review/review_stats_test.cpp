/*
 * Checks how tool calls and model usage are shared out among the segments of a review plan. Apart
 * from the last test, messages, pieces and usage records are built by hand with the helpers below
 * and go to segment_statistics_from with a price function of the tests' own. A piece ties a block
 * to a segment, a record finds its message through its source line, and the set of message indices
 * says whose contents count. The last test instead takes real sessions through the adapter and the
 * planner and compares the sums over the segments with the recorded usage.
 */
#include "review/review_stats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agents/adapter.hpp"
#include "review/review_plan.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tallow;

// The text is removed, not left empty. Without an id, two calls of the same tool cannot be told to
// be one call, so each counts.
Block tool(std::string name, std::optional<std::string> id = std::nullopt) {
    Block b = new_block("tool_use", "");
    b.text.reset();
    b.toolName = std::move(name);
    b.toolId = std::move(id);
    return b;
}

// Usage records are matched to messages by this line number, so the lines given in a test decide
// where its records land.
Msg message(std::vector<Block> blocks, uint64_t line) {
    Msg m;
    m.msgId = "m" + std::to_string(line);
    m.role = "assistant";
    m.blocks = std::move(blocks);
    m.sourceLocator = JsonlLocator{"/h/s.jsonl", line};
    return m;
}

SegmentPiece piece(uint64_t m, uint64_t b, uint64_t start = 0, uint64_t end = 1) { return {m, b, start, end, 1}; }

// A record of 100 input tokens costs 0.1. The model "unpriced" stands for one with no known price.
std::optional<double> price_all(std::string_view model, const TokenUsage& u) {
    if (model == "unpriced") return std::nullopt;
    return double(u.inputTokens) * 0.001;
}

// The path has a double slash that message() lacks, so records match messages only if the two
// spellings are taken as one file. The total is 100 + 300 + 0 + 50 = 450 and the cache hit 300 /
// (100 + 300 + 0) = 0.75.
UsageRecord record(uint64_t line, std::string model = "m", std::optional<std::string> id = std::nullopt) {
    UsageRecord r;
    r.model = std::move(model);
    r.messageId = std::move(id);
    r.source = UsageSource{std::make_shared<const std::string>("/h//s.jsonl"), line};
    r.set_observed(Observed::Input, 100);
    r.set_observed(Observed::CacheRead, 300);
    r.set_observed(Observed::CacheCreation, 0);
    r.set_observed(Observed::Output, 50);
    // price_all reads this field, not the observed counts, so it is set as well.
    r.usage.inputTokens = 100;
    return r;
}

std::vector<NameCount> names(std::initializer_list<std::pair<const char*, uint64_t>> l) {
    std::vector<NameCount> out;
    for (auto [n, c] : l) out.push_back({n, c});
    return out;
}

TEST(SegmentStatistics, ToolsByCategory) {
    Block fs = tool("read_file");
    fs.rare().mcpService = "fs";
    // The app's name is shown among the services, while the tool keeps the service as its prefix:
    // "Files" beside "fs.read_file".
    fs.rare().mcpApp = "Files";
    // The name already starts with its service, so the prefix is not doubled: "fs.read", not
    // "fs.fs.read".
    Block fs_dotted = tool("fs.read");
    fs_dotted.rare().mcpService = "fs";
    Block bash = tool("Bash");
    bash.toolInput = R"({"command":"git status"})";
    Block inner = tool("shell", "inner");
    // The call "outer" has a call made inside it, so the inner one counts in its place. The exec
    // with id "lonely" has none and stays a core tool.
    inner.rare().codeModeParentId = "outer";
    inner.toolInput = R"({"cmd":"rg x"})";
    // In the first message two Reads share the id "a" and count once; the Read without an id makes
    // 2. The three Edits have no id and count 3.
    std::vector<Msg> messages = {
        message({tool("Read", "a"), tool("Read", "a"), tool("Edit"), tool("Edit"), tool("Edit"), tool("Read")}, 1),
        message({tool("mcp__github__create_issue"), tool("mcp__github__"), tool("mcp____x"), fs, fs_dotted}, 2),
        message({bash, tool("Bash"), tool("exec", "outer"), inner, tool("exec", "lonely")}, 3),
        message({tool("Context")}, 4),
    };
    std::vector<std::vector<SegmentPiece>> segments = {
        {piece(0, 0), piece(0, 1), piece(0, 2), piece(0, 3), piece(0, 4), piece(0, 5)},
        {piece(1, 0), piece(1, 1), piece(1, 2), piece(1, 3), piece(1, 4), piece(2, 0), piece(2, 1), piece(2, 2),
         piece(2, 3), piece(2, 4), piece(3, 0)},
    };
    // Message 3 is not in the set, so its tool "Context" appears in no list, yet it still sets the
    // second segment's lastMessage.
    auto got = segment_statistics_from("claude", {}, messages, segments, {0, 1, 2}, price_all);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].statistics.tools, names({{"Edit", 3}, {"Read", 2}}));
    const auto& s = got[1].statistics;
    EXPECT_EQ(got[1].firstMessage, 1u);
    EXPECT_EQ(got[1].lastMessage, 3u);
    EXPECT_EQ(s.mcpServices, names({{"Files", 1}, {"fs", 1}, {"github", 1}}));
    EXPECT_EQ(s.mcpTools, names({{"fs.read", 1}, {"fs.read_file", 1}, {"github.create_issue", 1}}));
    // A name without a service or without a tool between its double underscores is not taken for
    // an MCP tool.
    EXPECT_EQ(s.coreTools, names({{"exec", 1}, {"mcp____x", 1}, {"mcp__github__", 1}}));
    // A shell call counts under the program it runs, read from "command" or "cmd"; a Bash without
    // input counts under its own name.
    EXPECT_EQ(s.shellCommands, names({{"Bash", 1}, {"git", 1}, {"rg", 1}}));
    // With no usage records the figures are absent, which is not the same as zero.
    EXPECT_FALSE(s.modelCalls);
    EXPECT_FALSE(s.inputTokens);
    EXPECT_FALSE(s.cacheHit);
    EXPECT_FALSE(s.estimatedCost);
}

TEST(SegmentStatistics, BlockCutOverSegmentsCountsOnceInTheFirst) {
    std::vector<Msg> messages = {message({tool("mcp__tracker__open")}, 1)};
    // Bytes 0 to 5 and 5 to 9 of one block lie in different segments; counting by piece would give
    // two calls.
    auto got = segment_statistics_from("claude", {}, messages, {{piece(0, 0, 0, 5)}, {piece(0, 0, 5, 9)}}, {0},
                                       price_all);
    EXPECT_EQ(got[0].statistics.mcpServices, names({{"tracker", 1}}));
    EXPECT_EQ(got[0].statistics.mcpTools, names({{"tracker.open", 1}}));
    EXPECT_TRUE(got[1].statistics.tools.empty());
}

TEST(SegmentStatistics, RecordsToSegments) {
    std::vector<Msg> messages = {message({tool("Read")}, 5), message({tool("Read")}, 9),
                                 message({tool("Read")}, 12)};
    std::vector<std::vector<SegmentPiece>> segments = {{piece(0, 0)}, {piece(1, 0), piece(2, 0)}};
    UsageTurn turn;
    turn.records = {record(6), record(7, "m", "dup"), record(8, "m", "dup"), record(4), record(12),
                    record(10, "<synthetic>"), record(11)};
    turn.records[4].set_observed(Observed::Input, std::nullopt);
    // A record of no calls adds nothing, nor does the "<synthetic>" one, so the second segment
    // keeps no modelCalls at all.
    turn.records[6].calls = 0;
    // Message 2 is context: its record (line 12) is dropped.
    auto got = segment_statistics_from("claude", {turn}, messages, segments, {0, 1}, price_all);
    const auto& s = got[0].statistics;
    EXPECT_EQ(s.modelCalls, 2u);
    EXPECT_EQ(s.inputTokens, 200u);
    // Two records of 450 tokens each.
    EXPECT_EQ(s.totalTokens, 900u);
    EXPECT_EQ(s.cacheHit, 0.75);
    EXPECT_DOUBLE_EQ(*s.estimatedCost, 0.2);
    EXPECT_FALSE(got[1].statistics.modelCalls);

    // One record each: 100 + 300 + 0 + 50, an unpriced model nulls the cost alone.
    turn.records = {record(9, "unpriced")};
    got = segment_statistics_from("codex", {turn}, messages, segments, {0, 1}, price_all);
    const auto& t = got[1].statistics;
    EXPECT_EQ(t.totalTokens, 450u);
    // A cache write observed as 0 stays a known zero.
    EXPECT_EQ(t.cacheWriteTokens, 0u);
    EXPECT_EQ(t.cacheHit, 0.75);
    EXPECT_FALSE(t.estimatedCost);

    JsonWriter w;
    w.begin_object();
    // Only the second segment is passed, yet it is written as number 2: the number travels with
    // the details and is not the position in this list.
    write_segment_details(w, "segmentDetails", {got[1]});
    w.end_object();
    EXPECT_EQ(std::string(w.str()),
              R"({"segmentDetails":[{"number":2,"firstMessage":1,"lastMessage":2,"statistics":{"modelCalls":1,)"
              R"("tools":[{"name":"Read","count":1}],"toolDistribution":{"coreTools":[{"name":"Read","count":1}],)"
              R"("shellCommands":[],"mcpServices":[],"mcpTools":[]},"inputTokens":100,"outputTokens":50,)"
              R"("cacheReadTokens":300,"cacheWriteTokens":0,"totalTokens":450,"cacheHit":0.75,"estimatedCost":null}}]})");
}

// Claude writes one call over several lines under one message id, the first
// often thinking alone: the call belongs to its last line with a piece, or to
// the next message with one in its turn.
TEST(SegmentStatistics, ACallWrittenOverSeveralLinesGoesToItsLastLineWithAPiece) {
    Block thinking = new_block("thinking", "");
    std::vector<Msg> messages = {message({thinking}, 2), message({tool("Read")}, 3), message({tool("Edit")}, 4),
                                 message({thinking}, 6), message({tool("Bash")}, 7), message({tool("Grep")}, 9)};
    // The turn id bounds the search for a later message: Grep, in "t2", must not receive a call of
    // "t1".
    for (auto& m : messages) m.turnId = SharedText("t1");
    messages[5].turnId = SharedText("t2");
    // Thinking has no piece; message 2 is neither selected nor context.
    const std::vector<std::vector<SegmentPiece>> segments = {{piece(1, 0)}, {piece(4, 0), piece(5, 0)}};
    UsageTurn turn;
    turn.records = {record(2, "m", "a"), record(6, "m", "b"), record(8, "m", "c")};
    turn.records[0].source->laterLines = {3, 4};  // thinking, Read, Edit: Edit has no piece
    // "b" is thinking alone; the next message with a piece in its turn is line 7.
    // "c" lies on a line of no message after Bash and stays with Bash.
    const auto got = segment_statistics_from("claude", {turn}, messages, segments, {1, 4, 5}, price_all);
    EXPECT_EQ(got[0].statistics.modelCalls, 1u);
    EXPECT_EQ(got[1].statistics.modelCalls, 2u);

    // A thinking-only call at the end of its turn with nothing after it is not counted.
    turn.records = {record(6, "m", "b")};
    messages[4].turnId = SharedText("t3");
    EXPECT_FALSE(segment_statistics_from("claude", {turn}, messages, segments, {1, 4, 5}, price_all)[1]
                     .statistics.modelCalls);
}

// With every message of a real Claude session selected, the statistics count
// every model call and every token the session's usage records hold.
TEST(SegmentStatistics, AWholeRealClaudeSessionCountsEveryRecordedCall) {
    namespace fs = std::filesystem;
    tmtest::IsolatedEnv env;
    const fs::path home = env.home();
    // Whatever already lay here would be walked below along with the copied sessions.
    fs::remove_all(home / ".claude");
    if (!tmtest::copy_real_homes(home)) GTEST_SKIP() << "no real homes beside the repository";
    auto adapter = agent_for("claude");
    ASSERT_TRUE(adapter);
    size_t sessions = 0;
    for (const auto& e : fs::recursive_directory_iterator(home / ".claude/projects")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        const std::string path = e.path().string();
        auto messages = (*adapter)->read_session(path);
        auto turns = (*adapter)->usage_records(path);
        ASSERT_TRUE(messages && turns) << path;
        if (messages->empty()) continue;
        SelectionRequest req;
        req.agent = "claude";
        req.path = path;
        for (uint64_t i = 0; i < messages->size(); ++i) req.selected.push_back(i);
        TokenCountCache cache;
        auto plan = plan_review_selection(cache, 200'000, req, *messages);
        ASSERT_TRUE(plan) << path << ": " << plan.error();
        // Every message is selected and there is no context, so no record is dropped for lying
        // outside the selection.
        const std::set<uint64_t> all(req.selected.begin(), req.selected.end());
        uint64_t want_calls = 0, want_output = 0, got_calls = 0, got_output = 0;
        // Ids are gathered over all turns of one file, since a repeated id counts once per
        // session.
        std::set<std::string> ids;
        for (const auto& t : *turns)
            for (const auto& r : t.records) {
                // These are the records the statistics leave out too. The test comes before the id
                // is noted, so a skipped record does not use up the id of a counted one.
                if (r.calls == 0 || r.model == "<synthetic>" || !r.source) continue;
                if (r.messageId && !ids.insert(*r.messageId).second) continue;
                want_calls += r.calls;
                want_output += r.observed(Observed::Output).value_or(0);
            }
        for (const auto& d : segment_statistics("claude", path, *messages, plan->segments, all)) {
            // A segment without a model call has no figure, which adds nothing to the sum.
            got_calls += d.statistics.modelCalls.value_or(0);
            got_output += d.statistics.outputTokens.value_or(0);
        }
        EXPECT_EQ(got_calls, want_calls) << path;
        EXPECT_EQ(got_output, want_output) << path;
        ++sessions;
    }
    // Without this the test would pass when the walk finds no sessions.
    EXPECT_GT(sessions, 10u);
}

}  // namespace
