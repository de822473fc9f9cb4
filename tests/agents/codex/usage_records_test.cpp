/*
 * Writes small rollout files into an isolated home and checks the usage collected from them. Lines
 * built by the helpers go through Fixture::write to disk; collect_usage_records then returns turns
 * with their records, the executed calls and the active time. Later tests read the same threads
 * through codex_sessions_for_stats and compare that usage, rendered by describe, with a direct
 * collection. The second argument of collect_usage_records chooses between the validating read
 * line by line and the read in runs, which must agree.
 */
#include "agents/codex/usage_records.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "agents/codex/rollout_facts.hpp"
#include "agents/codex/storage/session_listing.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;
using codextest::join_lines;

namespace {

// extra is spliced into the payload after its last field, so it must start with a comma; the fork
// test adds forked_from_id this way.
std::string usage_meta(const std::string& id, const std::string& extra = "") {
    return R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" + id +
           R"(","cwd":"/w","model":"gpt-5")" + extra + "}}";
}
// The text goes in unescaped, so it must hold no quote, backslash or line break.
std::string usage_user(const std::string& ts, const std::string& text) {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"user_message","message":")" + text +
           "\"}}";
}
// total is a JSON object, not a number, and extra lands in the payload beside info, where a
// response_id is looked for.
std::string usage_count(const std::string& ts, const std::string& total, const std::string& extra = "") {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
           total + "}" + extra + "}}";
}
// Unlike a token_count, which is wrapped in an event_msg, this line has a type of its own and
// states the use of one request, not a running total.
std::string record(const std::string& ts, const std::string& usage, const std::string& extra = "") {
    return R"({"timestamp":")" + ts + R"(","type":"token_usage_record","payload":{"usage":)" + usage + extra + "}}";
}
// args is pasted raw, so a caller can pass an object or a quoted string that itself holds JSON. An
// empty call_id leaves the field out, which makes a call that no later output can refer to.
std::string usage_call(const std::string& ts, const std::string& type, const std::string& name, const std::string& call_id,
                 const std::string& args = "{}") {
    std::string id = call_id.empty() ? "" : R"(,"call_id":")" + call_id + "\"";
    return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":")" + type + R"(","name":")" +
           name + "\"" + id + R"(,"arguments":)" + args + "}}";
}
std::string usage_output(const std::string& ts, const std::string& call_id) {
    return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":")" +
           call_id + R"(","output":"ok"}})";
}

// env must stay the first member: codex is initialised from its home, and members are built in the
// order they are declared.
struct Fixture {
    tmtest::IsolatedEnv env;
    fs::path codex = env.home() / ".codex";
    fs::path write(const std::string& rel, const std::vector<std::string>& lines) {
        fs::path p = codex / "sessions" / rel;
        codextest::write_bytes(p, join_lines(lines));
        return p;
    }
    // The home listed for the statistics with the usage read, and the same
    // home elsewhere listed without it: the rows a listing's own reads give.
    std::pair<Result<std::vector<CodexStatsSession>>, Result<std::vector<CodexStatsSession>>> listed_for_stats(
        const CodexRolloutFacts& facts) {
        // The copy is made before either listing runs. It has to be another directory, because
        // rows already known for a home are not read again and the second listing would then do no
        // reads of its own. Call this once per Fixture: the copy has no option for overwriting, so
        // files already there make it throw.
        const fs::path apart = env.root() / "apart";
        fs::copy(codex, apart, fs::copy_options::recursive);
        return {codex_sessions_for_stats(codex, [] { return true; }, facts, true),
                codex_sessions_for_stats(apart, [] { return true; }, facts)};
    }
};

// The pointers lead into the turns of u, so they hold only while u lives and its vectors are left
// unchanged.
std::vector<const UsageRecord*> all_records(const CollectedUsage& u) {
    std::vector<const UsageRecord*> out;
    for (const auto& t : u.turns)
        for (const auto& r : t.records) out.push_back(&r);
    return out;
}

class ScopedTz {
public:
    // env_ is set before the body runs, so tzset picks up the new zone for the local time
    // functions.
    explicit ScopedTz(const char* tz) : env_("TZ", tz) { tzset(); }
    ~ScopedTz() { tzset(); }

private:
    tmtest::ScopedEnv env_;
};

// Running totals of two successive events. From kU1 to kU2 the use is 50 input, of which 20
// cached, 20 output and 70 in total; several tests below rest on these differences.
const std::string kU1 = R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":10,"total_tokens":110})";
const std::string kU2 = R"({"input_tokens":150,"cached_input_tokens":60,"output_tokens":30,"total_tokens":180})";

}  // namespace

TEST(CodexUsageRecords, PairsTokenRecordAndTokenCountInEitherOrder) {
    Fixture f;
    for (bool record_first : {true, false}) {
        // The token record states no cached tokens and the count event does, so the merged record
        // shows which side each value came from.
        std::string rec = record("2025-01-01T00:00:02Z", R"({"input_tokens":100,"output_tokens":10})",
                                 R"(,"response_id":"resp1")");
        std::string cnt = usage_count("2025-01-01T00:00:03Z", kU1, R"(,"response_id":"resp1")");
        fs::path p = f.write(record_first ? "a.jsonl" : "b.jsonl",
                             {usage_meta("t1"), usage_user("2025-01-01T00:00:01Z", "hi"), record_first ? rec : cnt,
                              record_first ? cnt : rec});
        auto got = collect_usage_records({p}, true, std::nullopt);
        ASSERT_TRUE(got) << got.error();
        auto recs = all_records(*got);
        // Both lines name resp1 and describe one request; two records here would count its tokens
        // twice.
        ASSERT_EQ(recs.size(), 1u) << record_first;
        EXPECT_EQ(recs[0]->messageId, "codex:request:resp1");
        // The record's counters win; the event fills in what the record lacks.
        EXPECT_EQ(recs[0]->usage.cacheReadInputTokens, 40u);
        // The cached 40 from the event are taken out of the record's input: 100 - 40 = 60.
        EXPECT_EQ(recs[0]->usage.inputTokens, 60u);
        EXPECT_EQ(recs[0]->usage.outputTokens, 10u);
        EXPECT_EQ(recs[0]->model, "gpt-5");
        ASSERT_TRUE(recs[0]->source);
        EXPECT_EQ(recs[0]->source->line, record_first ? 3u : 4u);  // the token record's line
        EXPECT_EQ(got->turns[0].prompt, "hi");
    }
}

TEST(CodexUsageRecords, CountsRepeatsOnceAcrossEventsAndFiles) {
    Fixture f;
    // Three lines of this file give use: the first kU1, the record with 7 and the step to kU2. The
    // second kU1 repeats the totals and adds nothing.
    fs::path a = f.write("2025/01/01/rollout-2025-01-01T00-00-00-a.jsonl",
                         {usage_meta("t1"), usage_count("2025-01-01T00:00:02Z", kU1), usage_count("2025-01-01T00:00:03Z", kU1),
                          record("2025-01-01T00:00:04Z", R"({"input_tokens":7,"output_tokens":1})",
                                 R"(,"response_id":"same")"),
                          usage_count("2025-01-01T00:00:05Z", kU2)});
    // The id "same" was already counted in the first file, and a record of zeros gives no entry,
    // so this file adds none.
    fs::path b = f.write("2025/01/02/rollout-2025-01-02T00-00-00-b.jsonl",
                         {usage_meta("t1"), record("2025-01-02T00:00:04Z", R"({"input_tokens":7,"output_tokens":1})",
                                             R"(,"response_id":"same")"),
                          record("2025-01-02T00:00:05Z", R"({"input_tokens":0,"output_tokens":0})")});
    auto got = collect_usage_records({a, b}, true, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    auto recs = all_records(*got);
    ASSERT_EQ(recs.size(), 3u);
    uint64_t input = 0;
    // inputTokens leaves out the cached part, so it is added back: 60 + 40, 7 + 0 and 30 + 20.
    for (auto* r : recs) input += r->usage.inputTokens + r->usage.cacheReadInputTokens;
    EXPECT_EQ(input, 100u + 7u + 50u);
    // No task_complete line gives a duration, and the result is unset rather than 0.
    EXPECT_FALSE(got->active_duration_ms);
}

TEST(CodexUsageRecords, SplitsATurnAtLocalMidnight) {
    struct Case {
        const char* tz;
        size_t turns;
    } cases[] = {{"UTC", 2}, {"Asia/Tokyo", 1}};
    for (const auto& k : cases) {
        // The zone is set before the rollout is collected, since the day on which a count falls
        // depends on local time.
        ScopedTz tz(k.tz);
        Fixture f;
        // 23:30 and 00:30 UTC are 08:30 and 09:30 in Tokyo.
        fs::path p = f.write("x.jsonl", {usage_meta("t1"), usage_user("2025-01-01T23:00:00Z", "late"),
                                          usage_count("2025-01-01T23:30:00Z", kU1), usage_count("2025-01-02T00:30:00.5Z", kU2)});
        auto got = collect_usage_records({p}, true, std::nullopt);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->turns.size(), k.turns) << k.tz;
        // The part after midnight has no user message of its own and keeps the prompt of the turn
        // it was split from.
        EXPECT_EQ(got->turns.back().prompt, "late");
        // A turn starts at its first count, not at the user message of 23:00. Split, the last turn
        // begins at 00:30:00.5 UTC; unsplit, at 23:30.
        EXPECT_EQ(got->turns.back().startMs, k.turns == 2 ? 1735777800500 : 1735774200000);
    }
}

TEST(CodexUsageRecords, AttributesToolsShellProgramsAndMcpServers) {
    Fixture f;
    // Calls before the token count belong to that count, later ones do not. The arguments come
    // both as a string holding JSON and as an object, and both must yield the program name.
    fs::path p = f.write(
        "tools.jsonl",
        {usage_meta("t1"), usage_user("2025-01-01T01:00:00Z", "go"),
         usage_call("2025-01-01T01:00:01Z", "function_call", "apply_patch", "c1"),
         usage_call("2025-01-01T01:00:01Z", "function_call", "exec_command", "c2", R"("{\"cmd\":\"git status\"}")"),
         usage_call("2025-01-01T01:00:01Z", "function_call", "mcp__github__create_issue", "c3"),
         usage_call("2025-01-01T01:00:01Z", "function_call", "Bash", "", R"({"command":"ls -la"})"),
         usage_call("2025-01-01T01:00:01Z", "function_call", "Task", ""),
         usage_count("2025-01-01T01:00:02Z", kU1),
         usage_call("2025-01-01T01:00:03Z", "function_call", "exec_command", "c4", R"({"cmd":"/usr/bin/make"})"),
         usage_output("2025-01-01T01:00:04Z", "c4"),
         usage_call("2025-01-01T01:00:03Z", "function_call", "exec_command", "c5", R"({"cmd":"rm x"})"),
         R"({"timestamp":"2025-01-01T01:00:05Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"u1","duration_ms":1500}})"});
    auto got = collect_usage_records({p}, true, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->turns.size(), 2u);
    ASSERT_EQ(got->turns[0].records.size(), 1u);
    const UsageRecord& r = got->turns[0].records[0];
    // The names are not in line order: exec_command and the mcp call, which carry call ids, follow
    // Bash and Task, which have none. For the same reason ls stands before git below, though the
    // git call was written first.
    EXPECT_EQ(r.toolNames, (std::vector<std::string>{"apply_patch", "Bash", "Task", "exec_command",
                                                     "mcp__github__create_issue"}));
    EXPECT_EQ(r.shellPrograms, (std::vector<std::string>{"ls", "git"}));
    // The server is the middle part of the name mcp__github__create_issue.
    EXPECT_EQ(r.mcpServers, (std::vector<std::string>{"github"}));
    EXPECT_TRUE(r.delegation);
    EXPECT_TRUE(r.extraList.empty());
    // A tracked call no model call listed becomes a zero-token tool record when
    // its output was seen; c5 had none and disappears.
    const UsageTurn& extra = got->turns[1];
    ASSERT_EQ(extra.records.size(), 1u);
    EXPECT_EQ(extra.records[0].messageId, "codex:tool:c4");
    EXPECT_EQ(extra.records[0].toolNames, (std::vector<std::string>{"exec_command"}));
    // The program is the last part of the path, so /usr/bin/make gives make.
    EXPECT_EQ(extra.records[0].shellPrograms, (std::vector<std::string>{"make"}));
    EXPECT_EQ(extra.records[0].usage, TokenUsage{});
    EXPECT_FALSE(extra.records[0].extraFlag);
    // The active time is the duration_ms of the task_complete line, not a difference of
    // timestamps.
    EXPECT_EQ(got->active_duration_ms, 1500u);
}

TEST(CodexUsageRecords, ExecutedItemsAndCodeModeCells) {
    Fixture f;
    // A finished MCP call reported as an item, with server and tool in fields of their own; the
    // name docs.search is joined from the two.
    std::string mcp_item =
        R"({"timestamp":"2025-01-01T01:00:02Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":"mcpToolCall","id":"i1","server":"docs","tool":"search","status":"completed"}}})";
    // The first text is the script's own report; the second holds JSON with a content list, the
    // shape of an MCP result.
    std::string cell_out =
        R"({"timestamp":"2025-01-01T01:00:03Z","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"x1","output":[{"type":"input_text","text":"Script completed\nWall time 0.1s\nOutput:\n"},{"type":"input_text","text":"{\"content\":[{\"type\":\"text\"}]}"}]}})";
    // The MCP tool is named only inside the script text, so mcp__notes__read and its server notes
    // have to be found there.
    std::string cell_call =
        R"({"timestamp":"2025-01-01T01:00:01Z","type":"response_item","payload":{"type":"custom_tool_call","name":"exec","call_id":"x1","input":"text(await tools.mcp__notes__read({path: \"a\"}))\n"}})";
    // Item and output are each written twice but may count once. The item lies between the cell's
    // call and its output, which is what ties it to that cell.
    fs::path p = f.write("items.jsonl", {usage_meta("t1"), usage_user("2025-01-01T01:00:00Z", "go"), cell_call, mcp_item, mcp_item,
                                         cell_out, cell_out, usage_count("2025-01-01T01:00:04Z", kU1)});
    auto got = collect_usage_records({p}, true, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> ids;
    for (const auto& e : got->executed_calls) ids.push_back(e.id + "|" + e.name + "|" + e.server);
    EXPECT_EQ(ids, (std::vector<std::string>{"codex:mcp-item:i1|docs.search|docs",
                                            "codex:mcp-output:x1:0|mcp__notes__read|notes"}));
    EXPECT_EQ(got->executed_calls[0].key, "x1");  // run inside the open Code Mode cell
}

TEST(CodexUsageRecords, ErrorsAndCompressedSibling) {
    Fixture f;
    // The plain file is never written. Only its .zst sibling exists, yet the caller asks by the
    // plain name and must get the compressed content.
    fs::path plain = f.codex / "sessions" / "z.jsonl";
    codextest::write_bytes(fs::path(plain.string() + ".zst"),
                           codextest::zstd_compress(join_lines({usage_meta("t1"), usage_count("2025-01-01T00:00:02Z", kU1)})));
    auto got = collect_usage_records({plain}, true, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(all_records(*got).size(), 1u);
    EXPECT_EQ(collect_usage_records({f.codex / "sessions" / "none.jsonl"}, true, std::nullopt).error(),
              "Codex rollout not found");
    // A line that is not UTF-8 costs that line only.
    fs::path bad = f.write("bad.jsonl", {usage_meta("t1"), "\xff\xfe", usage_count("2025-01-01T00:00:02Z", kU1)});
    auto kept = collect_usage_records({bad}, true, std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(all_records(*kept).size(), 1u);
}

// Every field the statistics take from a thread's usage, one line each.
std::string describe(const CollectedUsage& u) {
    // Absent values print as "-", so an unset duration differs from "0". The text holds the path
    // and line of each record's source too, so two reads agree only if they number the lines
    // alike.
    std::string out = "active " + (u.active_duration_ms ? std::to_string(*u.active_duration_ms) : "-") + "\n";
    for (const UsageTurn& t : u.turns) {
        out += "turn " + t.prompt + "|" + t.cwd.value_or("-") + "|" + t.sessionId + "|" + std::to_string(t.startMs) + "\n";
        for (const UsageRecord& r : t.records) {
            out += "  " + r.messageId.value_or("-") + "|" + r.model + "|" + std::to_string(r.calls) + "|" +
                   std::to_string(r.usage.inputTokens) + "/" + std::to_string(r.usage.outputTokens) + "/" +
                   std::to_string(r.usage.cacheReadInputTokens) + "|" + r.mcpTool.value_or("-") + "|" +
                   (r.source ? *r.source->path + ":" + std::to_string(r.source->line) : "-");
            for (const auto* names : {&r.toolNames, &r.shellPrograms, &r.mcpServers})
                for (const std::string& n : *names) out += "|" + n;
            out += "\n";
        }
    }
    for (const ExecutedToolCall& e : u.executed_calls) out += "call " + e.key + "|" + e.id + "|" + e.name + "\n";
    return out;
}

TEST(CodexUsageRecords, StatisticsListingReadsUsageWithTheRow) {
    Fixture f;
    // The files share these lines, so their usage differs only by what each one adds: its meta
    // line, a bad line or a further count.
    const std::vector<std::string> turn = {
        usage_user("2025-01-01T00:00:01Z", "hi"),
        usage_call("2025-01-01T00:00:02Z", "function_call", "shell", "c1", R"("{\"command\":[\"ls\"]}")"),
        usage_output("2025-01-01T00:00:03Z", "c1"), usage_count("2025-01-01T00:00:04Z", kU1)};
    // lines is taken by value, so appending leaves the caller's vector, and turn above all, as it
    // was.
    auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    // One file each: a plain thread; one whose line that is not UTF-8 ends the
    // row's reading but costs the usage that line only; a fork, whose calls
    // are keyed by its root thread. Two files of one thread are read apart.
    f.write("2025/01/01/rollout-2025-01-01T00-00-01-plain.jsonl", with({usage_meta("plain")}, turn));
    // The bad line stands before the shared turn, so the tokens behind it show that the usage read
    // went on.
    f.write("2025/01/01/rollout-2025-01-01T00-00-02-bad.jsonl",
            with(with({usage_meta("bad"), usage_user("2025-01-01T00:00:00Z", "first")}, {"\xff\xfe"}),
                 with(turn, {usage_count("2025-01-01T00:00:05Z", kU2)})));
    f.write("2025/01/01/rollout-2025-01-01T00-00-03-fork.jsonl",
            with({usage_meta("fork", R"(,"forked_from_id":"plain")")}, turn));
    f.write("2025/01/01/rollout-2025-01-01T00-00-04-two.jsonl", with({usage_meta("two")}, turn));
    f.write("2025/01/02/rollout-2025-01-02T00-00-00-two.jsonl",
            {usage_meta("two"), usage_count("2025-01-02T00:00:04Z", kU2)});
    const CodexRolloutFacts facts;
    auto [listed, plain] = f.listed_for_stats(facts);
    ASSERT_TRUE(listed && plain);
    // Five files but four rows: the two files of thread "two" make one session with two rollout
    // paths.
    ASSERT_EQ(listed->size(), 4u);
    ASSERT_EQ(plain->size(), 4u);
    size_t read = 0;
    // Rows are compared by index, so both listings must also give them in the same order.
    for (size_t i = 0; i < listed->size(); ++i) {
        const CodexStatsSession& s = (*listed)[i];
        SCOPED_TRACE(s.summary.id);
        EXPECT_EQ(s.summary.id, (*plain)[i].summary.id);
        EXPECT_EQ(s.summary.title, (*plain)[i].summary.title);
        EXPECT_EQ(s.summary.messageCount, (*plain)[i].summary.messageCount);
        // Usage comes with the row only when one file makes up the thread; for several the caller
        // must collect it separately.
        if (s.rollout_paths.size() != 1) {
            EXPECT_FALSE(s.usage);
            continue;
        }
        ASSERT_TRUE(s.usage);
        ++read;
        // The key is the last ancestor when there is one, else the thread's own id. For the fork
        // that is "plain", which explains the prefix checked below.
        auto own = collect_usage_records(s.rollout_paths, false, s.ancestors.empty() ? s.summary.id : s.ancestors.back());
        ASSERT_TRUE(own) << own.error();
        EXPECT_EQ(describe(*s.usage), describe(*own));
        const std::vector<const UsageRecord*> records = all_records(*s.usage);
        ASSERT_FALSE(records.empty());
        // A fork's calls are keyed by the thread it came from.
        EXPECT_TRUE(records.back()->messageId->starts_with(
            "codex:rollout:" + (s.summary.id == "fork" ? std::string("plain") : s.summary.id) + ":"));
    }
    // The rows read are plain, bad and fork. Without this count, a listing that gave no
    // single-file rows would pass the loop unnoticed.
    EXPECT_EQ(read, 3u);
    // Rows already known are not read again, so neither is the usage.
    auto again = codex_sessions_for_stats(f.codex, [] { return true; }, facts, true);
    ASSERT_TRUE(again);
    for (const CodexStatsSession& s : *again) EXPECT_FALSE(s.usage) << s.summary.id;
}

TEST(CodexUsageRecords, StatisticsReadGivesWhatTheLineReadGives) {
    // A statistics run (no validation) walks the lines where they lie in the
    // read's runs; the usage is that of the line by line read.
    Fixture f;
    const std::string turn = join_lines({usage_meta("t1"), usage_user("2025-01-01T00:00:01Z", "hi"),
                                         usage_call("2025-01-01T00:00:02Z", "function_call", "shell", "c1",
                                                    R"("{\"command\":[\"ls\"]}")"),
                                         usage_output("2025-01-01T00:00:03Z", "c1"),
                                         usage_count("2025-01-01T00:00:04Z", kU1)});
    const std::string later = usage_count("2025-01-01T00:00:09Z", kU2);
    std::string crlf;
    // Only the line ends change, so a carriage return that leaked into a value or cost a line
    // would show in the comparison.
    for (char c : turn) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Past the read's first window, so that the lines come in several runs.
    const std::string wide = usage_user("2025-01-01T00:00:05Z", std::string(300 * 1024, 'w')) + "\n";
    // Where there is content, the kU2 count comes last, behind whatever the case disturbs. A lost
    // line changes its difference to kU1, a miscounted one its source line. The empty file must
    // give an equal result from both reads, not an error.
    const struct {
        const char* name;
        std::string bytes;
        bool compressed;
    } cases[] = {
        {"plain.jsonl", turn + later + "\n", false},
        {"no-last-feed.jsonl", turn + later, false},
        {"crlf.jsonl", crlf + later + "\r\n", false},
        {"blank-and-bad.jsonl", turn + "\n\xff\xfe\n" + later + "\n", false},
        {"wide.jsonl", turn + wide + wide + later + "\n", false},
        {"packed.jsonl", turn + wide + later, true},
        {"empty.jsonl", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = f.codex / "sessions" / c.name;
        // The packed case is stored under the .zst name only but read through the plain path like
        // the others.
        if (c.compressed) codextest::write_bytes(fs::path(p.string() + ".zst"), codextest::zstd_compress(c.bytes));
        else codextest::write_bytes(p, c.bytes);
        auto lines = collect_usage_records({p}, true, std::string("t1"));
        auto runs = collect_usage_records({p}, false, std::string("t1"));
        ASSERT_TRUE(lines) << lines.error();
        ASSERT_TRUE(runs) << runs.error();
        EXPECT_EQ(describe(*runs), describe(*lines));
    }
    // Reading in runs must also report a missing file as a failure and not as empty usage.
    EXPECT_FALSE(collect_usage_records({f.codex / "sessions" / "none.jsonl"}, false, std::nullopt));
}

TEST(CodexUsageRecords, ParsesRfc3339) {
    // Digits beyond milliseconds are cut off, not rounded: .9999 gives 999 and the result 1999,
    // not 2000.
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:01.9999Z"), 1999);
    // A space may stand in place of the T, and the offset is subtracted: 01:00 at +01:00 is
    // midnight UTC.
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01 01:00:00+01:00"), 0);
    // Lower-case t and z are accepted, and half a second before the epoch is -500.
    EXPECT_EQ(parse_rfc3339_ms("1969-12-31t23:59:59.5z"), -500);
    // A time without zone is refused rather than taken as local, and so is a day its month does
    // not have.
    EXPECT_FALSE(parse_rfc3339_ms("2025-01-01T00:00:00"));
    EXPECT_FALSE(parse_rfc3339_ms("2025-02-30T00:00:00Z"));
}

// The statistics listing's one read of a plain rollout also gives the thread's
// last activity, which a listing otherwise reads from the file's end: the
// same times either way, whether the last message lies in the read's last
// run, nowhere (the meta's time), or before a tail too long for that run.
TEST(CodexUsageRecords, StatisticsListingTakesTheLastActivityFromItsRead) {
    Fixture f;
    // The arguments are one string of 600 KiB. Two such calls put over a mebibyte between the last
    // message and the end of the "long" file.
    const std::string tail_call =
        usage_call("2025-01-01T00:00:09Z", "function_call", "shell", "c9", "\"" + std::string(600 * 1024, 'x') + "\"");
    f.write("2025/01/01/rollout-2025-01-01T00-00-01-recent.jsonl",
            {usage_meta("recent"), usage_user("2025-01-01T00:00:01Z", "hi"), usage_count("2025-01-01T00:00:04Z", kU1),
             usage_user("2025-01-01T00:07:00Z", "again")});
    // With no user message, the time comes from the timestamp inside the meta's payload; the token
    // count at 00:00:04 does not count as activity.
    f.write("2025/01/01/rollout-2025-01-01T00-00-02-quiet.jsonl",
            {usage_meta("quiet", R"(,"timestamp":"2025-01-01T00:00:00Z")"), usage_count("2025-01-01T00:00:04Z", kU1)});
    f.write("2025/01/01/rollout-2025-01-01T00-00-03-long.jsonl",
            {usage_meta("long"), usage_user("2025-01-01T00:05:00Z", "first"), tail_call, tail_call});
    const CodexRolloutFacts facts;
    auto [listed, plain] = f.listed_for_stats(facts);
    ASSERT_TRUE(listed && plain);
    ASSERT_EQ(listed->size(), 3u);
    ASSERT_EQ(plain->size(), 3u);
    // The loop only shows that both listings agree. The times are collected here so that the
    // checks after it can also catch a value wrong in both; an id that is missing reads as 0 and
    // fails there.
    std::map<std::string, uint64_t> modified;
    for (size_t i = 0; i < listed->size(); ++i) {
        const CodexStatsSession& s = (*listed)[i];
        SCOPED_TRACE(s.summary.id);
        EXPECT_TRUE(s.usage);
        EXPECT_EQ(s.summary.id, (*plain)[i].summary.id);
        EXPECT_EQ(s.summary.modified, (*plain)[i].summary.modified);
        modified[s.summary.id] = s.summary.modified;
    }
    // Milliseconds: 420 seconds after the midnight value expected for "quiet", as 300 are for
    // "long".
    EXPECT_EQ(modified["recent"], 1735690020000u);  // 00:07:00
    EXPECT_EQ(modified["quiet"], 1735689600000u);   // the meta's 00:00:00
    EXPECT_EQ(modified["long"], 1735689900000u);    // 00:05:00
}
