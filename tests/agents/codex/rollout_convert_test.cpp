#include <gtest/gtest.h>

#include "agents/codex/rollout_convert.hpp"
#include "rollout_fixture.hpp"
#include "support/test_support.hpp"

using namespace tallow;
using codextest::describe_all;
using codextest::join_lines;
using codextest::search_texts;
using V = std::vector<std::string>;

namespace {

RolloutConversion convert_lines(const tmtest::TempDir& dir, const std::vector<std::string>& lines,
                                const std::string& name = "r.jsonl") {
    auto path = dir.write(name, join_lines(lines));
    auto conv = convert_rollout(path.string());
    EXPECT_TRUE(conv.has_value()) << conv.error();
    return conv ? std::move(*conv) : RolloutConversion{};
}

const std::string kMeta = R"({"timestamp":"2025-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"th1","timestamp":"2025-01-01T00:00:00Z","model":"m1"}})";

}  // namespace

TEST(RolloutConvert, UserAndAssistantMessagesFromEventCopies) {
    tmtest::TempDir dir;
    auto c = convert_lines(dir, {
        kMeta,
        "",
        "not json",
        R"({"type":"response_item","payload":{"type":"message","role":"user","id":"r1","content":[{"type":"input_image","image_url":"data:a"},{"type":"input_text","text":"hi"}]}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"hello there","id":"e1"}})",
        R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"dup"}]}})",
        R"({"type":"event_msg","timestamp":"t","payload":{"type":"agent_message","message":"a<thinking>b</thinking>","phase":"final_answer","id":"a1"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"plain","id":"e2"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"","id":"e3"}})",
    });
    EXPECT_EQ(describe_all(c.messages), (V{
        "user[r1]@4: image(img=data:a) text(hello there)",
        "assistant[a1]@7: text(a) thinking(b)",
        "user[e2]@8: text(plain)",
    }));
    EXPECT_EQ(c.messages[1].model, "m1");
    EXPECT_EQ(c.messages[1].phase, "final");
    EXPECT_EQ(c.messages[1].timestamp, "t");
    EXPECT_FALSE(c.messages[0].model);
    EXPECT_EQ(c.thread_id, "th1");
    EXPECT_EQ(c.session_start_ms, 1735689600000);
    EXPECT_EQ(c.prompt_title, "hello there");
}

TEST(RolloutConvert, HeldBackImagesAndTurns) {
    tmtest::TempDir dir;
    auto c = convert_lines(dir, {
        R"({"type":"turn_context","turn_id":"T1","payload":{"model":"m2"}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","id":"r1","content":[{"type":"input_image","image_url":"a"}]}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","id":"r2","content":[{"type":"input_image","image_url":"b"}]}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"two","turn_id":"T9"}})",
        R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"T1"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"after"}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","id":"r3","content":[{"type":"input_image","image_url":"c"}]}})",
    });
    EXPECT_EQ(describe_all(c.messages), (V{
        "user[r1]{T9}@2: image(img=a) image(img=b) text(two)",
        "assistant@6: text(after)",
    }));
    ASSERT_TRUE(c.pending_user);
    EXPECT_EQ(c.pending_user->uuid, "r3");
    EXPECT_EQ(c.pending_blocks.size(), 1u);
    EXPECT_EQ(c.messages[1].model, "m2");
    EXPECT_FALSE(c.messages[1].sourceLocator == std::nullopt);
}

TEST(RolloutConvert, ToolCallsPairedByCallId) {
    tmtest::TempDir dir;
    auto c = convert_lines(dir, {
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":[\"ls\"]}"}})",
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"commandExecution","id":"c1","command":"ls","exitCode":0,"aggregatedOutput":"out","cwd":"/w"}}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"out again"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"mcp__srv__do","call_id":"c2","input":"raw text"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c2","output":[{"type":"input_text","text":"r"},{"type":"input_image","image_url":"data:x"}]}})",
        R"({"type":"response_item","payload":{"type":"web_search_call","action":{"query":"q"}}})",
        R"({"type":"response_item","payload":{"type":"web_search_call"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"zz","output":{"b":1,"a":2}}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c9","output":"  "}})",
    });
    EXPECT_EQ(describe_all(c.messages), (V{
        "assistant@1: tool_use(exec_command|{\n  \"command\": \"ls\",\n  \"cwd\": \"/w\"\n}|#c1)",
        "assistant[c1]@2: tool_result(out#c1)",
        "assistant@4: tool_use(srv.do|raw text|#c2)",
        "user@5: tool_result(r#c2) image(img=data:x#c2)",
        "assistant@6: tool_use(web_search|q|)",
        "assistant@7: tool_use(web_search||)",
        "user@8: tool_result({\"a\":2,\"b\":1}#zz)",
    }));
    EXPECT_EQ(c.messages[2].blocks[0].mcpService, "srv");
    EXPECT_EQ(c.messages[1].blocks[0].exitCode, 0);
}

TEST(RolloutConvert, PatchesAndCodeMode) {
    tmtest::TempDir dir;
    std::string code = R"(const patch = \"*** Begin Patch\\n*** Update File: a.txt\\n@@\\n-x\\n+y\\n*** End Patch\";\ntext(await tools.apply_patch(patch))\n)";
    auto c = convert_lines(dir, {
        R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"T"}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"exec","call_id":"x1","input":")" + code + R"("}})",
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"mcpToolCall","id":"m1","server":"s","tool":"t","arguments":{"k":1}}}})",
        R"({"type":"event_msg","payload":{"type":"patch_apply_end","call_id":"other","changes":{"a.txt":{"type":"update","unified_diff":"@@ -1 +1 @@\n-x\n+z\n"}}}})",
        R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"x1","output":"Patch FAILED"}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":"apply_patch","call_id":"p2","arguments":"*** Begin Patch"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p2","output":"verification failed: nope"}})",
    });
    ASSERT_EQ(c.messages.size(), 5u);
    const Block& patch = c.messages[0].blocks[0];
    EXPECT_EQ(patch.toolName, "apply_patch");
    EXPECT_EQ(patch.toolInput, "*** Begin Patch\n*** Update File: a.txt\n@@ -1 +1 @@\n-x\n+z\n*** End Patch");
    EXPECT_TRUE(patch.isError);  // the failed output names the exec patch call
    EXPECT_EQ(c.messages[1].blocks[0].toolName, "s.t");
    EXPECT_EQ(c.messages[1].blocks[0].codeModeParentId, "x1");
    EXPECT_EQ(c.messages[1].uuid, "m1");
    EXPECT_EQ(c.messages[1].turnId, "T");
    EXPECT_TRUE(c.messages[2].blocks[0].isError);
    EXPECT_TRUE(c.messages[3].blocks[0].isError);  // the apply_patch call is marked failed
    EXPECT_TRUE(c.messages[4].blocks[0].isError);
}

TEST(RolloutConvert, ToolInputsAreNotCutButItemInputsAre) {
    tmtest::TempDir dir;
    std::string big(20001, 'a');
    auto c = convert_lines(dir, {
        R"({"type":"response_item","payload":{"type":"function_call","name":"f","call_id":"c","arguments":")" + big + R"("}})",
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"mcpToolCall","id":"m","server":"s","tool":"t","arguments":")" + big + R"(","status":"inProgress"}}})",
    });
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0].blocks[0].toolInput->size(), 20001u);
    EXPECT_EQ(*c.messages[1].blocks[0].toolInput, std::string(20000, 'a') + "\n\n[truncated]");
}

TEST(RolloutConvert, CompressedFileGivesSameMessagesAndErrors) {
    tmtest::TempDir dir;
    std::vector<std::string> lines = {
        kMeta,
        R"({"type":"event_msg","payload":{"type":"user_message","message":"q"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"a"}})",
    };
    auto plain = convert_lines(dir, lines);
    auto zpath = dir.path() / "r2.jsonl.zst";
    codextest::write_bytes(zpath, codextest::zstd_compress(join_lines(lines)));
    auto z = convert_rollout(zpath.string());
    ASSERT_TRUE(z) << z.error();
    ASSERT_EQ(z->messages.size(), plain.messages.size());
    for (std::size_t i = 0; i < plain.messages.size(); ++i) {
        EXPECT_EQ(z->messages[i].blocks, plain.messages[i].blocks);
        EXPECT_TRUE(std::holds_alternative<ZstdJsonlLocator>(*z->messages[i].sourceLocator));
    }

    auto truncated = dir.path() / "t.jsonl.zst";
    std::string bytes = codextest::zstd_compress(join_lines(lines));
    codextest::write_bytes(truncated, bytes.substr(0, bytes.size() - 5));
    auto t = convert_rollout(truncated.string());
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("Failed to decode Codex session: ")) << t.error();

    // A line that is not UTF-8 (a lone byte, a cut sequence, an encoded
    // surrogate) is skipped like a line that is not JSON; the rest is kept.
    std::string damaged = join_lines({
        kMeta,
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xff\"}}",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"kept"}})",
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"a\xc3\"}}",
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"\xed\xa0\x80\"}}",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"also kept"}})",
    });
    auto bad = convert_rollout(dir.write("bad.jsonl", damaged).string());
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(describe_all(bad->messages), (V{"user@3: text(kept)", "assistant@6: text(also kept)"}));
    auto zbad = dir.path() / "bad.jsonl.zst";
    codextest::write_bytes(zbad, codextest::zstd_compress(damaged));
    auto zb = convert_rollout(zbad.string());
    ASSERT_TRUE(zb) << zb.error();
    EXPECT_EQ(describe_all(zb->messages), (V{"user@z3: text(kept)", "assistant@z6: text(also kept)"}));

    auto missing = convert_rollout((dir.path() / "none.jsonl").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open session: ")) << missing.error();
}

TEST(RolloutConvert, HelperTexts) {
    EXPECT_EQ(quoted_path_arg(R"({"path": "a\"b\nc"})"), "a\"b\nc");
    EXPECT_EQ(quoted_path_arg("path:  'x'"), "x");
    EXPECT_FALSE(quoted_path_arg("path: x"));
    EXPECT_FALSE(quoted_path_arg("path: ''"));
    EXPECT_FALSE(quoted_path_arg("no key"));
    for (const char* yes : {"Script Error in line", "x verification FAILED", "patch failed", "..PATCH Failed!"})
        EXPECT_TRUE(patch_output_failed(yes)) << yes;
    for (const char* no : {"ok", "scriptxerror", "patch  failed", "patch fail", " ", ""})
        EXPECT_FALSE(patch_output_failed(no)) << no;
    EXPECT_EQ(tool_input_text(std::nullopt), "");
}

// A search passes over the lines whose bytes show a kind that gives no user
// text; what it keeps gives every text the full conversion gives, and a
// conversion that passes over them gives the same texts.
TEST(RolloutConvert, LinesPassedOverBySearchGiveNoUserText) {
    constexpr auto kNone = UserTextPart::None, kContext = UserTextPart::Context, kText = UserTextPart::Text;
    struct LineCase {
        std::string line;
        UserTextPart part;
    };
    const std::vector<LineCase> cases = {
        {kMeta, kContext},
        {R"({"timestamp":"t","type":"turn_context","payload":{"turn_id":"T1","model":"m2"}})", kNone},
        {R"j({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"see [a](/w/needle.md)"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}})j",
         kContext},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"find the needle please","id":"u1"}})",
         kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"agent_message","message":"a needle answer"}})", kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"reasoning","id":"r1","summary":[{"type":"summary_text","text":"needle"}]}})",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":\"grep needle\"}"}})",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"needle found: error"}})",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c2","output":[{"type":"input_text","text":"needle"}]}})",
         kNone},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","id":"i1","content":[{"type":"text","text":"second needle prompt"}]}}})",
         kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"item_completed","item":{"type":"commandExecution","id":"c3","command":"ls","exitCode":1,"aggregatedOutput":"needle error","cwd":"/w"}}})",
         kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"needle hunt"}})", kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count","info":null}})", kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"web_search_call","action":{"query":"needle"}}})", kNone},
        {R"({"timestamp":"t","type":"compacted","payload":{"message":"needle summary"}})", kNone},
        {R"j({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"see [the needle](/w/a.md)"}]}})j",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"needle rules"}]}})",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"role":"user","type":"message","role":"assistant","content":[{"type":"input_text","text":"needle"}]}})",
         kNone},
        {R"({"timestamp":"t","type":"response_item","payload":{"role":"assistant","type":"message","role":"user","content":[{"type":"input_text","text":"last role needle"}]}})",
         kContext},
        // What the bytes cannot settle is kept.
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"user\u005fmessage","message":"escaped needle"}})", kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"\u0074ype":"user_message","message":"escaped key needle"}})",
         kText},
        {R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"us\u0065r","content":[{"type":"input_text","text":"escaped role needle"}]}})",
         kText},
        {R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"cut needle)", kText},
    };
    tmtest::TempDir dir;
    std::string all, kept;
    for (const LineCase& c : cases) {
        EXPECT_EQ(rollout_line_user_part(c.line), c.part) << c.line;
        all += c.line + "\n";
        if (c.part != kNone) kept += c.line + "\n";
    }
    const std::string path = dir.write("all.jsonl", all).string();
    const auto full = search_texts(path, false);
    ASSERT_EQ(full.size(), 5u);
    EXPECT_EQ(full.front(), "find the needle please");
    EXPECT_EQ(search_texts(dir.write("kept.jsonl", kept).string(), false), full);
    EXPECT_EQ(search_texts(path, true), full);
}
