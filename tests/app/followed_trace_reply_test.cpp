// read_llm_trace for a page that follows a session: each reply carries the
// model calls, sections and events from where they differ from the reply
// the page holds, and the page that puts its held heads before them must
// have, at every step of a growing file, exactly what a whole read gives.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "app/dispatcher.hpp"
#include "app/request_checks.hpp"
#include "llm_trace/trace_follow.hpp"
#include "llm_trace/trace_replies.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// read_llm_trace through the dispatcher, from the main window, run here.
tallow::Reply trace_call(const json& args) {
    // Inline for this call only: the tests after it in the same process
    // expect tasks on the pools again.
    tallow::TaskRunner before = tallow::set_task_runner([](tallow::CommandKind, std::function<void()> task) { task(); });
    std::optional<tallow::Reply> got;
    tallow::Call c;
    c.command = "read_llm_trace";
    c.payload = args.dump();
    c.window = tallow::CallingWindow{std::string(tallow::kMainWindowLabel),
                                     std::string(tallow::kAppScheme) + "://" + std::string(tallow::kAppHost) + "/"};
    c.respond = [&got](tallow::Reply r) { got = std::move(r); };
    EXPECT_TRUE(tallow::command_dispatcher(std::move(c)));
    tallow::set_task_runner(std::move(before));
    got->build_body();
    return *got;
}

// A reply's three lists, each item as its compact JSON text (written again
// from the parsed value, so that equal texts are equal values); none when the
// text is not a trace.
using TraceLists = std::array<std::vector<std::string>, 3>;
constexpr std::array<const char*, 3> kTraceLists = {"calls", "evidence", "events"};

std::optional<TraceLists> lists_of(simdjson::dom::element reply) {
    TraceLists out;
    for (size_t i = 0; i < kTraceLists.size(); ++i) {
        simdjson::dom::array items;
        if (reply[kTraceLists[i]].get(items)) return std::nullopt;
        for (simdjson::dom::element item : items) out[i].push_back(simdjson::minify(item));
    }
    return out;
}

std::optional<TraceLists> whole_lists(const std::string& body) {
    simdjson::dom::parser parser;
    simdjson::dom::element reply;
    if (parser.parse(body).get(reply)) return std::nullopt;
    return lists_of(reply);
}

// What a page holds of one file, and how it takes a reply in, as the
// interface does: a reply with "from" replaces each list from there on.
struct PageCopy {
    std::string generation;
    TraceLists lists;
    size_t since = 0;  // replies taken from a held one

    json args(const std::string& agent, const fs::path& path) const {
        json a{{"agent", agent}, {"path", path.string()}, {"knownTrace", generation}};
        if (!generation.empty()) a["knownCalls"] = lists[0].size();
        return a;
    }

    // False when the reply cannot follow what is held.
    bool take(const std::string& body) {
        simdjson::dom::parser parser;
        simdjson::dom::element reply;
        std::string_view next;
        if (parser.parse(body).get(reply) || reply["generation"].get(next)) return false;
        std::optional<TraceLists> got = lists_of(reply);
        if (!got) return false;
        simdjson::dom::object from;
        if (!reply["from"].get(from)) {
            std::string_view held;
            if (reply["since"].get(held) || held != generation) return false;
            for (size_t i = 0; i < kTraceLists.size(); ++i) {
                uint64_t at = 0;
                if (from[kTraceLists[i]].get(at) || at > lists[i].size()) return false;
                lists[i].resize(at);
                for (std::string& item : (*got)[i]) lists[i].push_back(std::move(item));
            }
            ++since;
        } else {
            lists = std::move(*got);
        }
        generation = std::string(next);
        return true;
    }
};

struct ReplySizes {
    uint64_t whole = 0, followed = 0;
};

// A whole read and a followed one; the page's copy must equal the whole.
ReplySizes expect_followed_equals_whole(PageCopy& page, const std::string& agent, const fs::path& path,
                                        const std::string& where) {
    const tallow::Reply whole = trace_call({{"agent", agent}, {"path", path.string()}});
    const tallow::Reply followed = trace_call(page.args(agent, path));
    EXPECT_EQ(whole.ok, followed.ok) << where << ": " << whole.body << " / " << followed.body;
    if (!whole.ok || !followed.ok) {
        EXPECT_EQ(followed.body, whole.body) << where;
        return {};
    }
    EXPECT_TRUE(page.take(followed.body)) << where;
    EXPECT_TRUE(whole_lists(whole.body) == page.lists) << where;
    return {whole.body.size(), followed.body.size()};
}

TEST(FollowedTraceReply, EveryRealSessionGrownStepByStepEndsAsAWholeRead) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home())) GTEST_SKIP() << "no real homes beside the repository";
    tallow::forget_followed_traces();
    tallow::forget_trace_replies();
    struct Tree {
        std::string agent;
        fs::path root;
    };
    size_t sessions = 0, steps = 0, since = 0;
    uint64_t wholeBytes = 0, followedBytes = 0;
    for (const Tree& t : {Tree{"claude", env.home() / ".claude/projects"}, Tree{"codex", env.home() / ".codex/sessions"},
                          Tree{"codex", env.home() / ".codex/archived_sessions"}}) {
        if (!fs::is_directory(t.root)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(t.root))
            if (e.is_regular_file() && e.path().extension() == ".jsonl" && !e.path().filename().string().starts_with("grown-"))
                files.push_back(e.path());
        for (const fs::path& file : files) {
            const std::string bytes = tmtest::read_file(file);
            if (bytes.empty()) continue;
            ++sessions;
            // Grown beside the original, inside the agent's history root.
            const fs::path target = file.parent_path() / ("grown-" + file.filename().string());
            tmtest::write_bytes(target, "");
            PageCopy page;
            tmtest::grow_in_pieces(target.string(), bytes, [&](size_t, const std::string& where, bool) {
                const size_t before = page.since;
                const ReplySizes sizes = expect_followed_equals_whole(page, t.agent, target, where);
                since += page.since - before;
                ++steps;
                wholeBytes += sizes.whole;
                followedBytes += sizes.followed;
            });
            fs::remove(target);
        }
    }
    if (sessions == 0) GTEST_SKIP() << "no session files";
    // Only the first read of each file is whole; the replies that follow
    // carry what changed, a small part of the whole.
    EXPECT_EQ(since, steps - sessions);
    EXPECT_LT(followedBytes * 4, wholeBytes);
    tallow::forget_followed_traces();
    tallow::forget_trace_replies();
}

// A session with a request, its response chunks (one completing a call
// opened before) and a compaction.
constexpr std::string_view kSessionHead =
    R"({"type":"api-request","sessionId":"s","id":"r1","params":{"model":"m"},"keep":0,"tail":[]})" "\n"
    R"({"type":"user","sessionId":"s","uuid":"u1","message":{"role":"user","content":"hi"}})" "\n"
    R"({"type":"assistant","sessionId":"s","uuid":"a1","parentUuid":"u1","requestRef":"r1","message":{"id":"m1","model":"m","content":[{"type":"text","text":"one"}]}})" "\n";
constexpr std::string_view kSessionMore =
    R"({"type":"assistant","sessionId":"s","uuid":"a2","parentUuid":"a1","requestId":"q1","message":{"id":"m1","model":"m","content":[{"type":"text","text":"two"}]}})" "\n"
    R"({"type":"system","subtype":"compact_boundary","sessionId":"s","uuid":"b1"})" "\n"
    R"({"type":"user","sessionId":"s","uuid":"u2","parentUuid":"a2","message":{"role":"user","content":"again"}})" "\n";

TEST(FollowedTraceReply, WhatThePageHoldsDecidesTheReply) {
    tmtest::IsolatedEnv env;
    const fs::path folder = env.home() / ".claude/projects/-p";
    fs::create_directories(folder);
    const fs::path path = folder / "s.jsonl";
    const fs::path other = folder / "other.jsonl";
    auto append = [](const fs::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
    };
    struct Case {
        std::string name;
        // Changes the file, and the copy the page says it holds.
        std::function<void(PageCopy&)> change;
        bool since;
    };
    const std::vector<Case> cases = {
        {"records appended", [&](PageCopy&) { append(path, kSessionMore); }, true},
        {"nothing changed", [](PageCopy&) {}, true},
        {"rewritten shorter", [&](PageCopy&) { tmtest::write_bytes(path, std::string(kSessionHead.substr(0, 90))); }, true},
        {"a generation never given", [](PageCopy& p) { p.generation = "0-1"; }, false},
        {"another call count", [](PageCopy& p) { p.lists[0].push_back("{}"); }, false},
        {"the other file's generation",
         [&](PageCopy& p) {
             PageCopy o;
             ASSERT_TRUE(o.take(trace_call(o.args("claude", other)).body));
             p.generation = o.generation;
         },
         false},
        {"an older generation of this file",
         [&](PageCopy& p) {
             PageCopy newer = p;
             ASSERT_TRUE(newer.take(trace_call(newer.args("claude", path)).body));
         },
         false},
        {"kept replies let go", [](PageCopy&) { tallow::forget_trace_replies(); }, false},
    };
    for (const Case& c : cases) {
        tallow::forget_trace_replies();
        tmtest::write_bytes(path, std::string(kSessionHead));
        tmtest::write_bytes(other, std::string(kSessionHead) + std::string(kSessionMore));
        // Without the page's copy named, the reply is the whole trace alone.
        const tallow::Reply plain = trace_call({{"agent", "claude"}, {"path", path.string()}});
        ASSERT_TRUE(plain.ok) << plain.body;
        EXPECT_FALSE(json::parse(plain.body).contains("generation")) << c.name;
        PageCopy page;
        expect_followed_equals_whole(page, "claude", path, c.name);
        ASSERT_EQ(page.since, 0u) << c.name;
        c.change(page);
        const tallow::Reply next = trace_call(page.args("claude", path));
        ASSERT_TRUE(next.ok) << next.body;
        EXPECT_EQ(json::parse(next.body).contains("from"), c.since) << c.name;
        if (!c.since) {
            // Whole, as without the copy named, and a new generation.
            json whole = json::parse(next.body);
            EXPECT_NE(whole["generation"], page.generation) << c.name;
            whole.erase("generation");
            EXPECT_EQ(whole.dump(), json::parse(plain.body).dump()) << c.name;
        }
        ASSERT_TRUE(page.take(next.body)) << c.name;
        EXPECT_TRUE(page.lists == whole_lists(trace_call({{"agent", "claude"}, {"path", path.string()}}).body))
            << c.name;
    }
    tallow::forget_trace_replies();
    tallow::forget_followed_traces();
}

TEST(FollowedTraceReply, AReplyFromAHeldOneCarriesOnlyWhatChanged) {
    tmtest::IsolatedEnv env;
    const fs::path path = env.home() / ".claude/projects/-p/s.jsonl";
    fs::create_directories(path.parent_path());
    tmtest::write_bytes(path, std::string(kSessionHead));
    tallow::forget_trace_replies();
    PageCopy page;
    ASSERT_TRUE(page.take(trace_call(page.args("claude", path)).body));
    const std::string held = page.generation;
    const std::string text = trace_call(page.args("claude", path)).body;
    ASSERT_TRUE(page.take(text));
    // Nothing differs: every list goes on at its end, and is empty; the
    // lists come first, as in every reply.
    EXPECT_EQ(text, R"({"calls":[],"evidence":[],"events":[],"generation":")" + page.generation + R"(","since":")" +
                        held + R"(","from":{"calls":1,"evidence":)" +
                        std::to_string(page.lists[1].size()) + R"(,"events":0}})");
    // Appended records: the call they complete and what follows it.
    std::ofstream(path, std::ios::binary | std::ios::app) << kSessionMore;
    const json more = json::parse(trace_call(page.args("claude", path)).body);
    EXPECT_EQ(more["from"]["calls"], 0);
    EXPECT_EQ(more["calls"].size(), 1u);
    EXPECT_EQ(more["events"].size(), 1u);
    tallow::forget_trace_replies();
    tallow::forget_followed_traces();
}

// The light form is the whole one less the sections' texts and the tools'
// arguments, item for item and in the same order, also when it follows a
// growing file; and each call asked for alone is the whole form's call with
// its sections, from the kept reply or, once that is let go, from the file.
TEST(FollowedTraceReply, TheLightFormLeavesOutOnlyWhatAnOpenedCardShows) {
    using ordered = nlohmann::ordered_json;
    tmtest::IsolatedEnv env;
    const fs::path fixtures = fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace";
    struct Case {
        std::string agent, fixture, placed;
    };
    const Case cases[] = {
        {"claude", "claude/response-chunks", ".claude/projects/p/response-chunks.jsonl"},
        {"claude", "claude/baseline-chains", ".claude/projects/p/baseline-chains.jsonl"},
        {"claude", "claude/long-texts", ".claude/projects/p/long-texts.jsonl"},
        {"codex", "codex/rollout", ".codex/sessions/2026/01/01/rollout-light.jsonl"},
    };
    size_t tools = 0, texts = 0;
    for (const Case& c : cases) {
        tallow::forget_trace_replies();
        tallow::forget_followed_traces();
        const fs::path path = env.home() / c.placed;
        fs::create_directories(path.parent_path());
        const std::string bytes = tmtest::read_file(fixtures / (c.fixture + ".jsonl"));
        // Half the lines first, then the rest appended: the page follows.
        const size_t half = bytes.find('\n', bytes.size() / 2) + 1;
        tmtest::write_bytes(path, bytes.substr(0, half));
        auto light_args = [&](const PageCopy& p) {
            json a = p.args(c.agent, path);
            a["light"] = true;
            return a;
        };
        PageCopy page;
        ASSERT_TRUE(page.take(trace_call(light_args(page)).body)) << c.fixture;
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(half);
        ASSERT_TRUE(page.take(trace_call(light_args(page)).body)) << c.fixture;
        EXPECT_EQ(page.since, 1u) << c.fixture;

        const ordered whole = ordered::parse(trace_call({{"agent", c.agent}, {"path", path.string()}}).body);
        ordered stripped = whole;
        for (ordered& e : stripped["evidence"]) texts += e.erase("text");
        for (ordered& call : stripped["calls"])
            if (call.contains("response"))
                for (ordered& t : call["response"]["tools"]) tools += t.erase("arguments");
        for (size_t i = 0; i < kTraceLists.size(); ++i) {
            std::vector<ordered> held;
            for (const std::string& item : page.lists[i]) held.push_back(ordered::parse(item));
            EXPECT_EQ(ordered(held), stripped[kTraceLists[i]]) << c.fixture << " " << kTraceLists[i];
        }

        for (const bool kept : {true, false}) {
            if (!kept) tallow::forget_trace_replies();
            const std::string where = c.fixture + (kept ? ", kept" : ", read again");
            const ordered& calls = whole["calls"];
            for (size_t i = 0; i < calls.size(); ++i) {
                ordered want{{"call", calls[i]}, {"evidence", ordered::array()}};
                for (const ordered& at : calls[i]["evidence"]) want["evidence"].push_back(whole["evidence"][at.get<size_t>()]);
                const tallow::Reply one = trace_call({{"agent", c.agent}, {"path", path.string()},
                                                      {"knownTrace", page.generation}, {"call", i},
                                                      {"callId", calls[i]["id"]}});
                ASSERT_TRUE(one.ok) << where << ": " << one.body;
                EXPECT_EQ(ordered::parse(one.body), want) << where << " call " << i;
            }
            // A call that is not there (past the end, another id) is an error.
            for (const json& asked : {json{{"call", calls.size()}, {"callId", "x"}},
                                      json{{"call", 0}, {"callId", "not-" + calls[0]["id"].get<std::string>()}}}) {
                json a{{"agent", c.agent}, {"path", path.string()}, {"knownTrace", page.generation}};
                a.update(asked);
                EXPECT_FALSE(trace_call(a).ok) << where << " " << asked.dump();
            }
        }
    }
    // The fixtures have what is left out.
    EXPECT_GT(tools, 0u);
    EXPECT_GT(texts, 0u);
    tallow::forget_trace_replies();
    tallow::forget_followed_traces();
}

}  // namespace
