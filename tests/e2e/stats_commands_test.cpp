// start_agent_stats through tallowmere-call --until: the reply, then the run's
// events as lines, over small Claude Code and Codex homes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/call_runner.hpp"

using nlohmann::json;

namespace {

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
        json v = json::parse(line, nullptr, false);
        if (first) out.first = v;
        else out.events.push_back(v);
        first = false;
    }
    return out;
}

std::string user(const std::string& text, const std::string& time) {
    return R"({"type":"user","timestamp":")" + time + R"(","message":{"content":")" + text + "\"}}\n";
}

std::string assistant(const std::string& id, int input) {
    return R"({"type":"assistant","message":{"model":"claude-x","id":")" + id +
           R"(","usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":1},"content":[]}})" "\n";
}

}  // namespace

TEST(StatsCommands, CountsEveryCallOnceAndEndsWithDone) {
    tme2e::CallHome home;
    // m1 on three lines is one call with the last line's usage; the second
    // session repeats it and adds nothing; a file that is not UTF-8 is skipped.
    home.write(".claude/projects/-p/a.jsonl", user("go", "2026-01-01T00:00:01Z") + assistant("m1", 10) +
                                                  assistant("m1", 30) + assistant("m1", 30) + assistant("m2", 5));
    home.write(".claude/projects/-p/b.jsonl", user("again", "2026-01-02T00:00:01Z") + assistant("m1", 30));
    home.write(".claude/projects/-q/c.jsonl", user("bad \xff", "2026-01-02T00:00:01Z") + assistant("m3", 7));
    auto r = run_stats(home, R"({"scope":"claude","range":"all","requestId":7})");
    EXPECT_EQ(r.reply.exit_code, 0) << r.reply.stdout_text << r.reply.stderr_text;
    EXPECT_EQ(r.first, json::parse(R"({"ok":true,"value":null})"));
    ASSERT_GE(r.events.size(), 2u) << r.reply.stdout_text;
    EXPECT_EQ(r.events.front()["event"], "stats://progress");
    EXPECT_EQ(r.events.front()["payload"]["processed"], 0);
    EXPECT_EQ(r.events.front()["payload"]["total"], 3);
    const json& done = r.events.back();
    ASSERT_EQ(done["event"], "stats://done");
    EXPECT_EQ(done["payload"]["requestId"], 7);
    const json& s = done["payload"]["stats"];
    EXPECT_EQ(s["callCount"], 2);
    EXPECT_EQ(s["usage"]["inputTokens"], 35);
    EXPECT_EQ(s["usageCoverage"]["skippedFiles"], 1);
    EXPECT_EQ(s["usageCoverage"]["skippedSources"], 0);
    EXPECT_TRUE(s["observedUsage"]["inputTokens"].is_null());
}

TEST(StatsCommands, ErrorsArriveAsEventsOrAsArgumentErrors) {
    tme2e::CallHome home;
    const std::string session = home.write(".claude/projects/-p/a.jsonl", user("go", "2026-01-01T00:00:01Z") +
                                                                              assistant("m1", 10)).string();
    std::string doubled = session;
    doubled.insert(doubled.rfind('/'), "/");
    struct Case {
        std::string args;
        std::string event;  // empty: the reply itself fails
        std::string text;   // the event's error, or the start of the reply's
    };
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
            EXPECT_TRUE(r.first["error"].get<std::string>().starts_with(c.text)) << r.first;
            EXPECT_TRUE(r.events.empty());
            continue;
        }
        EXPECT_EQ(r.first["value"], nullptr);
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
    home.write(".codex/state_5.sqlite", "not a database");
    auto r = run_stats(home, R"({"scope":"all","range":"all","requestId":1})");
    ASSERT_FALSE(r.events.empty());
    ASSERT_EQ(r.events.back()["event"], "stats://done");
    const json& s = r.events.back()["payload"]["stats"];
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
