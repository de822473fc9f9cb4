// The statistics request slot and the run's progress cadence, in process: the
// run's tasks are held until a test lets them go, and events land in a double.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/stats_commands.hpp"
#include "stats/run/history_stats.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using nlohmann::json;

namespace {

struct EventSink final : AppHandle {
    void request_exit(int) override {}
    void emit(std::string_view window, std::string_view event, std::string payload) override {
        EXPECT_EQ(window, "main");
        events.push_back({std::string(event), json::parse(payload)});
    }
    struct Event {
        std::string name;
        json payload;
    };
    std::vector<Event> events;
};

// Tasks wait here until run_next; puts the runner it found back afterwards.
struct HeldTasks {
    std::deque<std::function<void()>> tasks;
    TaskRunner before;
    HeldTasks() {
        before = set_task_runner([this](CommandKind, std::function<void()> t) { tasks.push_back(std::move(t)); });
    }
    ~HeldTasks() {
        cancel_stats_request(std::nullopt);
        while (!tasks.empty()) run_next();
        set_task_runner(std::move(before));
    }
    void run_next() {
        auto t = std::move(tasks.front());
        tasks.pop_front();
        t();
    }
};

std::string session_lines(int n) {
    return R"({"type":"user","timestamp":"2026-01-01T00:00:01Z","message":{"content":"go"}})" "\n"
           R"({"type":"assistant","message":{"model":"claude-x","id":"m)" +
           std::to_string(n) + R"(","usage":{"input_tokens":1},"content":[]}})" "\n";
}

}  // namespace

TEST(StatsRequests, OnlyTheCurrentRequestReports) {
    tmtest::IsolatedEnv env;
    // Steps: "start ID" (range "all", or "bad" for an unknown range), "run"
    // (the oldest held task), "cancel ID" or "cancel" (no id).
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> events;  // "name requestId"
    };
    const std::vector<Case> cases = {
        {"a finished run reports once; a later cancel finds nothing",
         {"start 1", "run", "cancel"}, {"stats://progress 1", "stats://done 1"}},
        {"the replaced run stays silent even when it finishes",
         {"start 1", "start 2", "run", "run"}, {"stats://progress 2", "stats://done 2"}},
        {"same id twice: the first ending leaves the second current and cancellable",
         {"start 5", "start 5", "run", "cancel 5", "run"}, {}},
        {"cancelling an older id leaves the current run going",
         {"start 3", "start 4", "cancel 3", "run", "run"}, {"stats://progress 4", "stats://done 4"}},
        {"an unknown range reports an error", {"start 6 bad", "run"}, {"stats://error 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldTasks held;
        EventSink app;
        for (const std::string& step : c.steps) {
            std::istringstream words(step);
            std::string op, range;
            std::optional<uint64_t> id;
            words >> op;
            if (uint64_t n; words >> n) id = n;
            words >> range;
            if (op == "start") start_stats_request(app, "claude", range == "bad" ? "yesterday" : "all", *id);
            else if (op == "run") held.run_next();
            else cancel_stats_request(id);
        }
        std::vector<std::string> got;
        for (const auto& e : app.events) got.push_back(e.name + " " + e.payload["requestId"].dump());
        EXPECT_EQ(got, c.events);
    }
}

TEST(StatsRequests, ProgressEverySixteenSessionsOrQuarterSecond) {
    tmtest::IsolatedEnv env;
    for (int i = 0; i < 33; ++i)
        tmtest::write_bytes(env.home() / ".claude/projects/-p" / ("s" + std::to_string(i) + ".jsonl"), session_lines(i));
    const auto frozen = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::milliseconds step;  // the fake clock's advance per reading
        std::vector<uint64_t> processed;
    };
    const std::vector<Case> cases = {
        {std::chrono::milliseconds(0), {0, 16, 32}},
        // 250 ms between two readings: a report after every session.
        {std::chrono::milliseconds(250), {}},
    };
    for (const Case& c : cases) {
        auto t = frozen;
        StatsHooks hooks;
        hooks.now = [&] { return t += c.step; };
        std::vector<uint64_t> seen;
        hooks.progress = [&](const HistoryStats&, uint64_t processed, uint64_t total) {
            EXPECT_EQ(total, 33u);
            seen.push_back(processed);
        };
        auto r = compute_history_stats("claude", "all", hooks);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->acc.callCount, 33u);
        std::vector<uint64_t> want = c.processed;
        if (want.empty())
            for (uint64_t i = 0; i <= 33; ++i) want.push_back(i);
        EXPECT_EQ(seen, want);
    }
}

// Sessions are read side by side, yet every progress report and a stop hold
// exactly the first sessions of the listing, as reading them in turn gives.
TEST(StatsRequests, SessionsFoldInListingOrderAndAStopKeepsAPrefix) {
    tmtest::IsolatedEnv env;
    for (int i = 0; i < 70; ++i)
        tmtest::write_bytes(env.home() / ".claude/projects" / ("-p" + std::to_string(i % 3)) /
                                ("s" + std::to_string(i) + ".jsonl"),
                            session_lines(i));
    auto adapter = agent_for("claude");
    ASSERT_TRUE(adapter.has_value());
    auto listing = list_stats_sessions("claude", **adapter, std::nullopt, [] { return true; });
    ASSERT_TRUE(listing.has_value()) << listing.error();
    ASSERT_EQ(listing->entries.size(), 70u);
    std::vector<std::string> listed;
    for (const StatsSessionEntry& e : listing->entries) listed.push_back(e.summary.id);

    // A stop asked at the report of `stop_at` sessions; 999 never comes.
    for (const auto [stop_at, kept] : {std::pair<uint64_t, size_t>{0, 0}, {16, 16}, {48, 48}, {999, 70}}) {
        SCOPED_TRACE(stop_at);
        bool stopped = false;
        StatsHooks hooks;
        hooks.keep_going = [&] { return !stopped; };
        hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
        hooks.progress = [&](const HistoryStats& s, uint64_t processed, uint64_t) {
            std::vector<std::string> folded;
            for (const SessionStats& row : s.acc.sessions) folded.push_back(row.sessionId);
            EXPECT_EQ(folded, std::vector<std::string>(listed.begin(), listed.begin() + processed));
            if (processed == stop_at) stopped = true;
        };
        auto r = compute_history_stats("claude", "all", hooks);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->acc.sessions.size(), kept);
    }
}

// A report is written and sent while the sessions after it are folded: each
// still holds exactly the sessions folded when it was due, the reports come
// in order before the final one, and a stop asked while one is sent lets
// none after it out.
TEST(StatsRequests, ReportsHoldTheirOwnSessionsAndAStopEndsThem) {
    tmtest::IsolatedEnv env;
    for (int i = 0; i < 40; ++i)
        tmtest::write_bytes(env.home() / ".claude/projects/-p" / ("s" + std::to_string(i) + ".jsonl"), session_lines(i));
    struct StoppingSink final : AppHandle {
        std::optional<uint64_t> stop_at;
        std::vector<std::string> seen;  // "name processed sessionCount"
        void request_exit(int) override {}
        void emit(std::string_view, std::string_view event, std::string payload) override {
            const json p = json::parse(payload);
            if (event == "stats://progress") {
                seen.push_back("progress " + p["processed"].dump() + " " + p["partial"]["sessionCount"].dump());
                if (stop_at && p["processed"] == *stop_at) cancel_stats_request(std::nullopt);
            } else {
                seen.push_back(std::string(event) + " " + p["stats"]["sessionCount"].dump());
            }
        }
    };
    struct Case {
        std::optional<uint64_t> stop_at;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"progress 0 0", "progress 16 16", "progress 32 32", "stats://done 40"}},
        {0, {"progress 0 0"}},
        {16, {"progress 0 0", "progress 16 16"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at ? std::to_string(*c.stop_at) : "none");
        HeldTasks held;
        StoppingSink app;
        app.stop_at = c.stop_at;
        StatsHooks hooks;
        hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
        start_stats_request(app, "claude", "all", 9, hooks);
        held.run_next();
        EXPECT_EQ(app.seen, c.want);
    }
}
