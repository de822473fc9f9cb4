// read_session and read_child_session for Codex end to end: the real
// tallowmere-call binary against a Codex home written by the test.
#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/call_runner.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tme2e::lines_text;

namespace {


// Codex records much of a turn twice, as event_msg lines and as response_item lines. This helper
// writes the first kind and ri the second, so parent_records can set the two against each other
// under one id.
json read_ev(const std::string& ts, json payload) { return {{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}; }
json ri(const std::string& ts, json payload) { return {{"timestamp", ts}, {"type", "response_item"}, {"payload", payload}}; }
// The extra keys are merged over the defaults, so a key given there wins over one of the four
// written here. child_records uses this to add its source.
json read_meta(const std::string& id, const std::string& ts, json extra = json::object()) {
    json p = {{"id", id}, {"timestamp", ts}, {"cwd", "/work/demo"}, {"model", "gpt-5"}};
    p.update(extra);
    return {{"timestamp", ts}, {"type", "session_meta"}, {"payload", p}};
}

// Each id stands both in a rollout's file name and in its session_meta, and the child's also in
// the parent's SubAgentActivity event. They have to agree for the parent and child to be linked.
const std::string kParent = "019a0000-0000-7000-8000-000000000001";
const std::string kChild = "019a0000-0000-7000-8000-000000000002";
// The patch as the tool call asked for it, with a bare @@ and "+new". The patch_apply_end event
// says "+newer", so a test can tell which of the two the transcript took.
const std::string kPatch = "*** Begin Patch\n*** Update File: src/a.txt\n@@\n-old\n+new\n*** End Patch";

// One turn in time order, from task_started to task_complete. The reasoning, the shell call, the
// patch and the final answer each come in both record kinds, so a reader that simply listed the
// records would show them twice.
std::vector<json> parent_records() {
    // The prefix ends at the minute's colon and each record adds its seconds: "01.500Z" gives
    // 2025-03-01T10:00:01.500Z.
    std::string t = "2025-03-01T10:00:";
    return {
        read_meta(kParent, t + "00.000Z"),
        {{"timestamp", t + "01.000Z"}, {"type", "turn_context"}, {"payload", {{"turn_id", "turn-1"}, {"model", "gpt-5"}}}},
        read_ev(t + "01.500Z", {{"type", "task_started"}, {"turn_id", "turn-1"}}),
        ri(t + "02.000Z", {{"type", "message"}, {"role", "user"}, {"id", "u-resp"},
                           {"content", {{{"type", "input_text"}, {"text", "<image name=[Image #1]>"}},
                                        {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}},
                                        {{"type", "input_text"}, {"text", "</image>"}}}}}),
        read_ev(t + "02.100Z", {{"type", "user_message"},
                           {"message", "# Files mentioned by the user:\n## notes.md: /work/demo/notes.md\n## My request for Codex:\nLook at [Image #1] and fix it"}}),
        ri(t + "03.000Z", {{"type", "reasoning"}, {"id", "rs-1"}, {"summary", json::array()}}),
        read_ev(t + "03.100Z", {{"type", "item_completed"}, {"item", {{"type", "Reasoning"}, {"id", "rs-1"}, {"summary", "Thinking it over"}}}}),
        ri(t + "04.000Z", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "call-sh"},
                           {"arguments", R"({"command":["bash","-lc","ls"],"workdir":"/work/demo"})"}}),
        read_ev(t + "04.500Z", {{"type", "item_completed"}, {"item", {{"type", "commandExecution"}, {"id", "call-sh"},
                                                                  {"command", {"bash", "-lc", "ls"}}, {"cwd", "/work/demo"},
                                                                  {"exitCode", 0}, {"aggregatedOutput", "a.txt\n"}}}}),
        ri(t + "05.000Z", {{"type", "function_call_output"}, {"call_id", "call-sh"}, {"output", "a.txt\n"}}),
        ri(t + "06.000Z", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "call-patch"}, {"input", kPatch}}),
        read_ev(t + "06.500Z", {{"type", "patch_apply_end"}, {"call_id", "call-patch"},
                           {"changes", {{"src/a.txt", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-old\n+newer\n"}}}}}}),
        ri(t + "07.000Z", {{"type", "custom_tool_call_output"}, {"call_id", "call-patch"}, {"output", "Success. Updated the following files:\nM src/a.txt\n"}}),
        ri(t + "08.000Z", {{"type", "web_search_call"}, {"action", {{"type", "search"}, {"query", "codex rollouts"}}}}),
        read_ev(t + "09.000Z", {{"type", "item_completed"}, {"item", {{"type", "mcpToolCall"}, {"id", "call-mcp"}, {"server", "docs"}, {"tool", "lookup"},
                                                                  {"arguments", std::string(20001, 'x')}, {"status", "completed"},
                                                                  {"result", {{"content", {{{"type", "text"}, {"text", "found"}}}}}}}}}),
        ri(t + "10.000Z", {{"type", "function_call"}, {"name", "mcp__docs__search"}, {"call_id", "call-fn"}, {"arguments", std::string(20001, 'y')}}),
        ri(t + "10.500Z", {{"type", "function_call_output"}, {"call_id", "call-fn"}, {"output", "ok"}}),
        read_ev(t + "11.000Z", {{"type", "item_completed"}, {"item", {{"type", "Plan"}, {"id", "plan-1"}, {"text", "1. read\n2. fix"}}}}),
        ri(t + "12.000Z", {{"type", "function_call"}, {"name", "spawn_agent"}, {"call_id", "call-spawn"}, {"arguments", R"({"task":"sub"})"}}),
        ri(t + "12.500Z", {{"type", "function_call_output"}, {"call_id", "call-spawn"}, {"output", "spawned"}}),
        read_ev(t + "13.000Z", {{"type", "item_completed"}, {"item", {{"type", "SubAgentActivity"}, {"id", "sa-1"}, {"kind", "started"},
                                                                  {"agent_path", "/root/sub"}, {"agent_thread_id", kChild}}}}),
        ri(t + "14.000Z", {{"type", "function_call"}, {"name", "request_user_input_async"}, {"call_id", "call_q1"},
                           {"arguments", R"({"questions":[{"title":"Proceed?"}]})"}}),
        read_ev(t + "15.000Z", {{"type", "user_message"},
                           {"message", "<send_user_message_question_reply>[{\"questionItemId\":\"[\\\"request_user_input_async\\\",\\\"call_q1\\\",0]\",\"question\":\"Proceed?\",\"answer\":\"Yes\"}]</send_user_message_question_reply>"}}),
        {{"timestamp", t + "16.000Z"}, {"type", "compacted"}, {"payload", {{"message", "summary"}}}},
        read_ev(t + "17.000Z", {{"type", "agent_message"}, {"message", "All done."}, {"phase", "final_answer"}}),
        ri(t + "17.100Z", {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "All done."}}}}}),
        read_ev(t + "18.000Z", {{"type", "task_complete"}, {"turn_id", "turn-1"}}),
    };
}

// The child's file opens with the parent's spawn call and its output, under the same call-spawn
// id, closed by turn_aborted. Its own turn starts only at task_started, so "sub task" and "sub
// done" are the texts a reader should see.
std::vector<json> child_records() {
    std::string t = "2025-03-01T10:00:";
    // The nested parent_thread_id is what names kParent as the parent inside the child's own file.
    json src = {{"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", kParent}}}}}}}};
    return {
        read_meta(kChild, t + "12.100Z", src),
        ri(t + "12.200Z", {{"type", "function_call"}, {"name", "spawn_agent"}, {"call_id", "call-spawn"}, {"arguments", "{}"}}),
        ri(t + "12.300Z", {{"type", "function_call_output"}, {"call_id", "call-spawn"}, {"output", "spawned"}}),
        read_ev(t + "12.400Z", {{"type", "turn_aborted"}}),
        read_ev(t + "12.500Z", {{"type", "task_started"}, {"turn_id", "c-1"}}),
        read_ev(t + "12.600Z", {{"type", "user_message"}, {"message", "sub task"}}),
        read_ev(t + "12.700Z", {{"type", "agent_message"}, {"message", "sub done"}}),
    };
}

// GoogleTest builds a new fixture object for each test and runs SetUp again, so a test may delete
// or add rollouts without putting them back.
class CodexE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The same folder as in the relative paths below. Tests build further file names from it,
        // so the two spellings must change together.
        sessions = home.home() / ".codex" / "sessions" / "2025" / "03" / "01";
        parent = home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-" + kParent + ".jsonl",
                            lines_text(parent_records()))
                     .string();
        // The time in the name, 10-00-12, is the second of the child's first record, 12.100Z.
        child = home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-12-" + kChild + ".jsonl",
                           lines_text(child_records()))
                    .string();
    }
    tme2e::CallReply call(const std::string& command, const json& args) const { return home.call(command, args.dump()); }
    // The transcript as the interface takes it: its lean messages filled in.
    json read(const std::string& path) const {
        // A fatal ASSERT can't be used in a function that returns a value, so a failed call is
        // recorded here and the test runs on. The filling in matters to the callers: they look up
        // keys such as toolName on const blocks of differing kinds, and the const operator[] of
        // nlohmann::json requires the key to exist.
        auto r = call("read_session", {{"agent", "codex"}, {"path", path}});
        EXPECT_TRUE(r.ok) << r.stdout_text << r.stderr_text;
        return tme2e::filled_in_lean(r.value);
    }
    // Returns the error text for an exact comparison. A call that succeeds unexpectedly is
    // reported with its output.
    std::string error(const std::string& command, const json& args) const {
        auto r = call(command, args);
        EXPECT_FALSE(r.ok) << r.stdout_text;
        return r.error;
    }
    tme2e::CallHome home;
    fs::path sessions;
    std::string parent, child;
};

// Every block of every message, in order, with the fields that tell them apart.
std::vector<json> blocks_of(const json& reply) {
    // Only the blocks are copied out. A check that also needs a message's own fields, such as
    // phase or model, has to walk the messages itself.
    std::vector<json> out;
    for (const auto& m : reply["messages"])
        for (const auto& b : m["blocks"]) out.push_back(b);
    return out;
}

}  // namespace

TEST_F(CodexE2E, RolloutReadsIntoTheTranscript) {
    json reply = read(parent);
    EXPECT_EQ(reply["schemaVersion"], 1);
    EXPECT_EQ(reply["agent"], "codex");
    EXPECT_EQ(reply["path"], parent);
    const json& ms = reply["messages"];
    // A floor, not the exact count. It is fatal because indexing a const array past its end is
    // undefined.
    ASSERT_GE(ms.size(), 10u);

    // One message made of two records: the id u-resp and the image come from the response item,
    // the request and the file mention from the user_message event 100 ms later.
    const json& first = ms[0];
    EXPECT_EQ(first["role"], "user");
    EXPECT_EQ(first["uuid"], "u-resp");
    EXPECT_EQ(first["turnId"], "turn-1");
    // The image labelled "[Image #1]" takes the first place, the mention the next.
    EXPECT_EQ(first["blocks"][0]["kind"], "image");
    EXPECT_EQ(first["blocks"][0]["inlinePlaceholder"], "[Image #1]");
    EXPECT_EQ(first["blocks"][1]["kind"], "file");
    EXPECT_EQ(first["blocks"][1]["filePath"], "/work/demo/notes.md");
    // Just the text under "My request for Codex" is left. The heading and the file list are gone,
    // while the image label inside the sentence stays.
    EXPECT_EQ(first["blocks"].back()["text"], "Look at [Image #1] and fix it");
    EXPECT_EQ(first["blocks"][0]["blockId"], "B1");

    // The reasoning recorded twice is one message, filled from the later record.
    int thinking = 0;
    // The response item rs-1 has an empty summary and the later item_completed event with the same
    // id has the text, so a block made from the first alone would fail here.
    for (const auto& b : blocks_of(reply))
        if (b["kind"] == "thinking") {
            ++thinking;
            EXPECT_EQ(b["text"], "Thinking it over");
        }
    EXPECT_EQ(thinking, 1);

    // Counts blocks by tool id to find a call or output shown twice. call-sh, for one, has its
    // output both in the commandExecution event and in function_call_output. Blocks whose toolId
    // is not a string are skipped, as they can't serve as keys.
    std::map<std::string, int> uses, results;
    for (const auto& b : blocks_of(reply)) {
        if (b["kind"] == "tool_use" && b["toolId"].is_string()) ++uses[b["toolId"]];
        if (b["kind"] == "tool_result" && b["toolId"].is_string()) ++results[b["toolId"]];
    }
    for (auto& [id, n] : uses) EXPECT_EQ(n, 1) << id;
    for (auto& [id, n] : results) EXPECT_LE(n, 1) << id;
    // The map's operator[] adds a 0 for a missing id, so a lost result shows up as 0 against 1.
    EXPECT_EQ(results["call-sh"], 1);

    // The checks in the loop run only when their block turns up. The flags make a block that is
    // absent fail the test instead of passing unnoticed.
    bool saw_exec = false, saw_patch = false, saw_search = false, saw_mcp = false, saw_fn = false, saw_plan = false,
         saw_agent = false, saw_reply = false, saw_final = false;
    for (const auto& m : ms) {
        for (const auto& b : m["blocks"]) {
            // The rollout calls the tool "shell" and gives it bash, -lc and ls. The transcript is
            // expected to name it exec_command and to show the bare command with its folder,
            // indented by two spaces.
            if (b["toolName"] == "exec_command") {
                saw_exec = true;
                EXPECT_EQ(b["toolInput"], "{\n  \"command\": \"ls\",\n  \"cwd\": \"/work/demo\"\n}");
            }
            if (b["toolName"] == "apply_patch") {
                saw_patch = true;
                // The hunk header and "+newer" come from the patch_apply_end event, set between
                // the patch's begin and end lines. The call's own text would have given "+new".
                EXPECT_EQ(b["toolInput"], "*** Begin Patch\n*** Update File: src/a.txt\n@@ -1 +1 @@\n-old\n+newer\n*** End Patch");
            }
            if (b["toolName"] == "web_search") {
                saw_search = true;
                EXPECT_EQ(b["toolInput"], "codex rollouts");
            }
            // The name joins the event's server and tool. Its arguments are 20001 characters, one
            // too many, so 20000 remain and the marker follows.
            if (b["toolName"] == "docs.lookup") {
                saw_mcp = true;
                EXPECT_EQ(b["mcpService"], "docs");
                EXPECT_EQ(b["toolInput"], std::string(20000, 'x') + "\n\n[truncated]");
            }
            // The name mcp__docs__search is split into service and tool. Arguments of the same
            // 20001 characters stay whole here, because they come from a function_call and not
            // from an mcpToolCall event.
            if (b["toolName"] == "docs.search") {
                saw_fn = true;
                EXPECT_EQ(b["mcpService"], "docs");
                EXPECT_EQ(b["toolInput"], std::string(20001, 'y'));
            }
            if (b["kind"] == "text" && b["text"] == "1. read\n2. fix") saw_plan = true;
            // The id expected here is the one the ChildThreads test passes as childThreadId to
            // open the child.
            if (b["kind"] == "agent_event") {
                saw_agent = true;
                EXPECT_EQ(b["agentActivity"], "started");
                EXPECT_EQ(b["childThreadIds"], json::array({kChild}));
            }
            // The reply's questionItemId is itself JSON text holding the tool name, call_q1 and 0.
            // The link is true because the request_user_input_async call one second earlier has
            // that call_id.
            if (b["kind"] == "question_reply") {
                saw_reply = true;
                EXPECT_EQ(b["questionReply"]["answer"], "Yes");
                EXPECT_EQ(b["questionReply"]["linked"], true);
            }
            // The answer is recorded as an agent_message with the phase final_answer and again as
            // a response item without a phase. A second message made from the latter would fail
            // the phase check.
            if (b["kind"] == "text" && b["text"] == "All done.") {
                saw_final = true;
                EXPECT_EQ(m["phase"], "final");
                EXPECT_EQ(m["model"], "gpt-5");
            }
        }
    }
    // The combined check can't say which flag is false, so the whole reply is printed with it.
    EXPECT_TRUE(saw_exec && saw_patch && saw_search && saw_mcp && saw_fn && saw_plan && saw_agent && saw_reply && saw_final)
        << reply.dump(1);
}

// The steps build on each other: plain is read before the twin exists, then both files are there,
// then the compressed one alone, then a later file beside it.
TEST_F(CodexE2E, CompressedTwinAndSplitThread) {
    json plain = read(parent);
    fs::path zst = sessions / ("rollout-2025-03-01T10-00-00-" + kParent + ".jsonl.zst");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next call reads it.
    std::ofstream(zst, std::ios::binary) << tmtest::zstd_compress(lines_text(parent_records()));
    // The plain file wins over its compressed twin.
    json twin = read(zst.string());
    // Whole messages are compared, locators included. The compressed file gives locators of the
    // kind zstdJsonl, as shown below, so equality means the plain file was read.
    EXPECT_EQ(twin["messages"], plain["messages"]);

    // Alone, the compressed file gives the same messages and msgIds; only the
    // locators (and so the reply path and the digest) differ.
    fs::remove(parent);
    json z = read(zst.string());
    // Fatal, because the loop uses the same index on both arrays.
    ASSERT_EQ(z["messages"].size(), plain["messages"].size());
    for (size_t i = 0; i < z["messages"].size(); ++i) {
        EXPECT_EQ(z["messages"][i]["msgId"], plain["messages"][i]["msgId"]);
        EXPECT_EQ(z["messages"][i]["blocks"], plain["messages"][i]["blocks"]);
        EXPECT_EQ(z["messages"][i]["sourceLocator"]["kind"], "zstdJsonl");
    }
    EXPECT_NE(z["watchDigest"], plain["watchDigest"]);

    // A second file of the same thread, later in time, follows the first.
    std::string t = "2025-03-01T11:00:";
    // The same thread id with a start one hour later makes this a continuation, although it is
    // plain and the first file is compressed.
    home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T11-00-00-" + kParent + ".jsonl",
               lines_text({read_meta(kParent, t + "00.000Z"), read_ev(t + "01.000Z", {{"type", "user_message"}, {"message", "continue"}})}));
    // The request still names the first file. Exactly one message is added, since the second
    // file's session_meta gives none.
    json both = read(zst.string());
    ASSERT_EQ(both["messages"].size(), plain["messages"].size() + 1);
    EXPECT_EQ(both["messages"].back()["blocks"][0]["text"], "continue");
}

TEST_F(CodexE2E, ChildThreads) {
    auto r = call("read_child_session", {{"agent", "codex"}, {"parentPath", parent}, {"childThreadId", kChild}});
    ASSERT_TRUE(r.ok) << r.stdout_text;
    // The request holds only the parent's path and the child's id, so the child's file has to be
    // found from those.
    EXPECT_EQ(r.value["path"], child);
    // The spawn call and output inherited from the parent are hidden.
    std::vector<std::string> texts;
    // A block without text is listed by its kind. A spawn call that leaked through would therefore
    // add an entry and break the exact comparison below.
    for (const auto& m : r.value["messages"])
        for (const auto& b : m["blocks"])
            texts.push_back(b["text"].is_string() ? b["text"].get<std::string>() : b["kind"].get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{"sub task", "sub done"}));

    auto child_error = [&](const std::string& parent_path, const std::string& id) {
        return error("read_child_session", {{"agent", "codex"}, {"parentPath", parent_path}, {"childThreadId", id}});
    };
    // A space in one id and a length of 129 in the other are refused for the id itself, with a
    // different error from the one for a well-formed id that leads to no child.
    EXPECT_EQ(child_error(parent, "bad id"), "Invalid Codex child thread identity");
    EXPECT_EQ(child_error(parent, std::string(129, 'a')), "Invalid Codex child thread identity");
    // The parent is a readable thread but not its own child, so it gets the same answer as an id
    // that no file has.
    EXPECT_EQ(child_error(parent, kParent), "No readable history for a directly linked Codex child");
    EXPECT_EQ(child_error(parent, "019a0000-0000-7000-8000-00000000ffff"), "No readable history for a directly linked Codex child");
    EXPECT_EQ(child_error("codex://" + kParent, kChild), "Codex parent history is unavailable");
    auto no_meta = home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T12-00-00-nometa.jsonl",
                              lines_text({read_ev("2025-03-01T12:00:00Z", {{"type", "user_message"}, {"message", "x"}})}));
    // This parent can be read and has a message, but without a session_meta there is no thread id
    // to match the child's parent_thread_id against.
    EXPECT_EQ(child_error(no_meta.string(), kChild), "Codex parent thread identity is unavailable");
}

TEST_F(CodexE2E, ReadErrors) {
    // One damaged byte costs its line only.
    auto bad = home.write(".codex/sessions/2025/03/01/rollout-2025-03-01T13-00-00-bad.jsonl",
                          lines_text({read_meta("bad-thread", "2025-03-01T13:00:00Z")}) + "{\"x\":\"\xff\"}\n" +
                              lines_text({read_ev("2025-03-01T13:00:01Z", {{"type", "user_message"}, {"message", "still here"}})}));
    // The byte 0xff is never valid in UTF-8. The line was written by hand because dump() throws on
    // such a string, and it sits between two good lines to show that reading goes on after it.
    json kept = read(bad.string());
    ASSERT_EQ(kept["messages"].size(), 1u);
    EXPECT_EQ(kept["messages"][0]["blocks"][0]["text"], "still here");
    // A folder with a rollout's name: the path exists but is not a file, and the answer is the
    // same as for nothing there.
    fs::create_directories(sessions / "rollout-2025-03-01T14-00-00-gone.jsonl");
    EXPECT_EQ(error("read_session", {{"agent", "codex"}, {"path", (sessions / "rollout-2025-03-01T14-00-00-gone.jsonl").string()}}),
              "Codex rollout not found");
}
