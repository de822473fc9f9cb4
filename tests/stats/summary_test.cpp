/*
 * Checks how sessions are folded into a StatsAccumulator and how a snapshot turns that into the
 * reply. Sessions are built by hand from turns and usage records, folded one after another, and
 * the snapshot is compared as JSON or field by field. The accumulator remembers record ids across
 * sessions, so the order of folds decides which copy of a repeated record counts. Days depend on
 * TZ, so tests that check dates set it before folding. The last two tests hold the variants with
 * work done ahead of the fold to the result of the plain one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/summary.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using tmtest::ScopedEnv;

namespace {

// Builds a record with no reported figures, no cost and no price source; a test adds those it
// needs. A record without an id can't be recognised as a repeat, and one with 0 calls stands for
// tool use alone.
UsageRecord rec(std::optional<std::string> id, std::string model, uint64_t calls, TokenUsage usage,
                std::vector<std::string> tools = {}) {
    UsageRecord r;
    r.messageId = std::move(id);
    r.model = std::move(model);
    r.calls = calls;
    r.usage = usage;
    r.toolNames = std::move(tools);
    r.priceSource = PriceSource::None;
    return r;
}

// A start of 0 marks an undated turn, which is then placed at its session's modified time. Tests
// that don't care about dates pass 1 for this reason.
UsageTurn summary_turn(std::string prompt, int64_t start, std::vector<UsageRecord> records) {
    UsageTurn t;
    t.prompt = std::move(prompt);
    t.startMs = start;
    t.records = std::move(records);
    return t;
}

// Comparing text also pins the order of keys, the form of numbers, and null against 0.
std::string json_of(const auto& v) {
    JsonWriter w;
    write_json(w, v);
    return w.str();
}

// All instants are in UTC, so under "UTC0" the date in a name is the expected day. Range tests use
// the first as their start, which puts the April instant outside.
constexpr int64_t kMay1 = 1714521600000;        // 2024-05-01 00:00 UTC
constexpr int64_t kMay1At10 = 1714557600000;
constexpr int64_t kMay2At8 = 1714636800000;
constexpr int64_t kMay3At8 = 1714723200000;
constexpr int64_t kMay3At9 = 1714726800000;
constexpr int64_t kApr1 = 1711929600000;

}  // namespace

TEST(StatsSummary, FoldsSessionsIntoTheReply) {
    // Without a fixed zone the day keys below would change with the machine's own.
    ScopedEnv tz("TZ", "UTC0");
    StatsAccumulator acc;
    // Only the start is set, so the range has no upper limit.
    acc.start = kMay1;

    // Wholly before the range: no row, and its id stays free for later sessions.
    StatsSessionView early{"claude", "pc", "/p/c", "sc", "/h/c.jsonl", "", {}, kApr1, 2};
    // The id "z1" comes back in the next session with 3 calls. Had this fold taken it, those calls
    // would be lost and the total of 6 would drop to 3.
    early.turns.push_back(summary_turn("hi", kApr1, {rec("z1", "gpt-5", 1, TokenUsage{7, 0, 0, 0, 0, 0, 7})}));
    fold_turn_stats(acc, early);

    // Claude: the file reported input 100 and cache read 50, which the reader
    // re-split; no cache creation reported, so the call is partial.
    UsageRecord split = rec("y1", "claude-3-7-sonnet-20250219", 1, TokenUsage{80, 7, 0, 0, 70, 0, 157}, {"Edit"});
    // Reported input and cache read add up to 150, as do the re-split 80 and 70. The summary's
    // observed figures use the split: input is 80 + 1000 = 1080, not 1100, and cache read is 70 +
    // 2000 = 2070, not 2050.
    split.set_observed(Observed::Input, 100);
    split.set_observed(Observed::Output, 7);
    split.set_observed(Observed::CacheRead, 50);
    StatsSessionView b{"claude", "pb", "/p/b", "sb", "/h/b.jsonl", "B title", {}, kMay3At9, 6};
    // The turn starts at 08:00 and the session was last modified at 09:00. The second record has
    // no reported figures, so its 3 calls count as missing in the coverage.
    b.turns.push_back(summary_turn("fix the bug", kMay3At8,
                           {split, rec("z1", "claude-opus-4-5", 3, TokenUsage{0, 3, 0, 0, 0, 0, 3})}));
    fold_turn_stats(acc, b);

    // Codex: complete without cache creation; its own total is not taken.
    UsageRecord codex = rec("x1", "gpt-5", 1, TokenUsage{1000, 5, 0, 0, 2000, 0, 3005}, {"Bash"});
    codex.set_observed(Observed::Input, 1000);
    codex.set_observed(Observed::Output, 5);
    codex.set_observed(Observed::CacheRead, 2000);
    codex.set_observed(Observed::Total, 9999);
    codex.shellPrograms = {"npm"};
    // Counts the call under catalogCallCount even though its cost is 0.
    codex.priceSource = PriceSource::Catalogue;
    // With 0 calls and no model this adds neither a call nor a model row, yet its tool, server and
    // "fs.read_file" names are counted.
    UsageRecord mcp = rec("t1", "", 0, TokenUsage{}, {"mcp__fs__read_file"});
    mcp.mcpServers = {"fs"};
    // Has no reported figures and no price: one more missing call, 4 in all with the 3 of "z1",
    // and the one unpriced call.
    UsageRecord undated = rec("x2", "gpt-5", 1, TokenUsage{1, 0, 0, 0, 0, 0, 1}, {"Bash"});
    undated.unpriced = true;
    StatsSessionView a{"codex", "pa", "/p/a", "sa", "/h/a.jsonl", "", {}, kMay2At8, 4};
    a.turns.push_back(summary_turn("run the test", kMay1At10, {codex, mcp}));
    // Start 0 puts this turn on 2 May, the session's modified day, and adds to unknownDateCalls.
    // Its "y1" was already counted in the Claude session, so the 500 tokens and "dup-model" must
    // not show up in the reply.
    a.turns.push_back(summary_turn("npm test", 0,
                           {undated, rec("y1", "dup-model", 1, TokenUsage{500, 0, 0, 0, 0, 0, 500})}));

    {
        // In a fresh accumulator "y1" is no repeat, but neither it nor "x2" has reported figures,
        // so the observed sums are those of "x1" alone. The total is 1000 + 5 + 2000 = 3005, and
        // fields nobody reported stay null instead of 0.
        StatsAccumulator only_codex;
        fold_turn_stats(only_codex, a);
        ASSERT_TRUE(only_codex.observed);
        EXPECT_EQ(json_of(*only_codex.observed),
                  R"({"inputTokens":1000,"outputTokens":5,"cacheReadInputTokens":2000,"cacheCreationInputTokens":null,)"
                  R"("reasoningOutputTokens":null,"total":3005})");
    }
    // Folded after the Claude session on purpose: the other way round, this session's "y1" would
    // be the copy that counts.
    fold_turn_stats(acc, a);

    // Input is 80 + 1000 + 1 = 1081 and the cache hit rate is 2070 / (2070 + 1081), about 0.657.
    // The observed total is null because one of the reported calls is partial. A session and its
    // messages are counted on the day it was modified, its calls on the day of their turn, so 1
    // May shows a call but no session. A session without a title shows its id. Tools with equal
    // counts are in name order.
    const std::string expected =
        R"({"scope":"all","sessionCount":2,"messageCount":10,"callCount":6,"daysActive":3,)"
        R"("usage":{"inputTokens":1081,"outputTokens":15,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":2070,"reasoningOutputTokens":0,"total":3166},)"
        R"("observedUsage":{"inputTokens":1080,"outputTokens":12,"cacheReadInputTokens":2070,)"
        R"("cacheCreationInputTokens":null,"reasoningOutputTokens":null,"total":null},)"
        R"("usageCoverage":{"reportedCalls":2,"missingCalls":4,"partialCalls":1,"unknownDateCalls":1,)"
        R"("skippedSources":0,"skippedFiles":0},)"
        R"("costUsd":0.0,"unpricedCallCount":1,"estimatedCallCount":0,"recordedCallCount":0,"catalogCallCount":1,)"
        R"("cacheHitRate":0.656934306569343,)"
        R"("projects":[)"
        R"({"agent":"codex","dirName":"pa","displayPath":"/p/a","sessionCount":1,"messageCount":4,"callCount":2,)"
        R"("usage":{"inputTokens":1001,"outputTokens":5,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":2000,"reasoningOutputTokens":0,"total":3006},"costUsd":0.0,"unpricedCallCount":1,)"
        R"("estimatedCallCount":0,"lastModified":1714636800000},)"
        R"({"agent":"claude","dirName":"pb","displayPath":"/p/b","sessionCount":1,"messageCount":6,"callCount":4,)"
        R"("usage":{"inputTokens":80,"outputTokens":10,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":70,"reasoningOutputTokens":0,"total":160},"costUsd":0.0,"unpricedCallCount":0,)"
        R"("estimatedCallCount":0,"lastModified":1714726800000}],)"
        R"("dailyActivity":[)"
        R"({"date":"2024-05-01","sessionCount":0,"messageCount":0,"callCount":1,"tokens":3005,"costUsd":0.0,)"
        R"("unpricedCallCount":0,"estimatedCallCount":0},)"
        R"({"date":"2024-05-02","sessionCount":1,"messageCount":4,"callCount":1,"tokens":1,"costUsd":0.0,)"
        R"("unpricedCallCount":1,"estimatedCallCount":0},)"
        R"({"date":"2024-05-03","sessionCount":1,"messageCount":6,"callCount":4,"tokens":160,"costUsd":0.0,)"
        R"("unpricedCallCount":0,"estimatedCallCount":0}],)"
        R"("topSessions":[)"
        R"({"agent":"codex","sessionId":"sa","path":"/h/a.jsonl","projectDisplay":"/p/a","title":"sa",)"
        R"("lastModified":1714636800000,"callCount":2,)"
        R"("usage":{"inputTokens":1001,"outputTokens":5,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":2000,"reasoningOutputTokens":0,"total":3006},"costUsd":0.0,"unpricedCallCount":1,)"
        R"("estimatedCallCount":0},)"
        R"({"agent":"claude","sessionId":"sb","path":"/h/b.jsonl","projectDisplay":"/p/b","title":"B title",)"
        R"("lastModified":1714726800000,"callCount":4,)"
        R"("usage":{"inputTokens":80,"outputTokens":10,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":70,"reasoningOutputTokens":0,"total":160},"costUsd":0.0,"unpricedCallCount":0,)"
        R"("estimatedCallCount":0}],)"
        R"("byModel":[)"
        R"({"model":"claude-opus-4-5","label":"Opus 4.5","callCount":3,)"
        R"("usage":{"inputTokens":0,"outputTokens":3,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":0,"reasoningOutputTokens":0,"total":3},"costUsd":0.0,"unpricedCallCount":0,)"
        R"("estimatedCallCount":0,"cacheHitRate":0.0},)"
        R"({"model":"gpt-5","label":"GPT-5","callCount":2,)"
        R"("usage":{"inputTokens":1001,"outputTokens":5,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":2000,"reasoningOutputTokens":0,"total":3006},"costUsd":0.0,"unpricedCallCount":1,)"
        R"("estimatedCallCount":0,"cacheHitRate":0.6664445184938353},)"
        R"({"model":"claude-3-7-sonnet-20250219","label":"Sonnet 3.7","callCount":1,)"
        R"("usage":{"inputTokens":80,"outputTokens":7,"cacheCreationInputTokens":0,"cacheCreation1hInputTokens":0,)"
        R"("cacheReadInputTokens":70,"reasoningOutputTokens":0,"total":157},"costUsd":0.0,"unpricedCallCount":0,)"
        R"("estimatedCallCount":0,"cacheHitRate":0.4666666666666667}],)"
        R"("byTool":[{"name":"Bash","count":2},{"name":"Edit","count":1},{"name":"mcp__fs__read_file","count":1}],)"
        R"("byShell":[{"name":"npm","count":1}],"byMcp":[{"name":"fs","count":1}],)"
        R"("byMcpTool":[{"name":"fs.read_file","count":1}],)"
        R"("byActivity":[{"key":"testing","turnCount":2,"callCount":2,"costUsd":0.0,"unpricedCallCount":1,)"
        R"("estimatedCallCount":0},)"
        R"({"key":"debugging","turnCount":1,"callCount":4,"costUsd":0.0,"unpricedCallCount":0,"estimatedCallCount":0}]})";
    EXPECT_EQ(json_of(stats_snapshot(acc, "all")), expected);
    // A snapshot changes nothing: a second one is the same.
    EXPECT_EQ(json_of(stats_snapshot(acc, "all")), expected);
}

// Eleven sessions for ten places. Session i costs i and has 100 - i input tokens, so an order by
// tokens would come out exactly reversed.
TEST(StatsSummary, CostsOrderRowsAndTopSessionsKeepTen) {
    StatsAccumulator acc;
    for (int i = 0; i < 11; ++i) {
        UsageRecord r = rec(std::nullopt, "m" + std::to_string(i), 1, TokenUsage{uint64_t(100 - i), 0, 0, 0, 0, 0, 0});
        r.cost = i;  // cost rises while tokens fall: cost decides
        // Each session has its own project folder and model, so the project and model rows can be
        // checked for the same order by cost.
        StatsSessionView s{"codex", "d" + std::to_string(i), "", "s" + std::to_string(i), "", "", {}, 5, 1};
        s.turns.push_back(summary_turn("", 1, {r}));
        fold_turn_stats(acc, s);
    }
    StatsSummary sum = stats_snapshot(acc, "codex");
    ASSERT_EQ(sum.topSessions.size(), 10u);
    EXPECT_EQ(sum.topSessions.front().sessionId, "s10");
    // "s0", with cost 0, is the one left out. The session count below still includes it: the limit
    // cuts the list, not the totals.
    EXPECT_EQ(sum.topSessions.back().sessionId, "s1");
    EXPECT_EQ(sum.projects.front().dirName, "d10");
    EXPECT_EQ(sum.byModel.front().model, "m10");
    EXPECT_EQ(sum.sessionCount, 11u);
}

// Rows are ordered by cost, then tokens, then place in the listing. The last rule matters at the
// cut of ten: with equal costs "s3" and "s7" lead, then the others follow in turn up to "s9", and
// "s10" and "s11" drop out. An unstable sort could keep different sessions.
TEST(StatsSummary, TopSessionsKeepListingOrderAmongEquals) {
    struct Case {
        const char* name;
        std::vector<double> costs;     // per session, in listing order
        std::vector<uint64_t> tokens;  // decide when every cost is 0
        // With all costs 0, the four sessions of 2 tokens come first, then the four of 1, then
        // "s0" and "s3"; "s6" and "s9" find no place.
        std::vector<std::string> top;
    } cases[] = {
        {"equal costs", {1, 1, 1, 5, 1, 1, 1, 5, 1, 1, 1, 1}, std::vector<uint64_t>(12, 1),
         {"s3", "s7", "s0", "s1", "s2", "s4", "s5", "s6", "s8", "s9"}},
        {"all free", std::vector<double>(12, 0), {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2},
         {"s2", "s5", "s8", "s11", "s1", "s4", "s7", "s10", "s0", "s3"}},
        {"fewer than ten", {0, 2, 1}, {9, 9, 9}, {"s1", "s2", "s0"}},
    };
    for (const Case& c : cases) {
        // A new accumulator per case, or the sessions of earlier cases would compete for the ten
        // places.
        StatsAccumulator acc;
        for (size_t i = 0; i < c.costs.size(); ++i) {
            UsageRecord r = rec(std::nullopt, "m", 1, TokenUsage{c.tokens[i], 0, 0, 0, 0, 0, c.tokens[i]});
            r.cost = c.costs[i];
            const std::string id = "s" + std::to_string(i);
            // All sessions share one project folder here, and each still gets its own row.
            StatsSessionView s{"codex", "d", "", id, "", "", {}, 5, 1};
            s.turns.push_back(summary_turn("", 1, {r}));
            fold_turn_stats(acc, s);
        }
        std::vector<std::string> top;
        for (const SessionStats& s : stats_snapshot(acc, "codex").topSessions) top.push_back(s.sessionId);
        EXPECT_EQ(top, c.top) << c.name;
    }
}

TEST(StatsSummary, EachSessionIsDatedInTheZoneOfItsFold) {
    StatsAccumulator acc;
    // Uses one instant for both the turn and the session's modified time, so a session touches a
    // single day.
    const auto fold_at = [&](const char* id, int64_t t) {
        StatsSessionView s{"claude", "d", "", id, "", "", {}, t, 1};
        s.turns.push_back(summary_turn("", t, {rec(std::nullopt, "m", 1, TokenUsage{1, 0, 0, 0, 0, 0, 1})}));
        fold_turn_stats(acc, s);
    };
    {
        ScopedEnv tz("TZ", "UTC0");
        // Ten hours ahead this would be 08:00 on 2 May, so a day worked out in the later zone
        // would show.
        fold_at("a", kMay1At10 + 12 * 3600 * 1000);  // 22:00 on 1 May
    }
    {
        ScopedEnv tz("TZ", "XST-10");  // ten hours ahead: 08:00 on 3 May
        // The instant is 22:00 UTC on 2 May; read in UTC it would give 2024-05-02.
        fold_at("b", kMay2At8 + 14 * 3600 * 1000);
    }
    std::vector<std::string> days;
    // Both zones have gone out of scope by now, so the dates must have been fixed during each fold
    // and not worked out by the snapshot.
    for (const DayStats& d : stats_snapshot(acc, "claude").dailyActivity) days.push_back(d.date);
    EXPECT_EQ(days, (std::vector<std::string>{"2024-05-01", "2024-05-03"}));
}

// turn_keys works out what a turn's fold needs, such as its day, ahead of time. The keys depend on
// TZ and on the session's modified time, so both must be the same as in the fold they are used
// for.
TEST(StatsSummary, TurnKeysWorkedOutBeforeTheFoldGiveTheSameSummary) {
    ScopedEnv tz("TZ", "UTC0");
    StatsSessionView s{"codex", "d", "/p", "s", "/h/s.jsonl", "", {}, kMay2At8, 3};
    s.turns.push_back(summary_turn("fix the bug", kMay3At8, {rec("a", "gpt-5", 1, TokenUsage{1, 0, 0, 0, 0, 0, 1})}));
    s.turns.push_back(summary_turn("npm test", 0, {rec("b", "gpt-5", 2, TokenUsage{2, 0, 0, 0, 0, 0, 2})}));
    // Repeats the id "a" of the first turn and is dated before it: a turn gets its key even when
    // its record is a repeat, and turns need not be in time order.
    s.turns.push_back(summary_turn("hi", kMay1At10, {rec("a", "gpt-5", 1, TokenUsage{1, 0, 0, 0, 0, 0, 1})}));

    const std::vector<TurnKeys> keys = turn_keys(s.turns, s.modified);
    // One key per turn, in the order of the turns; the fold relies on that to pair them.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1].day, "2024-05-02");  // an undated turn stands at the session's change

    // Two accumulators are needed: a second fold of the same session into one would find its ids
    // already seen.
    StatsAccumulator plain, keyed;
    fold_turn_stats(plain, s);
    // Set after the plain fold, so that one has to work the keys out for itself.
    s.turnKeys = keys;
    fold_turn_stats(keyed, s);
    EXPECT_EQ(json_of(stats_snapshot(keyed, "codex")), json_of(stats_snapshot(plain, "codex")));
}

// Compares the one-step fold with the two-step way: first take_new_record_ids claims the new ids
// and marks the records to count, then fold_counted_turn_stats adds those marked. Both must agree
// on range, repeats and records without ids.
TEST(StatsSummary, IdsTakenWithTheirHashesCountAsIdsCopied) {
    ScopedEnv tz("TZ", "UTC0");
    // Builds the sessions afresh for each run, so no run sees data changed by another.
    const auto sessions = [] {
        // The first turn is outside the range: its ids stay free, and the
        // hashes of its records must still be passed over.
        StatsSessionView a{"codex", "d", "/p", "a", "/h/a.jsonl", "", {}, kMay2At8, 2};
        a.turns.push_back(summary_turn("old", kApr1, {rec("x", "gpt-5", 1, TokenUsage{1, 0, 0, 0, 0, 0, 1}, {"Read"})}));
        // Both "exec_command" entries count, as do both "git" programs below: names are counted
        // per use, not per record.
        UsageRecord shell = rec("y", "gpt-5", 1, TokenUsage{2, 0, 0, 0, 0, 0, 2}, {"exec_command", "exec_command"});
        shell.shellPrograms = {"git", "npm", "git"};
        // Input tokens are powers of two across the counting records, so the sum shows exactly
        // which of them were taken.
        a.turns.push_back(summary_turn("fix it", kMay1At10,
                                       {shell, rec(std::nullopt, "gpt-5", 1, TokenUsage{4, 0, 0, 0, 0, 0, 4}),
                                        rec("x", "gpt-5", 1, TokenUsage{8, 0, 0, 0, 0, 0, 8}, {"Read"})}));
        // Tool use alone: no session of its own, but its names count.
        StatsSessionView tools{"codex", "d", "/p", "t", "/h/t.jsonl", "", {}, kMay2At8, 1};
        // No model and no calls, only a tool name and its server.
        UsageRecord only = rec("t1", "", 0, TokenUsage{}, {"mcp__gh__issue"});
        only.mcpServers = {"gh"};
        tools.turns.push_back(summary_turn("", kMay2At8, {only}));
        // Repeats "y" (not counted again) and "x" of the skipped turn (counted once, above).
        StatsSessionView b{"codex", "d", "/p", "b", "/h/b.jsonl", "", {}, kMay3At8, 1};
        b.turns.push_back(summary_turn("again", kMay3At8,
                                       {rec("y", "gpt-5", 1, TokenUsage{16, 0, 0, 0, 0, 0, 16}, {"Read"}),
                                        rec("z", "gpt-5", 1, TokenUsage{32, 0, 0, 0, 0, 0, 32}, {"Read"})}));
        return std::vector<StatsSessionView>{a, tools, b};
    };
    // The reference run: fold_turn_stats checks range and ids by itself, and every later run is
    // held to its result.
    StatsAccumulator copied;
    copied.start = kMay1;
    for (const StatsSessionView& s : sessions()) fold_turn_stats(copied, s);
    const std::string expected = json_of(stats_snapshot(copied, "codex"));
    const StatsSummary sum = stats_snapshot(copied, "codex");
    // Missing from the sum are 1, outside the range, and 16, the repeat of "y". The latter's
    // "Read" is dropped as well, which leaves "Read" at 2, from "x" and "z".
    EXPECT_EQ(sum.usage.inputTokens, 2u + 4 + 8 + 32);
    // At equal counts "Read" precedes "exec_command", as capitals sort before small letters.
    EXPECT_EQ(sum.byTool, (std::vector<NameCount>{{"Read", 2}, {"exec_command", 2}, {"mcp__gh__issue", 1}}));
    EXPECT_EQ(sum.byShell, (std::vector<NameCount>{{"git", 2}, {"npm", 1}}));
    EXPECT_EQ(sum.byMcp, (std::vector<NameCount>{{"gh", 1}}));

    // An empty list of hashes must give the same result as hashes worked out beforehand.
    for (const bool hashed : {true, false}) {
        StatsAccumulator taken;
        taken.start = kMay1;
        for (StatsSessionView s : sessions()) {
            // Hashes are matched to records by position, so they cover all turns, including the
            // one outside the range; leaving its record out would shift every later hash.
            const std::vector<size_t> hashes = hashed ? record_id_hashes(s.turns) : std::vector<size_t>{};
            // Needs the modified time as well as the range, because an undated turn is judged by
            // it. It also adds to seenIds, so sessions must pass through in the same order as in
            // the reference run.
            const std::vector<char> counted =
                take_new_record_ids(taken.seenIds, taken.start, taken.end, s.turns, s.modified, hashes);
            // Gets the marks because the ids are already in seenIds by now; a fresh check here
            // would take every record for a repeat.
            fold_counted_turn_stats(taken, s, counted);
        }
        EXPECT_EQ(json_of(stats_snapshot(taken, "codex")), expected) << "hashed " << hashed;
        // Equal summaries could still hide an id wrongly kept or missed, which would only show in
        // a later session.
        EXPECT_EQ(taken.seenIds.size(), copied.seenIds.size()) << "hashed " << hashed;
    }
}
