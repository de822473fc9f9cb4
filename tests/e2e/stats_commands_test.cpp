// start_agent_stats through tallowmere-call --until: the reply, then the run's
// events as lines, over small Claude Code and Codex homes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/call_runner.hpp"
#include "support/test_support.hpp"

using nlohmann::json;

namespace {

// Holds one stats run cut up by run_stats: the raw reply for exit code and output, its first line
// parsed, and the later lines in the order they came. Tests read the closing event from the back
// of events, directly or through done_stats.
struct StatsCall {
    tme2e::CallReply reply;
    json first;                // the reply line
    std::vector<json> events;  // {"event":…,"payload":…}
};

StatsCall run_stats(const tme2e::CallHome& home, const std::string& args) {
    StatsCall out;
    out.reply = home.call("start_agent_stats", args, {"--until", "stats://done,stats://error"});
    std::istringstream lines(out.reply.stdout_text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // With exceptions turned off, a line that is not JSON is kept as a discarded value instead
        // of throwing out of the loop.
        json v = json::parse(line, nullptr, false);
        if (first) out.first = v;
        else out.events.push_back(v);
        first = false;
    }
    return out;
}

// The text is pasted in without escaping, so it must hold no quotes or backslashes. That also lets
// a test put a raw invalid byte into the file, which json::dump would refuse by default.
std::string user(const std::string& text, const std::string& time) {
    return R"({"type":"user","timestamp":")" + time + R"(","message":{"content":")" + text + "\"}}\n";
}

// Only the message id and the input count vary; output is fixed at 1. Two lines with the same id
// stand for one call, which is what the counting tests rely on.
std::string assistant(const std::string& id, int input) {
    return R"({"type":"assistant","message":{"model":"claude-x","id":")" + id +
           R"(","usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":1},"content":[]}})" "\n";
}

// Codex rollouts: a session_meta line (with a parent for a fork), then events.
std::string stats_codex_meta(const std::string& id, const std::string& extra = "") {
    // The extra text lands inside the payload, right after the model, so it must start with its
    // own comma, as in ,"forked_from_id":"…".
    return R"({"timestamp":"2025-03-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
           R"(","cwd":"/w","model":"gpt-5")" + extra + "}}\n";
}
std::string codex_user(const std::string& ts, const std::string& text) {
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"user_message","message":")" + text +
           "\"}}\n";
}
// A token_count event: the thread's running total, and a response id when given.
std::string codex_count(const std::string& ts, int input, int output, const std::string& response = "") {
    // The id is added after the braces that close total_token_usage and info, which makes
    // response_id a member of the payload beside info. Without a response the member is left out
    // altogether, not written as an empty string.
    const std::string id = response.empty() ? "" : R"(,"response_id":")" + response + "\"";
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}" + id + "}}\n";
}
// Here usage sits directly in the payload, with no info object around it, and the response id is
// required: it is what ties this record to a token_count of the same call.
std::string codex_record(const std::string& ts, int input, int output, const std::string& response) {
    return R"({"timestamp":")" + ts + R"(","type":"token_usage_record","payload":{"usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + R"(},"response_id":")" + response +
           "\"}}\n";
}
// Relative to the home folder. Only the id differs between two names, so a parent and its fork lie
// side by side in one day's folder, and a test can recognise a rollout by the ending id +
// ".jsonl".
std::string rollout_rel(const std::string& id) {
    return ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-" + id + ".jsonl";
}

// Expects run_sql to return an empty text. A failure is recorded but does not stop the test.
void stats_sql(const std::filesystem::path& db, const std::string& statements) {
    EXPECT_EQ(tme2e::run_sql(db, statements), "");
}

// The summary of the run's "stats://done", or an empty object (and a failure).
json done_stats(const StatsCall& r) {
    // The check for no events has to come first, since back() on an empty vector is undefined.
    if (r.events.empty() || r.events.back()["event"] != "stats://done") {
        // ADD_FAILURE is used because the fatal gtest macros return without a value and so do not
        // compile in a function that returns json.
        ADD_FAILURE() << r.reply.stdout_text << r.reply.stderr_text;
        return json::object();
    }
    return r.events.back()["payload"]["stats"];
}

}  // namespace

TEST(StatsCommands, CountsEveryCallOnceAndEndsWithDone) {
    tme2e::CallHome home;
    // m1 on three lines is one call with the last line's usage; the second
    // session repeats it and adds nothing; a file that is not UTF-8 is skipped.
    home.write(".claude/projects/-p/a.jsonl", user("go", "2026-01-01T00:00:01Z") + assistant("m1", 10) +
                                                  assistant("m1", 30) + assistant("m1", 30) + assistant("m2", 5));
    home.write(".claude/projects/-p/b.jsonl", user("again", "2026-01-02T00:00:01Z") + assistant("m1", 30));
    // Were this file read in spite of its bad byte, m3 would raise the result to 3 calls and 42
    // input tokens.
    home.write(".claude/projects/-q/c.jsonl", user("bad \xff", "2026-01-02T00:00:01Z") + assistant("m3", 7));
    auto r = run_stats(home, R"({"scope":"claude","range":"all","requestId":7})");
    EXPECT_EQ(r.reply.exit_code, 0) << r.reply.stdout_text << r.reply.stderr_text;
    // The reply only says that the run was accepted; its value is null and the numbers come in the
    // events.
    EXPECT_EQ(r.first, json::parse(R"({"ok":true,"value":null})"));
    // Two events are needed for front() to be the progress event and back() the closing one. The
    // assertion also guards both calls against an empty vector.
    ASSERT_GE(r.events.size(), 2u) << r.reply.stdout_text;
    EXPECT_EQ(r.events.front()["event"], "stats://progress");
    EXPECT_EQ(r.events.front()["payload"]["processed"], 0);
    // The total takes in all three files, also the one that ends up skipped.
    EXPECT_EQ(r.events.front()["payload"]["total"], 3);
    const json& done = r.events.back();
    ASSERT_EQ(done["event"], "stats://done");
    EXPECT_EQ(done["payload"]["requestId"], 7);
    const json& s = done["payload"]["stats"];
    EXPECT_EQ(s["callCount"], 2);
    // 30 for m1 plus 5 for m2. Adding up every line of a.jsonl would give 75, and counting the
    // repeat in b.jsonl another 30.
    EXPECT_EQ(s["usage"]["inputTokens"], 35);
    EXPECT_EQ(s["usageCoverage"]["skippedFiles"], 1);
    EXPECT_EQ(s["usageCoverage"]["skippedSources"], 0);
    // The counted usage is still reported as 35, but observedUsage is null in this run with a
    // skipped file. The tests below with a skipped source or a session without a rollout expect
    // null as well.
    EXPECT_TRUE(s["observedUsage"]["inputTokens"].is_null());
}

TEST(StatsCommands, ErrorsArriveAsEventsOrAsArgumentErrors) {
    tme2e::CallHome home;
    const std::string session = home.write(".claude/projects/-p/a.jsonl", user("go", "2026-01-01T00:00:01Z") +
                                                                              assistant("m1", 10)).string();
    std::string doubled = session;
    // Doubles the last slash, giving "-p//a.jsonl". The file system would open the same file, yet
    // the case below expects a refusal, so a session scope has to spell the path as the listing
    // does.
    doubled.insert(doubled.rfind('/'), "/");
    struct Case {
        std::string args;
        std::string event;  // empty: the reply itself fails
        std::string text;   // the event's error, or the start of the reply's
    };
    // The same unknown range is an error for scope "all" but still ends with done for a single
    // session. A requestId that is a string, negative or fractional is refused before any event is
    // sent.
    const std::vector<Case> cases = {
        {R"({"scope":"all","range":"yesterday","requestId":3})", "stats://error", "unknown stats range: yesterday"},
        {R"({"scope":"session:claude:)" + session + R"(","range":"yesterday","requestId":4})", "stats://done", ""},
        {R"({"scope":"session:claude:)" + doubled + R"(","range":"all","requestId":5})", "stats://error",
         "Session is outside the current history listing"},
        {R"({"scope":"all","range":"all","requestId":"x"})", "", "invalid args `requestId`"},
        {R"({"scope":"all","range":"all","requestId":-1})", "", "invalid args `requestId`"},
        {R"({"scope":"all","range":"all","requestId":2.5})", "", "invalid args `requestId`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = run_stats(home, c.args);
        if (c.event.empty()) {
            EXPECT_EQ(r.first["ok"], false);
            // Only the start of the message is compared, so the wording after the argument's name
            // may change freely.
            EXPECT_TRUE(r.first["error"].get<std::string>().starts_with(c.text)) << r.first;
            EXPECT_TRUE(r.events.empty());
            continue;
        }
        EXPECT_EQ(r.first["value"], nullptr);
        // Being fatal, this ends the whole test and not just the current case; the back() calls
        // below need at least one event.
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.back()["event"], c.event);
        if (!c.text.empty()) {
            EXPECT_EQ(r.events.back()["payload"]["error"], c.text);
        }
    }
}

TEST(StatsCommands, AListingThatFailsIsSkippedNotAnError) {
    tme2e::CallHome home;
    home.write(".claude/projects/-p/a.jsonl", user("go", "2026-01-01T00:00:01Z") + assistant("m1", 10));
    // Plain text under the database's name makes the Codex listing fail, while the Claude Code
    // session beside it stays readable.
    home.write(".codex/state_5.sqlite", "not a database");
    auto r = run_stats(home, R"({"scope":"all","range":"all","requestId":1})");
    ASSERT_FALSE(r.events.empty());
    ASSERT_EQ(r.events.back()["event"], "stats://done");
    const json& s = r.events.back()["payload"]["stats"];
    // The failed listing counts as one skipped source, not as a file, and the run still ends with
    // done and the one Claude Code call.
    EXPECT_EQ(s["usageCoverage"]["skippedSources"], 1);
    EXPECT_EQ(s["callCount"], 1);
    for (const auto& [key, value] : s["observedUsage"].items()) EXPECT_TRUE(value.is_null()) << key;
}

TEST(StatsCommands, UntilEndsWithOneWhenNoAwaitedEventCame) {
    tme2e::CallHome home;
    auto r = home.call("cancel_stats", "{}", {"--until", "stats://done"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_text, "{\"ok\":true,\"value\":null}\n");
}

TEST(StatsCommands, CodexCallsWrittenTwiceCountOnce) {
    const std::string kThread = "019a0000-0000-7000-8000-000000000001";
    // Calls and input are the expected results. A repeated running total of 100 is one call, with
    // or without a response id; a rise from 100 to 250 is a second call of 150, so the input is
    // 250 and not 350.
    struct Case {
        std::string name, events;
        int calls, input;
    } cases[] = {
        {"a token_count twice without a response id",
         codex_count("2025-03-01T10:00:02Z", 100, 10) + codex_count("2025-03-01T10:00:03Z", 100, 10), 1, 100},
        {"a token_count twice with one response id",
         codex_count("2025-03-01T10:00:02Z", 100, 10, "resp-a") + codex_count("2025-03-01T10:00:03Z", 100, 10, "resp-a"),
         1, 100},
        {"a token_usage_record and a token_count with one response id",
         codex_record("2025-03-01T10:00:02Z", 100, 10, "resp-b") + codex_count("2025-03-01T10:00:03Z", 100, 10, "resp-b"),
         1, 100},
        {"two calls", codex_count("2025-03-01T10:00:02Z", 100, 10) + codex_count("2025-03-01T10:00:03Z", 250, 30), 2, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case keeps the rollout of one from being counted in the next, as
        // they share a thread id and so a file name.
        tme2e::CallHome home;
        home.write(rollout_rel(kThread), stats_codex_meta(kThread) + codex_user("2025-03-01T10:00:01Z", "go") + c.events);
        const json s = done_stats(run_stats(home, R"({"scope":"codex","range":"all","requestId":1})"));
        EXPECT_EQ(s["callCount"], c.calls);
        EXPECT_EQ(s["usage"]["inputTokens"], c.input);
        // Rules out that a low count came from a skipped file instead of from joining the repeated
        // lines.
        EXPECT_EQ(s["usageCoverage"]["skippedFiles"], 0);
    }
}

// What a Codex run's listing learned of the rollouts is in the data folder once
// the run has answered, whether or not another agent was listed beside it,
// and a run from it counts the same.
TEST(StatsCommands, ACodexRunKeepsWhatItsListingLearned) {
    const std::string kFirst = "019a0000-0000-7000-8000-0000000000a1", kSecond = "019a0000-0000-7000-8000-0000000000a2";
    for (const std::string scope : {"codex", "all"}) {
        SCOPED_TRACE(scope);
        // Each scope starts from an empty home, so the kept file checked below can only come from
        // this scope's own run.
        tme2e::CallHome home;
        // Both rollouts have equal totals and times but different thread and response ids, so they
        // must stay two calls.
        for (const std::string& id : {kFirst, kSecond})
            home.write(rollout_rel(id), stats_codex_meta(id) + codex_user("2025-03-01T10:00:01Z", "go " + id) +
                                            codex_count("2025-03-01T10:00:02Z", 100, 10, "resp-" + id));
        const std::string args = R"({"scope":")" + scope + R"(","range":"all","requestId":1})";
        const json first = done_stats(run_stats(home, args));
        EXPECT_EQ(first["callCount"], 2);
        const std::filesystem::path kept = home.data_dir() / "listing" / "codex-rollouts-v2.json";
        ASSERT_TRUE(std::filesystem::exists(kept));
        const json files = json::parse(tmtest::read_file(kept))["files"];
        ASSERT_EQ(files.size(), 2u) << files;
        // The first element of each kept entry is the rollout's path. The search leaves the order
        // of the entries open.
        for (const std::string& id : {kFirst, kSecond})
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const json& f) {
                return f[0].get<std::string>().ends_with(id + ".jsonl");
            })) << id;
        // The second run uses the same home, now with the kept file in place, and must give the
        // same summary in every member, not just the same call count.
        EXPECT_EQ(done_stats(run_stats(home, args)), first);
    }
}

TEST(StatsCommands, AForkCountsItsParentsCallsOnce) {
    const std::string kParent = "019a0000-0000-7000-8000-0000000000aa";
    const std::string kChild = "019a0000-0000-7000-8000-0000000000bb";
    // The fork starts with its parent's two token lines, then makes one call.
    const std::string shared = codex_count("2025-03-01T10:00:02Z", 100, 10) + codex_count("2025-03-01T10:00:03Z", 250, 30);
    const std::string parent = stats_codex_meta(kParent) + codex_user("2025-03-01T10:00:01Z", "go") + shared;
    // The child repeats the parent's lines with the same times and totals, then rises from 250 to
    // 400, so its own call is worth 150. Adding both files blindly would give 5 calls and 650
    // input tokens.
    const std::string child = stats_codex_meta(kChild, R"(,"forked_from_id":")" + kParent + "\"") +
                              codex_user("2025-03-01T10:00:01Z", "go") + shared +
                              codex_user("2025-03-01T10:05:00Z", "and more") +
                              codex_count("2025-03-01T10:05:01Z", 400, 45);
    struct Case {
        bool parent_listed;
        bool child_scope;
        int calls, input;
    } cases[] = {
        {true, false, 3, 400},   // scope "codex": the shared calls once
        {true, true, 1, 150},    // the child alone: its own call
        {false, true, 3, 400},   // no parent listed: the child holds them all
        {false, false, 3, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parent_listed ? "parent listed" : "no parent") + (c.child_scope ? ", child scope" : ""));
        tme2e::CallHome home;
        // The child names its parent in every case; only the presence of the parent's file
        // changes, and with it who owns the shared calls.
        if (c.parent_listed) home.write(rollout_rel(kParent), parent);
        const std::string child_path = home.write(rollout_rel(kChild), child).string();
        const std::string scope = c.child_scope ? "session:codex:" + child_path : "codex";
        // Built as json so that the path within the scope is escaped properly.
        const json s = done_stats(run_stats(home, json{{"scope", scope}, {"range", "all"}, {"requestId", 2}}.dump()));
        EXPECT_EQ(s["callCount"], c.calls);
        EXPECT_EQ(s["usage"]["inputTokens"], c.input);
    }
}

TEST(StatsCommands, ACodexSessionOnlyInTheDatabaseIsASkippedFile) {
    const std::string kThread = "019a0000-0000-7000-8000-0000000000cc";
    tme2e::CallHome home;
    // SQLite creates a missing database file but not the folder it lies in.
    std::filesystem::create_directories(home.home() / ".codex");
    // The empty rollout_path, with no rollout written to this home, leaves the session known to
    // the database alone. Times are in seconds here but in milliseconds in thread_items, where the
    // message comes one second after the thread's creation.
    stats_sql(home.home() / ".codex/state_5.sqlite",
        "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER, "
        "updated_at INTEGER, archived INTEGER, source TEXT, model TEXT);"
        "INSERT INTO threads VALUES ('" + kThread + "', '', '/w', 'only here', 1740823200, 1740823203, 0, 'cli', 'gpt-5');");
    stats_sql(home.home() / ".codex/thread_history_1.sqlite",
        "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
        "item_id TEXT, rollout_ordinal INTEGER);"
        "INSERT INTO thread_items VALUES ('" + kThread +
            R"(', '{"type":"userMessage","content":[{"type":"text","text":"only here"}]}', 1740823201000, 't1', 'i1', 1);)");
    const json s = done_stats(run_stats(home, R"({"scope":"codex","range":"all","requestId":4})"));
    // The listing itself worked, so the session counts as a skipped file while skippedSources
    // stays 0.
    EXPECT_EQ(s["usageCoverage"]["skippedFiles"], 1);
    EXPECT_EQ(s["usageCoverage"]["skippedSources"], 0);
    EXPECT_TRUE(s["observedUsage"]["inputTokens"].is_null());
}
