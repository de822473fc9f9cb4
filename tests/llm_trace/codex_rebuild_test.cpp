// Rebuilding a Codex rollout's model calls: golden traces in both modes, the
// compressed twin, and the points the golden rollout is made to show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "llm_trace/codex_rebuild.hpp"
#include "llm_trace/session_reader.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kCodexFixtures = fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace/codex";
const std::string kMarker = "…（预览已截断）";

std::string rebuilt(const fs::path& rollout, bool full) {
    auto reader = tallow::open_session_reader(rollout);
    if (!reader) return "open failed: " + reader.error();
    auto trace = tallow::rebuild_codex_requests(**reader, full);
    if (!trace) return "rebuild failed: " + trace.error();
    return tallow::serialize_llm_trace(*trace) + "\n";
}

TEST(CodexRebuild, MatchesTheGoldenTracesAndTheCompressedTwin) {
    tmtest::TempDir dir;
    const fs::path twin = dir.write("rollout.jsonl.zst", tmtest::zstd_compress(tmtest::read_file(kCodexFixtures / "rollout.jsonl")));
    for (bool full : {false, true}) {
        const std::string got = rebuilt(kCodexFixtures / "rollout.jsonl", full);
        const fs::path golden = kCodexFixtures / (full ? "rollout.full.json" : "rollout.json");
        if (std::getenv("TM_UPDATE_GOLDEN")) tmtest::write_bytes(golden, got);
        EXPECT_TRUE(got == tmtest::read_file(golden)) << golden << " differs; TM_UPDATE_GOLDEN=1 rewrites it";
        EXPECT_TRUE(rebuilt(twin, full) == got);
    }
}

class CodexGoldenPoints : public testing::Test {
protected:
    void SetUp() override {
        preview = json::parse(rebuilt(kCodexFixtures / "rollout.jsonl", false));
        full = json::parse(rebuilt(kCodexFixtures / "rollout.jsonl", true));
    }
    const json& call(const json& t, const std::string& id, size_t nth = 0) {
        for (const json& c : t["calls"])
            if (c["id"] == id && nth-- == 0) return c;
        static const json none;
        ADD_FAILURE() << "no call " << id;
        return none;
    }
    const json& section(const json& t, const json& position) { return t["evidence"][position.get<size_t>()]; }
    json preview, full;
};

TEST_F(CodexGoldenPoints, CallsSectionsAndGaps) {
    const std::string unknown = "本次请求的完整输入、候选工具定义和实际入模的工具反馈未知。";
    const std::string noOutput = "缺少能通过响应 ID 关联到本次调用的输出。";
    for (const json* t : {&preview, &full}) {
        // A function call and its token count: one call, the output, the tool, one gap.
        const json& r1 = call(*t, "r1");
        EXPECT_EQ(r1["line"], 5);
        EXPECT_EQ(r1["anchorLines"], json::array({5}));
        EXPECT_EQ(r1["anchorIds"], json::array({"fc1"}));
        EXPECT_EQ(r1["turnId"], "A");
        EXPECT_EQ(r1["model"], "m1");
        EXPECT_EQ(r1["gaps"], json::array({unknown}));
        ASSERT_EQ(r1["response"]["tools"].size(), 1u);
        EXPECT_EQ(r1["response"]["tools"][0]["arguments"], json::parse(R"({"a":1,"b":2})"));
        std::vector<std::string> labels;
        for (const json& at : r1["evidence"]) labels.push_back(section(*t, at)["label"]);
        // Base instructions, settings (line 3), the user message (line 4), the output.
        EXPECT_EQ(labels, (std::vector<std::string>{"会话基础指令", "本轮运行设置", "本轮最近的用户角色消息", "响应输出"}));
        EXPECT_EQ(section(*t, r1["evidence"][1])["text"], R"({"cwd":"/w","model":"m1"})");
        EXPECT_EQ(section(*t, r1["evidence"][2])["text"], "do it\nnow");
        EXPECT_EQ(section(*t, r1["evidence"][3])["text"], "run\n{\"a\":1,\"b\":2}");
        // Base instructions of 10,000 bytes: a preview in both modes.
        const std::string base = section(*t, r1["evidence"][0])["text"];
        EXPECT_EQ(base, std::string(8192, 'B') + kMarker);

        // A token count alone: both end gaps; it shares the turn's sections.
        const json& r2 = call(*t, "r2");
        EXPECT_EQ(r2["gaps"], json::array({unknown, noOutput}));
        EXPECT_EQ(r2["evidence"][2], r1["evidence"][2]);  // the same user section, stored once

        // A response met under turns A then B: reset once, its output now session background.
        const json& r3 = call(*t, "r3");
        EXPECT_EQ(r3["gaps"], json::array({"同一响应的轮次标识有冲突，无法确认输出或适用背景。", unknown, noOutput}));
        EXPECT_EQ(r3["evidence"], json::array());
        EXPECT_EQ(r3["turnId"], nullptr);
        EXPECT_FALSE(r3.contains("response"));
        bool firstOutputIsSession = false;
        for (const json& e : (*t)["evidence"])
            if (e["text"] == "first") firstOutputIsSession = e["scope"] == "session";
        EXPECT_TRUE(firstOutputIsSession);

        // 8000 bytes of name and 1000 of arguments: 191 bytes of them and the marker.
        const json& r4 = call(*t, "r4");
        const std::string out = section(*t, r4["evidence"].back())["text"];
        EXPECT_EQ(out, std::string(8000, 'n') + "\n" + std::string(191, 'x') + kMarker);

        // The same response id in another session is another call; the disagreeing
        // session_meta made no base-instructions section for it.
        const json& again = call(*t, "r1", 1);
        EXPECT_EQ(again["turnId"], "C");
        for (const json& at : again["evidence"]) EXPECT_NE(section(*t, at)["label"], "会话基础指令");

        // At the end a pending settings section stays as session background, a pending user one does not.
        bool settingsD = false, userD = false;
        for (const json& e : (*t)["evidence"]) {
            if (e["text"] == R"({"cwd":"/d","model":"m9"})") settingsD = e["scope"] == "session";
            if (e["text"] == "pending user") userD = true;
        }
        EXPECT_TRUE(settingsD);
        EXPECT_FALSE(userD);
    }
}

TEST_F(CodexGoldenPoints, Timeline) {
    for (const json* t : {&preview, &full}) {
        const json& events = (*t)["events"];
        ASSERT_FALSE(events.empty());
        // Everything before the first user message is one initial event, with the second model.
        const json& first = events[0];
        EXPECT_EQ(first["kind"], "background");
        EXPECT_EQ(first["initial"], true);
        EXPECT_EQ(first["line"], 1);
        bool model = false;
        for (const json& c : first["changes"])
            if (c["label"] == "model") {
                model = true;
                EXPECT_EQ(c["value"], "m1");
                EXPECT_EQ(c["line"], 3);
            }
        EXPECT_TRUE(model);
        std::string baseValue;
        for (const json& c : first["changes"])
            if (c["label"] == "baseInstructions") baseValue = c["value"];
        EXPECT_EQ(baseValue, t == &full ? std::string(10000, 'B') : std::string(8192, 'B') + kMarker);

        auto event_at = [&](int line) -> const json& {
            for (const json& e : events)
                if (e["line"] == line) return e;
            static const json none;
            ADD_FAILURE() << "no event at line " << line;
            return none;
        };
        // timezone reported, then removed by a full world state lacking it.
        const json& removed = event_at(14);
        ASSERT_EQ(removed["changes"].size(), 1u);
        EXPECT_EQ(removed["changes"][0]["label"], "timezone");
        EXPECT_FALSE(removed["changes"][0].contains("value"));
        // A host update is a delta, not initial; the next full catalogue is a value again.
        const json& update = event_at(15);
        EXPECT_EQ(update["initial"], false);
        EXPECT_TRUE(update["changes"][0].contains("delta"));
        EXPECT_TRUE(event_at(16)["changes"][0].contains("value"));
        // 1 and 1.0 differ.
        EXPECT_EQ(event_at(18)["changes"][0]["label"], "sandbox_policy");
        // A compacted message of 20,000 characters: 8192 and the marker in both modes.
        const json& compaction = event_at(19);
        EXPECT_EQ(compaction["kind"], "compaction");
        EXPECT_EQ(compaction["summary"]["text"], std::string(8192, 'c') + kMarker);
    }
}

}  // namespace

namespace {

json rebuild_lines(const std::vector<json>& records) {
    tmtest::TempDir dir;
    std::string text;
    for (const json& r : records) text += r.dump() + "\n";
    return json::parse(rebuilt(dir.write("r.jsonl", text), false));
}

json user(const std::string& turn, const std::string& text) {
    return {{"type", "response_item"},
            {"payload", {{"type", "message"}, {"role", "user"}, {"turn_id", turn}, {"content", {{{"text", text}}}}}}};
}

json count(const std::string& response, const std::optional<std::string>& turn) {
    json p = {{"type", "token_count"}, {"info", {{"response_id", response}}}};
    if (turn) p["turn_id"] = *turn;
    return {{"type", "event_msg"}, {"payload", p}};
}

std::vector<std::string> texts_of(const json& trace, const json& call) {
    std::vector<std::string> out;
    for (const json& at : call["evidence"]) out.push_back(trace["evidence"][at.get<size_t>()]["text"]);
    return out;
}

TEST(CodexTurns, CallsTakeTheSectionsOfTheirLine) {
    // Line 1 user a; 2 call x without turn; 3 user b; 4 call y; 5 x learns its turn.
    json t = rebuild_lines({user("T", "a"), count("x", std::nullopt), user("T", "b"), count("y", "T"), count("x", "T")});
    ASSERT_EQ(t["calls"].size(), 2u);
    EXPECT_EQ(texts_of(t, t["calls"][1]), std::vector<std::string>{"b"});  // y: only the newer message
    EXPECT_EQ(t["calls"][0]["turnId"], "T");
    EXPECT_EQ(texts_of(t, t["calls"][0]), std::vector<std::string>{});  // x (line 2): nothing after its line
}

TEST(CodexTurns, At64ActiveTurnsTheOldestIsClosed) {
    std::vector<json> records;
    for (int i = 0; i < 64; ++i) records.push_back(user("t" + std::to_string(i), "u" + std::to_string(i)));
    records.push_back(user("t64", "newest"));                  // closes t0, whose record is oldest
    records.push_back(count("r0", "t0"));  // t0 again: a turn without slots (t1 now makes room)
    records.push_back(count("r1", "t2"));  // t2 still holds its user message
    json t = rebuild_lines(records);
    const std::string gap = "仅保留最近 64 个活动轮次，更早的背景可能缺失。";
    ASSERT_EQ(t["calls"].size(), 2u);
    auto has_gap = [&](const json& c) {
        for (const json& g : c["gaps"])
            if (g == gap) return true;
        return false;
    };
    EXPECT_TRUE(has_gap(t["calls"][0]));
    EXPECT_FALSE(has_gap(t["calls"][1]));
    EXPECT_EQ(texts_of(t, t["calls"][1]), std::vector<std::string>{"u2"});
}

json item(const std::string& id, const std::string& type, const std::optional<std::string>& response = std::nullopt) {
    json p = {{"type", type}, {"id", id}};
    if (type == "message") p.update({{"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", id}}}}});
    if (type == "function_call") p.update({{"name", "exec"}, {"call_id", "c-" + id}, {"arguments", "{}"}});
    if (type == "function_call_output") p.update({{"call_id", "c-" + id}, {"output", "ok"}});
    if (response) p["response_id"] = *response;
    return {{"type", "response_item"}, {"payload", p}};
}

json usage_record(const std::string& response, const std::string& turn) {
    return {{"type", "token_usage_record"}, {"payload", {{"response_id", response}, {"turn_id", turn}}}};
}

json turn_event(const std::string& kind, const std::string& turn) {
    return {{"type", "event_msg"}, {"payload", {{"type", kind}, {"turn_id", turn}}}};
}

TEST(CodexTurns, CallsWithoutIdsOnTheirItemsTakeTheItemsBeforeTheirUsageRecord) {
    struct Case {
        const char* name;
        std::vector<json> records;
        std::vector<std::vector<std::string>> anchors;  // per call, in call order
    };
    const std::vector<Case> cases = {
        {"each call takes the outputs since the previous usage record",
         {turn_event("task_started", "T"), user("T", "go"), item("m1", "message"), item("f1", "function_call"),
          usage_record("r1", "T"), item("f1", "function_call_output"), item("f2", "function_call"),
          usage_record("r2", "T"), item("m3", "message"), usage_record("r3", "T"), turn_event("task_complete", "T")},
         {{"m1", "f1"}, {"f2"}, {"m3"}}},
        {"outputs of a closed turn go to no call of the next",
         {turn_event("task_started", "A"), item("m1", "message"), turn_event("task_complete", "A"),
          turn_event("task_started", "B"), usage_record("r1", "B")},
         {{}}},
        {"where items carry response ids, only those ids anchor",
         {turn_event("task_started", "T"), item("m1", "message", "r1"), item("m2", "message"),
          usage_record("r1", "T"), usage_record("r2", "T")},
         {{"m1"}, {}}},
    };
    for (const Case& c : cases) {
        json t = rebuild_lines(c.records);
        ASSERT_EQ(t["calls"].size(), c.anchors.size()) << c.name;
        for (size_t i = 0; i < c.anchors.size(); ++i) {
            const json& call = t["calls"][i];
            std::vector<std::string> ids;
            for (const json& id : call.value("anchorIds", json::array())) ids.push_back(id);
            EXPECT_EQ(ids, c.anchors[i]) << c.name << ", call " << i;
            if (!c.anchors[i].empty()) {
                EXPECT_EQ(call["turnId"], c.records[0]["payload"]["turn_id"]) << c.name;
            }
        }
    }
    // The first case's calls carry what the view shows: the reply text and the tool call.
    json t = rebuild_lines(cases[0].records);
    EXPECT_EQ(t["calls"][0]["response"]["text"], "m1");
    EXPECT_EQ(t["calls"][0]["response"]["tools"][0]["id"], "c-f1");
}

TEST(CodexTurns, EveryRealRolloutRebuilds) {
    tmtest::TempDir dir;
    const fs::path home = dir.path() / "home";
    if (!tmtest::copy_real_homes(home)) GTEST_SKIP() << "no real homes beside the repository";
    size_t rollouts = 0;
    for (const auto& e : fs::recursive_directory_iterator(home / ".codex")) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || !name.starts_with("rollout-")) continue;
        for (bool full : {false, true}) {
            auto reader = tallow::open_session_reader(e.path());
            ASSERT_TRUE(reader) << e.path();
            auto trace = tallow::rebuild_codex_requests(**reader, full);
            ASSERT_TRUE(trace) << e.path() << ": " << trace.error();
            for (const tallow::LlmCall& c : trace->calls)
                for (uint64_t at : c.evidence) ASSERT_LT(at, trace->evidence.size()) << e.path();
            ASSERT_TRUE(json::accept(tallow::serialize_llm_trace(*trace))) << e.path();
        }
        ++rollouts;
    }
    EXPECT_GT(rollouts, 0u);
}

}  // namespace
