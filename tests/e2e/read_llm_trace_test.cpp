// read_llm_trace end to end: the real tallowmere-call binary over scratch homes
// holding Claude Code captures and Codex trace bundles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// TM_SOURCE_DIR is a macro supplied from outside this source, so the fixtures are found whatever
// the working directory is.
const fs::path kTraceFixtures = fs::path(TM_SOURCE_DIR) / "tests/fixtures/llm-trace";
// Relative to the scratch home, as home.write takes it.
const std::string kClaudeSession = ".claude/projects/-work-demo/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.jsonl";
const std::string kRollout = ".codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-thr-T.jsonl";

// Going through the JSON library escapes whatever the path contains, which pasting strings
// together would not.
std::string args(const std::string& agent, const fs::path& path) {
    return json{{"agent", agent}, {"path", path.string()}}.dump();
}

// The reply's own bytes, cut out of the one-line answer.
std::string reply_text(const tme2e::CallReply& r) {
    // Trailing newlines go first, so that the last character left is the brace closing the
    // envelope; the final minus 1 drops it. The value keeps its own key order and number format,
    // which a parse and dump could change.
    std::string out = r.stdout_text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string head = "{\"ok\":true,\"value\":";
    // The marker makes a refused call fail any comparison with an expected value, while still
    // showing the whole reply.
    if (!out.starts_with(head)) return "<not ok> " + out;
    return out.substr(head.size(), out.size() - head.size() - 1);
}

// Returns the first match as a pointer into trace, so trace must outlive it, or null when no call
// has the id. When an id could occur on both a rebuilt and a captured call, the caller has to look
// for more than the id.
const json* call_by_id(const json& trace, const std::string& id) {
    for (const json& c : trace["calls"])
        if (c["id"] == id) return &c;
    return nullptr;
}

// Keeps the order of the reply, so comparing the result also checks how calls are sorted and that
// none is doubled.
std::vector<std::string> call_ids(const json& trace) {
    std::vector<std::string> ids;
    for (const json& c : trace["calls"]) ids.push_back(c["id"]);
    return ids;
}

// Sections of a call as "kind:label".
std::vector<std::string> sections(const json& trace, const json& call) {
    // A call's evidence holds indexes into the evidence list shared by the whole trace, not the
    // sections themselves. The order returned is the call's own.
    std::vector<std::string> out;
    for (const json& at : call["evidence"]) {
        const json& e = trace["evidence"][at.get<size_t>()];
        out.push_back(e["kind"].get<std::string>() + ":" + e["label"].get<std::string>());
    }
    return out;
}

std::string status_of(const json& call, const std::string& tool) {
    for (const json& t : call["response"]["tools"])
        if (t["id"] == tool) return t.contains("status") ? t["status"].get<std::string>() : "<none>";
    return "<no tool>";
}

TEST(ReadLlmTrace, RefusesOtherWindowsAndBadArgumentsBeforeOpeningAnything) {
    tme2e::CallHome home;
    // One text for all window and address refusals, so a wrong window and a wrong URL look the
    // same to the caller.
    const std::string refusal = "Only the local session reader can inspect LLM requests";
    const std::string missingPath =
        "invalid args `path` for command `read_llm_trace`: command read_llm_trace missing required key path";
    // The path names nothing: a call that got past the gate would say so.
    const std::string absent = args("claude", home.home() / ".claude/projects/p/absent.jsonl");
    // The last case has both a foreign window and a missing path, and expects the message about
    // the path. Arguments are therefore checked before the window is, and the window before the
    // file is opened.
    struct Case {
        std::vector<std::string> options;
        std::string json;
        std::string error;
    } cases[] = {
        {{"--window", "other"}, absent, refusal},
        {{"--url", "http://127.0.0.1:5173/"}, absent, refusal},
        {{"--url", "tallowmere://localhost:8080/"}, absent, refusal},
        {{"--no-url"}, absent, refusal},
        {{"--window", "other"}, R"({"agent":"claude"})", missingPath},
    };
    for (const Case& c : cases) {
        tme2e::CallReply r = home.call("read_llm_trace", c.json, c.options);
        EXPECT_FALSE(r.ok) << r.stdout_text;
        EXPECT_EQ(r.error, c.error) << c.json;
    }
}

TEST(ReadLlmTrace, AnswersEmptyForIdentitiesAndFoldersAreRefused) {
    tme2e::CallHome home;
    // The sessions folder exists but is empty, so the identity asked for below has nothing to
    // match.
    fs::create_directories(home.home() / ".codex/sessions");
    // A directory with the name of a session file: the extension alone must not be enough to have
    // it read.
    fs::create_directories(home.home() / ".claude/projects/p/looks-like.jsonl");
    tme2e::CallReply empty = home.call("read_llm_trace", R"({"agent":"codex","path":"codex://thr-none"})");
    // An unknown identity is a success with three empty lists, not an error.
    EXPECT_EQ(reply_text(empty), R"({"calls":[],"evidence":[],"events":[]})");
    tme2e::CallReply folder =
        home.call("read_llm_trace", args("claude", home.home() / ".claude/projects/p/looks-like.jsonl"));
    EXPECT_EQ(folder.error, "Expected a session history file");
}

// Compares whole replies with stored ones. Neither capture setting is given a value here, so the
// traces come from the session files alone.
TEST(ReadLlmTrace, WithoutCaptureFoldersTheRebuiltTracesComeOutUnchanged) {
    tme2e::CallHome home;
    struct Case {
        std::string agent, fixture, placed;
    } cases[] = {
        {"claude", "claude/response-chunks", ".claude/projects/p/response-chunks.jsonl"},
        {"claude", "claude/baseline-chains", ".claude/projects/p/baseline-chains.jsonl"},
        {"claude", "claude/long-texts", ".claude/projects/p/long-texts.jsonl"},
        {"codex", "codex/rollout", ".codex/sessions/2026/01/01/rollout-golden.jsonl"},
    };
    // The cases share one home, so files placed for earlier cases are still there for later ones;
    // each call names its own file.
    for (const Case& c : cases) {
        const fs::path session =
            home.write(c.placed, tmtest::read_file(kTraceFixtures / (c.fixture + ".jsonl")));
        // Trailing newlines are dropped here just as reply_text drops them from the reply. All
        // other bytes count, key order included.
        std::string golden = tmtest::read_file(kTraceFixtures / (c.fixture + ".json"));
        while (!golden.empty() && golden.back() == '\n') golden.pop_back();
        // The comparison sits inside EXPECT_TRUE, so a mismatch prints the fixture's name and not
        // two long JSON texts.
        EXPECT_TRUE(reply_text(home.call("read_llm_trace", args(c.agent, session))) == golden) << c.fixture;
    }
}

// A Claude Code session and captures of its two requests, among rows that
// must be refused.
class ClaudeCaptures : public ::testing::Test {
protected:
    // Writes the session into the home, but only prepares the captures as strings. A test calls
    // write_captures for the folder it wants, which lets the same captures be tried in several
    // places.
    void SetUp() override {
        // The expected section label skill:pdf comes from the last part of the directory named in
        // this text.
        const std::string skill = "Base directory for this skill: /skills/pdf\nUse the tool.";
        auto tool_use = [](const std::string& id) {
            return json{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", json::object()}};
        };
        auto tool_result = [](const std::string& id, bool error) {
            // is_error is added only for failures; a success leaves the key out instead of storing
            // false.
            json r{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "x"}};
            if (error) r["is_error"] = true;
            return r;
        };
        const json answer1 = {{"type", "text"}, {"text", "rebuilt answer"}};
        const std::vector<json> records = {
            {{"type", "user"}, {"sessionId", "S"}, {"uuid", "u1"}, {"message", {{"role", "user"}, {"content", "hi"}}}},
            {{"type", "user"},
             {"sessionId", "S"},
             {"uuid", "u2"},
             {"parentUuid", "u1"},
             {"isMeta", true},
             {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", skill}}})}}}},
            {{"type", "api-request"}, {"id", "ar1"}, {"timestamp", "2026-01-02T03:04:05.678+02:00"}},
            {{"type", "assistant"},
             {"sessionId", "S"},
             {"uuid", "a1"},
             {"parentUuid", "u2"},
             {"requestId", "req1"},
             {"requestRef", "ar1"},
             {"message",
              {{"id", "m1"},
               {"role", "assistant"},
               {"model", "claude-x"},
               {"content", json::array({answer1, tool_use("t1"), tool_use("t2"), tool_use("t3"), tool_use("t4")})}}}},
            {{"type", "user"},
             {"sessionId", "S"},
             {"uuid", "u3"},
             {"parentUuid", "a1"},
             {"toolUseResult", {{"type", "permission_denied"}}},
             {"message", {{"role", "user"}, {"content", json::array({tool_result("t2", true)})}}}},
            {{"type", "user"},
             {"sessionId", "S"},
             {"uuid", "u4"},
             {"parentUuid", "u3"},
             {"message",
              {{"role", "user"},
               {"content", json::array({tool_result("t1", false), tool_result("t3", true), tool_result("t4", false)})}}}},
            {{"type", "user"},
             {"sessionId", "S"},
             {"uuid", "u5"},
             {"parentUuid", "u4"},
             {"message", {{"role", "user"}, {"content", json::array({tool_result("t4", true)})}}}},
            {{"type", "assistant"},
             {"sessionId", "S"},
             {"uuid", "a2"},
             {"parentUuid", "u5"},
             {"requestId", "req2"},
             {"message",
              {{"id", "m2"},
               {"role", "assistant"},
               {"model", "claude-x"},
               {"content", json::array({{{"type", "text"}, {"text", "second answer"}}})}}}},
        };
        session = home.write(kClaudeSession, tme2e::lines_text(records));

        // Fills the five keys that tie a capture to its message. The cases below change one of
        // them at a time to produce a row that must not be used.
        auto row = [](const std::string& uuid, const std::string& sid, const std::string& rid, const std::string& mid,
                      const std::string& file) {
            return json{{"message_uuid", uuid}, {"session_id", sid}, {"request_id", rid},
                        {"message_id", mid},    {"request_file", file}}
                .dump();
        };
        // The model differs from the claude-x of the session, so the test can see that the
        // captured name is preferred.
        json first = json::parse(row("a1", "S", "req1", "m1", "req/r1.request.json"));
        first["response_file"] = "req/r1.response.json";
        first["model"] = "claude-captured";
        json last = json::parse(row("a2", "S", "req2", "m2", "req/r2.request.json"));
        last["response_file"] = "req/r2.response.json";
        index = "\n{not json\n" + first.dump() + "\n" + row("a2", "other", "req2", "m2", "req/r2.request.json") +
                "\n" + row("a2", "S", "req2", "m2", "req/r2.json") + "\n" +
                row("a1", "S", "req1", "m1", "req/r1b.request.json") + "\n" +
                row("a2", "S", "req2", "m2", "req/missing.request.json") + "\n" + last.dump() + "\n";
        // Repeats the session's first two user messages, skill text included, so the captured call
        // can yield the skill section from its own request.
        request1 = json{{"system", "sys"},
                        {"messages", json::array({{{"role", "user"}, {"content", "hi"}},
                                                  {{"role", "user"},
                                                   {"content", json::array({{{"type", "text"}, {"text", skill}}})}}})},
                        {"tools", json::array({{{"name", "Read"}}})}}
                       .dump();
        // Uses the same message id and tool ids as the session but another text. The tool statuses
        // can then be joined by id, while "captured answer" shows which side the text came from.
        response1 = json{{"id", "m1"},
                         {"content", json::array({{{"type", "text"}, {"text", "captured answer"}}, tool_use("t1"),
                                                  tool_use("t2"), tool_use("t3"), tool_use("t4")})}}
                        .dump();
    }

    // Lays the files out under root, against which the index rows' relative file names resolve.
    // SetUp must have filled the strings first.
    void write_captures(const fs::path& root) const {
        tmtest::write_bytes(root / "index.jsonl", index);
        tmtest::write_bytes(root / "req/r1.request.json", request1);
        tmtest::write_bytes(root / "req/r1.response.json", response1);
        tmtest::write_bytes(root / "req/r1b.request.json", R"({"messages":[{"role":"user","content":"later"}]})");
        const std::string request2 = R"({"messages":[{"role":"user","content":"again"}]})";
        // Exists with good content, so the row naming it can be refused only for the form of the
        // file name.
        tmtest::write_bytes(root / "req/r2.json", request2);
        tmtest::write_bytes(root / "req/r2.request.json", request2);
        // Its id is not m2, so this answer must not be attached to a2; the test expects the text
        // from the session instead.
        tmtest::write_bytes(root / "req/r2.response.json", R"({"id":"not-m2","content":[]})");
    }

    // The home is declared before the paths and texts that SetUp derives for it.
    tme2e::CallHome home;
    fs::path session;
    std::string index, request1, response1;
};

// Runs once without captures for a baseline, then once for each place where captures may lie.
TEST_F(ClaudeCaptures, RowsReplaceTheRebuiltCallsOfTheirMessages) {
    tmtest::TempDir elsewhere;
    // Without captures both messages have rebuilt calls.
    home.set_env("OTEL_LOG_RAW_API_BODIES", "file:" + (elsewhere.path() / "none").string());
    tme2e::CallReply rebuilt = home.call("read_llm_trace", args("claude", session));
    ASSERT_TRUE(rebuilt.ok) << rebuilt.stdout_text;
    // Counts how often a1 and a2 appear as anchors. Exactly 2 proves that rebuilt calls exist to
    // be replaced; without that, the later check that none remains could pass on an empty trace.
    int anchored = 0;
    for (const json& call : rebuilt.value["calls"])
        for (const json& anchor : call["anchorIds"]) anchored += anchor == "a1" || anchor == "a2";
    EXPECT_EQ(anchored, 2);
    // otel is the value for the environment variable. With nullopt no folder is named, and the
    // captures are expected under the home's own .claude folder.
    struct Case {
        std::string name;
        fs::path root;
        std::optional<std::string> otel;
    } cases[] = {
        {"named folder", elsewhere.path() / "bodies", "file:" + (elsewhere.path() / "bodies").string()},
        {"default folder", home.home() / ".claude/tallowmere/request-bodies", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_captures(c.root);
        home.set_env("OTEL_LOG_RAW_API_BODIES", c.otel);
        tme2e::CallReply r = home.call("read_llm_trace", args("claude", session));
        ASSERT_TRUE(r.ok) << r.stdout_text;
        const json& trace = r.value;
        // Each message is answered by its captured call alone.
        for (const json& call : trace["calls"]) {
            // A sequence is the mark of a captured call in this trace; rebuilt calls have none.
            const bool captured = call.contains("sequence");
            for (const json& anchor : call["anchorIds"])
                if (anchor == "a1" || anchor == "a2") EXPECT_TRUE(captured) << call.dump();
        }
        std::vector<std::string> captured;
        for (const json& call : trace["calls"])
            if (call.contains("sequence")) captured.push_back(call["id"]);
        // The exact list also rules out a second call from the extra a1 and a2 rows.
        EXPECT_EQ(captured, (std::vector<std::string>{"req1", "req2"}));

        const json& c1 = *call_by_id(trace, "req1");
        // The index line of the row, counting the empty and the malformed line before it.
        EXPECT_EQ(c1["sequence"], 3);
        // This number counts lines of the session file, not of the index: a1 is its fourth record.
        EXPECT_EQ(c1["line"], 4);
        EXPECT_EQ(c1["anchorLines"], json::array({4}));
        EXPECT_EQ(c1["model"], "claude-captured");
        EXPECT_EQ(c1["startedAtMs"], 1767315845678ull);  // 2026-01-02T01:04:05.678Z
        EXPECT_EQ(c1["response"]["text"], "captured answer");
        EXPECT_EQ(status_of(c1, "t1"), "completed");
        EXPECT_EQ(status_of(c1, "t2"), "denied");
        EXPECT_EQ(status_of(c1, "t3"), "failed");
        EXPECT_EQ(status_of(c1, "t4"), "<none>");  // reported once completed, once failed
        const auto kinds = sections(trace, c1);
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "skill:pdf"), kinds.end());

        // Asks for the sequence as well as the id, so a rebuilt call that had the same id could
        // not be mistaken for the captured one.
        const json* c2 = nullptr;
        for (const json& call : trace["calls"])
            if (call["id"] == "req2" && call.contains("sequence")) c2 = &call;
        ASSERT_NE(c2, nullptr);
        EXPECT_EQ((*c2)["sequence"], 8);  // the row after a missing request file
        EXPECT_EQ((*c2)["response"]["text"], "second answer");  // the answer file names another message
        // The second request holds only the message "again". The skill text occurs earlier in the
        // session, but must not leak into a call whose captured request lacks it.
        EXPECT_TRUE(sections(trace, *c2).empty() || std::ranges::none_of(sections(trace, *c2), [](const auto& s) {
                        return s.starts_with("skill:");
                    }));
        // Removes this case's captures, so the next case can find only those in its own folder.
        fs::remove_all(c.root);
    }
}

// A Codex sub-agent thread T spawned by P: its inferences lie in P's bundle,
// in its own and in an unrelated thread X's.
class CodexBundles : public ::testing::Test {
protected:
    // Builds a rollout and six bundle folders, one of them reached through a link. Three hold
    // calls that belong to thr-T; the other three must add nothing. Calls refer to each other
    // across bundles through previous_response_id: B to A, Z to B, Q to Z and R to Q.
    void SetUp() override {
        root = scratch.path() / "traces";
        home.set_env("CODEX_ROLLOUT_TRACE_ROOT", root.string());
        // The name line inside the tag is what the expected label skill:pdf-tools repeats.
        const std::string skill = "<skill>\n<name>pdf-tools</name>\nbody";
        // The first record names thr-P as the parent, which is how a reader of this file can get
        // to the parent's bundle. The assistant message carries resp-A and out-A, the same ids as
        // the bundle's first inference, so the rebuilt call and the recorded one can be matched.
        // The user message is marked as skill instructions by its metadata.
        const std::vector<json> rollout = {
            {{"type", "session_meta"},
             {"payload",
              {{"id", "thr-T"}, {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "thr-P"}}}}}}}}}},
            {{"type", "response_item"},
             {"payload",
              {{"type", "message"},
               {"role", "assistant"},
               {"turn_id", "tu1"},
               {"response_id", "resp-A"},
               {"id", "out-A"},
               {"content", json::array({{{"type", "output_text"}, {"text", "rebuilt A"}}})}}}},
            {{"type", "response_item"},
             {"payload",
              {{"type", "message"},
               {"role", "user"},
               {"id", "msg-skill"},
               {"content", json::array({{{"type", "input_text"}, {"text", skill}}})},
               {"internal_chat_message_metadata_passthrough",
                {{"content_item_kinds", json::array({"skills.selected_skill_instructions"})},
                 {"content_item_metadata", json::array({{{"provenance", {{"type", "skills"}}}}})}}}}}},
        };
        rolloutPath = home.write(kRollout, tme2e::lines_text(rollout));

        // Produces a tool entry whose description ends in a TypeScript declaration of that same
        // tool.
        auto declared = [](const std::string& name) {
            return json{{"name", name},
                        {"description", "Reads.\nexec tool declaration:\n```ts\ndeclare const tools: { " + name +
                                            "(args): void }\n```"}};
        };
        // A JSON array between a heading line and trailing blanks, so it has to be found inside
        // the text. Of the four names, mcp_files and files__read lack the mcp__ prefix, and the
        // test expects only the other two as discovered tools.
        const std::string listing =
            "Tools:\n  " + json::array({declared("mcp__files__read"), declared("mcp__files__write"),
                                        declared("mcp_files"), declared("files__read")})
                               .dump() +
            "  \n";
        // Has its own tools and no previous_response_id, so it is the start of the chain. The
        // listing comes back twice, once as a plain string for cell-1 and once as content parts
        // for cell-2; the test still expects each discovered name just once.
        const json requestA = {
            {"instructions", "be brief"},
            {"tools", json::array({{{"type", "function"}, {"name", "shell"}}})},
            {"input", json::array({{{"type", "message"},
                                    {"role", "user"},
                                    {"id", "msg-skill"},
                                    {"content", json::array({{{"type", "input_text"}, {"text", skill}}})}},
                                   {{"type", "custom_tool_call_output"}, {"call_id", "cell-1"}, {"output", listing}},
                                   {{"type", "custom_tool_call_output"},
                                    {"call_id", "cell-2"},
                                    {"output", json::array({{{"type", "input_text"}, {"text", listing}}})}}})}};
        // out-A is the id of the rollout's message and becomes the anchor. The three function
        // calls have no status here; they get one, or none, from the events in the log.
        const json responseA = {
            {"output_items",
             json::array({{{"type", "message"},
                           {"role", "assistant"},
                           {"id", "out-A"},
                           {"content", json::array({{{"type", "output_text"}, {"text", "answer A"}}})}},
                          {{"type", "function_call"}, {"call_id", "call-1"}, {"name", "shell"}, {"arguments", "{}"}},
                          {{"type", "function_call"}, {"call_id", "call-2"}, {"name", "shell"}, {"arguments", "{}"}},
                          {{"type", "function_call"}, {"call_id", "call-3"}, {"name", "shell"}, {"arguments", "{}"}}})}};
        // The parent's bundle, payloads in shard 1.
        const fs::path p = root / "trace-1-thr-P";
        // Version 3, with payloads looked up by shard number and payload id, whereas the version 1
        // bundles below name a file for each payload.
        tmtest::write_bytes(p / "manifest.json", R"({"schema_version":3,"rollout_id":"ro-P"})");
        // File 000001 is the shard that the events call 1, and reqA and respA are the ids they
        // look up in it.
        tmtest::write_bytes(p / "payloads/000001.zst",
                            tmtest::payload_shard({{"reqA", requestA.dump()}, {"respA", responseA.dump()}}));
        // The envelope shared by all events. An empty turn leaves codex_turn_id out altogether
        // instead of storing an empty string.
        auto ev = [](const std::string& thread, const std::string& rollout, const std::string& turn, json payload) {
            json e{{"thread_id", thread}, {"rollout_id", rollout}, {"payload", std::move(payload)}};
            if (!turn.empty()) e["codex_turn_id"] = turn;
            return e;
        };
        json startA = ev("thr-T", "ro-P", "tu1",
                         {{"type", "inference_started"},
                          {"inference_call_id", "inf-A"},
                          {"model", "gpt-x"},
                          {"request_payload", {{"shard", 1}, {"raw_payload_id", "reqA"}}}});
        startA["wall_time_unix_ms"] = 1000;
        startA["seq"] = 1;
        // int-1 is tied to call-1 by the first event, so its later status belongs to call-1. The
        // status of call-2 is recorded under turn tu2 while the inference runs in tu1, and call-3
        // ends twice. The last three events differ from thr-T in ro-P by thread, by letter case
        // and by rollout id, and none of them may produce a call.
        tmtest::write_bytes(
            p / "trace.jsonl",
            tme2e::lines_text({
                ev("thr-T", "ro-P", "tu1",
                   {{"type", "tool_call_started"}, {"tool_call_id", "int-1"}, {"model_visible_call_id", "call-1"}}),
                ev("thr-T", "ro-P", "tu1",
                   {{"type", "code_cell_started"}, {"model_visible_call_id", "cell-1"}, {"source_js", "ALL_TOOLS.map(f)"}}),
                ev("thr-T", "ro-P", "tu1",
                   {{"type", "code_cell_started"}, {"model_visible_call_id", "cell-2"}, {"source_js", "MY_ALL_TOOLS"}}),
                startA,
                ev("thr-T", "ro-P", "tu1", {{"type", "tool_call_ended"}, {"tool_call_id", "int-1"}, {"status", "completed"}}),
                ev("thr-T", "ro-P", "tu2", {{"type", "tool_call_ended"}, {"tool_call_id", "call-2"}, {"status", "failed"}}),
                ev("thr-T", "ro-P", "tu1", {{"type", "tool_call_ended"}, {"tool_call_id", "call-3"}, {"status", "failed"}}),
                ev("thr-T", "ro-P", "tu1", {{"type", "tool_call_ended"}, {"tool_call_id", "call-3"}, {"status", "aborted"}}),
                ev("thr-T", "ro-P", "tu1",
                   {{"type", "inference_completed"},
                    {"inference_call_id", "inf-A"},
                    {"response_id", "resp-A"},
                    {"response_payload", {{"shard", 1}, {"raw_payload_id", "respA"}}}}),
                ev("thr-P", "ro-P", "", {{"type", "inference_started"}, {"inference_call_id", "inf-P"}}),
                ev("THR-T", "ro-P", "", {{"type", "inference_started"}, {"inference_call_id", "inf-case"}}),
                ev("thr-T", "ro-other", "", {{"type", "inference_started"}, {"inference_call_id", "inf-rollout"}}),
            }));

        // The thread's own bundle (payload files), B and Z following A.
        const fs::path t = root / "trace-2-thr-T";
        tmtest::write_bytes(t / "manifest.json", R"({"schema_version":1,"rollout_id":"ro-T"})");
        // Neither this request nor the next has a tools key, so the tools in force must be looked
        // up further back along previous_response_id.
        tmtest::write_bytes(t / "p/reqB.json", R"({"previous_response_id":"resp-A","input":[]})");
        tmtest::write_bytes(t / "p/reqZ.json", R"({"previous_response_id":"resp-B","input":[]})");
        tmtest::write_bytes(t / "p/resp.json", R"({"output_items":[]})");
        // Adds the payload reference and the start time to an event of ro-T. The body path is
        // relative to the bundle folder.
        auto started = [&](const std::string& id, int at, const std::string& body) {
            json e = ev("thr-T", "ro-T", "", {{"type", "inference_started"}, {"inference_call_id", id}});
            e["payload"]["request_payload"] = {{"path", body}};
            e["wall_time_unix_ms"] = at;
            return e;
        };
        // The response id given here is what the next request in the chain points back to.
        auto completed = [&](const std::string& id, const std::string& response) {
            return ev("thr-T", "ro-T", "",
                      {{"type", "inference_completed"},
                       {"inference_call_id", id},
                       {"response_id", response},
                       {"response_payload", {{"path", "p/resp.json"}}}});
        };
        tmtest::write_bytes(t / "trace.jsonl", "\n\n{oops\n" + tme2e::lines_text({
                                                                   started("inf-B", 2000, "p/reqB.json"),
                                                                   completed("inf-B", "resp-B"),
                                                                   started("inf-Z", 3000, "p/reqZ.json"),
                                                                   completed("inf-Z", "resp-Z"),
                                                                   started("inf-B", 9000, "p/reqZ.json"),
                                                               }));

        // An unrelated thread's bundle, read last: an empty tool list breaks
        // the chain for Q and R.
        const fs::path x = root / "trace-0-thr-X";
        tmtest::write_bytes(x / "manifest.json", R"({"schema_version":1,"rollout_id":"ro-X"})");
        // An empty tool list is a statement of its own: Q has no tools, which is different from
        // leaving the key out and inheriting them.
        tmtest::write_bytes(x / "p/reqQ.json", R"({"previous_response_id":"resp-Z","tools":[],"input":[]})");
        tmtest::write_bytes(x / "p/reqR.json", R"({"previous_response_id":"resp-Q","input":[]})");
        tmtest::write_bytes(x / "p/resp.json", R"({"output_items":[]})");
        std::string xlog;
        // The helpers write ro-T into each event, so the loop works on copies and replaces it. The
        // thread stays thr-T, which is why these calls belong to the trace although the folder is
        // named after thr-X.
        for (json e : {started("inf-Q", 4000, "p/reqQ.json"), completed("inf-Q", "resp-Q"),
                       started("inf-R", 5000, "p/reqR.json")}) {
            // Has to agree with this bundle's manifest; the inf-rollout event above shows that a
            // differing rollout id keeps a call out.
            e["rollout_id"] = "ro-X";
            xlog += e.dump() + "\n";
        }
        tmtest::write_bytes(x / "trace.jsonl", xlog);

        // Bundles that must be skipped although they name the thread.
        auto skipped = [&](const fs::path& dir, const std::string& manifest, const std::string& id) {
            tmtest::write_bytes(dir / "manifest.json", manifest);
            json e = ev("thr-T", "ro-S", "", {{"type", "inference_started"}, {"inference_call_id", id}});
            tmtest::write_bytes(dir / "trace.jsonl", e.dump() + "\n");
        };
        // The version number lies between the two accepted ones, 1 and 3, so a plain range check
        // would let it through.
        skipped(root / "trace-3-thr-T", R"({"schema_version":2,"rollout_id":"ro-S"})", "inf-v2");
        // The version is the text "1" and not the number, and must not be converted.
        skipped(root / "trace-4-thr-T", R"({"schema_version":"1","rollout_id":"ro-S"})", "inf-v1-text");
        // Valid in itself and placed outside the root. The link made next is the only way to reach
        // it from there, so inf-linked in a reply would mean that links are followed.
        skipped(scratch.path() / "outside", R"({"schema_version":1,"rollout_id":"ro-S"})", "inf-linked");
        fs::create_directory_symlink(scratch.path() / "outside", root / "trace-5-thr-T");
    }

    tme2e::CallHome home;
    tmtest::TempDir scratch;
    // root is the folder searched for bundles; rolloutPath is the session file inside the home,
    // used when a call asks by path.
    fs::path root, rolloutPath;
};

TEST_F(CodexBundles, BundleCallsReplaceRebuiltOnesWithStatusesLinksAndSections) {
    // Points at a folder that does not exist, to show first what the rollout gives by itself: one
    // rebuilt call, named after its response id.
    home.set_env("CODEX_ROLLOUT_TRACE_ROOT", (scratch.path() / "none").string());
    EXPECT_EQ(call_ids(home.call("read_llm_trace", args("codex", rolloutPath)).value),
              (std::vector<std::string>{"resp-A"}));
    home.set_env("CODEX_ROLLOUT_TRACE_ROOT", root.string());
    tme2e::CallReply r = home.call("read_llm_trace", args("codex", rolloutPath));
    ASSERT_TRUE(r.ok) << r.stdout_text;
    const json& trace = r.value;
    // The rebuilt call of resp-A gave way; bundle calls follow in bundle order.
    EXPECT_EQ(call_ids(trace), (std::vector<std::string>{"inf-A", "inf-B", "inf-Z", "inf-Q", "inf-R"}));
    const json& a = *call_by_id(trace, "inf-A");
    EXPECT_EQ(a["line"], 4);
    EXPECT_EQ(a["turnId"], "tu1");
    EXPECT_EQ(a["model"], "gpt-x");
    EXPECT_EQ(a["startedAtMs"], 1000);
    EXPECT_EQ(a["sequence"], 1);
    // The anchor is the id of the output message, which the rollout and the recorded response
    // share.
    EXPECT_EQ(a["anchorIds"], json::array({"out-A"}));
    EXPECT_EQ(a["response"]["text"], "answer A");
    EXPECT_EQ(status_of(a, "call-1"), "completed");  // through the alias of its turn
    EXPECT_EQ(status_of(a, "call-2"), "<none>");     // recorded under another turn
    EXPECT_EQ(status_of(a, "call-3"), "aborted");    // the last status wins
    // Both cells' results are listed, followed by the skill and the discovered tools. The order is
    // part of the expectation.
    EXPECT_EQ(sections(trace, a), (std::vector<std::string>{"tools:shell", "instruction:developer", "toolResult:cell-1",
                                                            "toolResult:cell-2", "skill:pdf-tools",
                                                            "discoveredTool:mcp__files__read",
                                                            "discoveredTool:mcp__files__write"}));
    // A brings its own tools, so there is nothing earlier to point to.
    EXPECT_FALSE(a.contains("previousToolsCallId"));
    EXPECT_EQ(call_by_id(trace, "inf-B")->value("line", 0), 4);  // after two empty lines and one bad one
    EXPECT_EQ(call_by_id(trace, "inf-B")->value("previousToolsCallId", ""), "inf-A");
    // Z follows B, but B states no tools either, so the link goes past it to A, the nearest call
    // that does.
    EXPECT_EQ(call_by_id(trace, "inf-Z")->value("previousToolsCallId", ""), "inf-A");
    EXPECT_FALSE(call_by_id(trace, "inf-Q")->contains("previousToolsCallId"));
    // R names no tools and follows Q, whose empty list ends the search there; it must not reach
    // back to A.
    EXPECT_FALSE(call_by_id(trace, "inf-R")->contains("previousToolsCallId"));
}

// Asks by identity instead of by file path. Nothing then supplies the parent, so A is missing, and
// so are Q and R from the unrelated bundle.
TEST_F(CodexBundles, WithoutAParentOnlyTheThreadsOwnBundlesAreRead) {
    const std::string shown = R"({"agent":"codex","path":"codex://thr-T"})";
    tme2e::CallReply r = home.call("read_llm_trace", shown);
    ASSERT_TRUE(r.ok) << r.stdout_text;
    EXPECT_EQ(call_ids(r.value), (std::vector<std::string>{"inf-B", "inf-Z"}));
    // The calls come from the bundle alone; no events of the rollout that SetUp wrote are in the
    // reply.
    EXPECT_TRUE(r.value["events"].empty());
}

}  // namespace
