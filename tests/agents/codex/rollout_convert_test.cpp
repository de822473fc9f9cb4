/*
 * Turns short rollouts, written line by line into a temporary directory, into messages and
 * compares them with compact one-line descriptions. The first tests fix what single kinds of lines
 * give, how lines about the same prompt or call are joined, and which errors a bad file gives. The
 * later ones take a conversion that parses every line as the reference, and require the quicker
 * ways of reading (passing over lines by their bytes, feeding a stream, reading blocks) to match
 * it. Line numbers are part of the expected texts, so an input line added, removed or moved shifts
 * every number after it. In the tables of cases the lines are judged one at a time and then joined
 * into one file, where they share turns, models and call ids.
 */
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

// Gives the conversion of the lines as one file. A function that returns a value cannot use the
// ASSERT macros, so a failed conversion is recorded with EXPECT and an empty conversion is
// returned; a test that indexes into the messages should check their number first. The error text
// is read only when the check fails, because the macro evaluates what is streamed into it only
// then.
RolloutConversion convert_lines(const tmtest::TempDir& dir, const std::vector<std::string>& lines,
                                const std::string& name = "r.jsonl") {
    auto path = dir.write(name, join_lines(lines));
    auto conv = convert_rollout(path.string());
    EXPECT_TRUE(conv.has_value()) << conv.error();
    return conv ? std::move(*conv) : RolloutConversion{};
}

// A line of a table of cases and what it is expected to give.
template <class Expected>
struct LineCase {
    // Held without its line feed, so that a test can add one, or leave it off to make a last line
    // that is still open.
    std::string line;
    Expected expected;
};

// Sets the thread id and the model that messages carry until a turn_context names another. Its
// start time, midnight UTC on 1 January 2025, is 1735689600000 in milliseconds since the epoch,
// the value checked for session_start_ms.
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
    // The model comes from the session_meta line and is put on the assistant's message, not on the
    // user's. The phase "final_answer" is shortened to "final", and the title is taken from the
    // first prompt's event text, not from the response item's "hi".
    EXPECT_EQ(c.messages[1].model, "m1");
    EXPECT_EQ(c.messages[1].phase, "final");
    EXPECT_EQ(c.messages[1].timestamp, "t");
    EXPECT_FALSE(c.messages[0].model);
    EXPECT_EQ(c.thread_id, "th1");
    EXPECT_EQ(c.session_start_ms, 1735689600000);
    EXPECT_EQ(c.prompt_title, "hello there");
}

// Images in user response items wait for the next user_message event. Two items in a row are
// merged: r1 and r2 give one message with both images in order, under the id and line of r1. The
// turn is the one the event names, T9. After task_complete the next message has no turn, but the
// model m2 stays in force.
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
    // No user_message follows r3, so it is not among the messages but stays in the conversion as
    // pending, with its single image block. Whoever goes on reading the same rollout can then
    // still join it to a prompt that comes later.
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
    // An array of output parts gives one block per part, each with the call's id, as for c2. An
    // output whose call was never seen, zz, is still kept, and its object is written as JSON with
    // sorted keys, so b and a change places. An output of spaces only, c9, gives no message. A web
    // search without an action keeps its call, with an empty input.
    EXPECT_EQ(describe_all(c.messages), (V{
        "assistant@1: tool_use(exec_command|{\n  \"command\": \"ls\",\n  \"cwd\": \"/w\"\n}|#c1)",
        "assistant[c1]@2: tool_result(out#c1)",
        "assistant@4: tool_use(srv.do|raw text|#c2)",
        "user@5: tool_result(r#c2) image(img=data:x#c2)",
        "assistant@6: tool_use(web_search|q|)",
        "assistant@7: tool_use(web_search||)",
        "user@8: tool_result({\"a\":2,\"b\":1}#zz)",
    }));
    // The name mcp__srv__do is split into service and tool, shown as "srv.do", while the service
    // stays readable by itself. The exit code is on the result block, message 1, and not on the
    // call; a code of 0 must be told apart from having none.
    EXPECT_EQ(c.messages[2].blocks[0].mcpService(), "srv");
    EXPECT_EQ(c.messages[1].blocks[0].exitCode(), 0);
}

// Covers a patch sent as script text through an exec call, and one sent directly through
// apply_patch. In both cases a failing output marks two blocks: the output itself and the earlier
// call that it answers, so a message already built is changed by a later line.
TEST(RolloutConvert, PatchesAndCodeMode) {
    tmtest::TempDir dir;
    // The backslashes pass through two readers. The raw literal keeps them as written; JSON
    // parsing turns \" into a quote and \\n into a backslash and an n, which the script's own
    // string literal then means as a line break. The single \n after the semicolon is already a
    // line break once the JSON is parsed. Dropping one level would break the JSON line or the
    // patch text.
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
    // The seven lines give five messages: task_started only sets the turn, and patch_apply_end
    // only changes the patch call. The size is asserted because the indexes below would otherwise
    // read past the end.
    ASSERT_EQ(c.messages.size(), 5u);
    const Block& patch = c.messages[0].blocks[0];
    EXPECT_EQ(patch.toolName, "apply_patch");
    // The bare "@@" hunk from the script is replaced by the diff that patch_apply_end reports,
    // with its line positions and +z in place of +y. This happens although that event carries the
    // call id "other" and not x1; the file it names, a.txt, is the one in the patch.
    EXPECT_EQ(patch.toolInput, "*** Begin Patch\n*** Update File: a.txt\n@@ -1 +1 @@\n-x\n+z\n*** End Patch");
    EXPECT_TRUE(patch.isError);  // the failed output names the exec patch call
    EXPECT_EQ(c.messages[1].blocks[0].toolName, "s.t");
    // The tool call m1 is reported between the exec call x1 and its output, so it is recorded as
    // made from within x1. Its own item id becomes the message's uuid, and its turn is T from the
    // task_started line.
    EXPECT_EQ(c.messages[1].blocks[0].codeModeParentId(), "x1");
    EXPECT_EQ(c.messages[1].uuid, "m1");
    EXPECT_EQ(c.messages[1].turnId, "T");
    EXPECT_TRUE(c.messages[2].blocks[0].isError);
    EXPECT_TRUE(c.messages[3].blocks[0].isError);  // the apply_patch call is marked failed
    EXPECT_TRUE(c.messages[4].blocks[0].isError);
}

// One character over the limit is enough to show the cut. The function call keeps all 20001
// characters, while the input from the completed item keeps the first 20000 and then gets the
// truncation mark, so its final length is greater than 20000. The arguments are not JSON, so both
// are taken as plain text.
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

// Reading through zstd must not alter the content of the messages, only the kind of locator, which
// has to say that the line lies in a compressed file.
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
    // Asserted before the value is used, and the sizes are asserted equal next, because the loop
    // indexes both lists by the same counter.
    ASSERT_TRUE(z) << z.error();
    ASSERT_EQ(z->messages.size(), plain.messages.size());
    for (std::size_t i = 0; i < plain.messages.size(); ++i) {
        EXPECT_EQ(z->messages[i].blocks, plain.messages[i].blocks);
        EXPECT_TRUE(std::holds_alternative<ZstdJsonlLocator>(*z->messages[i].sourceLocator));
    }

    // Taking off the last five bytes leaves a zstd frame without its end. The whole conversion
    // then fails with a decoding error, and does not return the lines that could still be
    // unpacked. This differs from a damaged line inside an intact file, which costs only that
    // line.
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

    // A file that cannot be opened has its own error prefix, apart from the one for a file that
    // opens but cannot be decoded.
    auto missing = convert_rollout((dir.path() / "none.jsonl").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to open session: ")) << missing.error();
}

// The path has to be quoted, with single or double quotes; a bare word, an empty quoted value and
// a missing key all give nothing. JSON escapes are undone, so the first result holds a plain quote
// and a real line break.
TEST(RolloutConvert, HelperTexts) {
    EXPECT_EQ(quoted_path_arg(R"({"path": "a\"b\nc"})"), "a\"b\nc");
    EXPECT_EQ(quoted_path_arg("path:  'x'"), "x");
    EXPECT_FALSE(quoted_path_arg("path: x"));
    EXPECT_FALSE(quoted_path_arg("path: ''"));
    EXPECT_FALSE(quoted_path_arg("no key"));
    // Letter case and surrounding text do not matter, but the words and the single space between
    // them do: "..PATCH Failed!" counts, while "patch" and "failed" with two spaces between them,
    // or "patch fail", do not.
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
    // kText marks a line that may give user text, not one that surely does. Both kText and
    // kContext lines are kept by a search; only kNone lines are passed over, so a wrong kNone
    // would lose a match, while a wrong kText costs only parsing.
    constexpr auto kNone = UserTextPart::None, kContext = UserTextPart::Context, kText = UserTextPart::Text;
    using Case = LineCase<UserTextPart>;
    // Some literals use the delimiter j because their text has a parenthesis followed by a quote,
    // which would end a plain raw string too early. Where a key is repeated, the last one counts:
    // the line whose role is first "user" and then "assistant" is kNone, and the opposite order is
    // kContext.
    const std::vector<Case> cases = {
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
    for (const Case& c : cases) {
        EXPECT_EQ(rollout_line_user_part(c.line), c.expected) << c.line;
        all += c.line + "\n";
        if (c.expected != kNone) kept += c.line + "\n";
    }
    const std::string path = dir.write("all.jsonl", all).string();
    const auto full = search_texts(path, false);
    // Eight lines are marked kText, but only five texts come out; the cut last line, for one, is
    // not valid JSON and gives none. The fixed number also keeps the two comparisons below from
    // passing on empty lists.
    ASSERT_EQ(full.size(), 5u);
    EXPECT_EQ(full.front(), "find the needle please");
    // Leaving lines out moves the line numbers, so only the texts are compared here. The second
    // comparison reads the complete file and lets the conversion itself pass over lines.
    EXPECT_EQ(search_texts(dir.write("kept.jsonl", kept).string(), false), full);
    EXPECT_EQ(search_texts(path, true), full);
}

// A full conversion passes over the lines whose bytes show a kind it does
// nothing with; it gives what a conversion that parses every line gives, with
// the same line numbers, turns and models.
TEST(RolloutConvert, LinesThatChangeNothingArePassedOver) {
    const std::vector<LineCase<bool>> cases = {
        {kMeta, false},
        {R"({"timestamp":"t1","type":"event_msg","payload":{"type":"task_started","turn_id":"T1"}})", false},
        {R"({"timestamp":"t1","type":"turn_context","payload":{"turn_id":"T1","model":"m2"}})", false},
        {R"({"timestamp":"t1","type":"event_msg","payload":{"type":"token_count","info":{"total":1}}})", true},
        {R"j({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}})j",
         false},
        {R"({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]}})",
         true},
        {R"({"timestamp":"t2","type":"event_msg","payload":{"type":"user_message","message":"look at this","id":"u1"}})",
         false},
        {R"({"timestamp":"t3","type":"event_msg","payload":{"type":"agent_reasoning","text":"hmm"}})", true},
        {R"({"timestamp":"t3","type":"response_item","payload":{"type":"reasoning","id":"r1","summary":[{"type":"summary_text","text":"think"}]}})",
         false},
        {R"({"timestamp":"t3","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":\"ls\"}"}})",
         false},
        {R"({"timestamp":"t3","type":"event_msg","payload":{"type":"exec_command_end","call_id":"c1","stdout":"x"}})", true},
        {R"({"timestamp":"t4","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"done"}})",
         false},
        {R"({"timestamp":"t4","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})",
         true},
        {R"({"timestamp":"t4","type":"event_msg","payload":{"type":"agent_message","message":"ok"}})", false},
        {R"({"timestamp":"t4","type":"response_item","payload":{"type":"web_search_call","action":{"query":"q"}}})", false},
        {R"({"timestamp":"t4","type":"response_item","payload":{"type":"agent_message","id":"a1","author":"x"}})", false},
        {R"({"timestamp":"t4","type":"compacted","payload":{"message":"summary"}})", true},
        {R"({"timestamp":"t4","type":"event_msg","payload":{"type":"patch_apply_end","call_id":"c1"}})", false},
        {R"({"timestamp":"t4","type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"named"}})", false},
        {R"({"timestamp":"t4","type":"event_msg","payload":{"type":"item_completed","item":{"type":"Plan","text":"plan it"}}})",
         false},
        {R"({"timestamp":"t5","type":"event_msg","payload":{"type":"task_complete","turn_id":"T1"}})", false},
        {R"({"timestamp":"t5","type":"event_msg","payload":{"type":"turn_started"}})", false},
        {R"({"timestamp":"t5","type":"event_msg","payload":{"type":"turn_aborted"}})", false},
        {R"({"timestamp":"t5","type":"event_msg"})", true},
        {R"({"timestamp":"t5","type":"event_msg","payload":"text"})", true},
        // The last of a repeated key counts, as the conversion reads it.
        {R"({"timestamp":"t5","type":"event_msg","payload":{"type":"token_count","type":"agent_message","message":"twice"}})",
         false},
        {R"({"timestamp":"t5","type":"compacted","payload":{"type":"agent_message"},"type":"event_msg"})", false},
        // Kinds that the conversion takes end the look at the line: later
        // repeats that make it one that changes nothing are read by the
        // conversion, which passes it there.
        {R"({"timestamp":"t5","type":"response_item","payload":{"role":"user","type":"message","role":"assistant","content":[{"type":"input_text","text":"x"}]}})",
         false},
        {R"({"type":"response_item","timestamp":"t6","payload":{"type":"function_call","name":"shell","call_id":"c2","arguments":"{}"},"type":"event_msg"})",
         false},
        {R"({"timestamp":"t6","type":"turn_context","payload":{"model":"m"},"type":"event_msg"})", false},
        // What the bytes cannot settle is parsed.
        {R"({"timestamp":"t6","type":"event_msg","payload":{"type":"agent\u005fmessage","message":"escaped"}})", false},
        {R"({"timestamp":"t6","type":"event_msg","payload":{"\u0074ype":"token_count"}})", false},
        {R"([1,2])", false},
        {"", false},
        {R"({"timestamp":"t6","type":"event_msg","payload":{"type":"token_count","info":)", false},
        {R"({"timestamp":"t6","type":"event_msg","payload":{"type":"agent_message","message":"cut)", false},
        {R"({"timestamp":"t7","type":"event_msg","payload":{"type":"agent_message","message":"last, without a line feed"}})",
         false},
    };
    std::string all;
    for (const auto& c : cases) {
        // The function is given the line with its line feed, as it stands in a file. The joined
        // file leaves the line feed off the last case, so that it ends in an open line.
        EXPECT_EQ(rollout_line_changes_nothing(c.line + "\n"), c.expected) << c.line;
        if (&c != &cases.back()) all += c.line + "\n";
        else all += c.line;
    }
    tmtest::TempDir dir;
    const std::string path = dir.write("all.jsonl", all).string();
    const RolloutConversion every = codextest::convert_every_line(path);
    // The reference is checked against written-out texts first; otherwise a mistake shared by all
    // ways of reading would pass the comparisons below. The gaps in the numbers, such as from 5 to
    // 9, are lines that gave no message of their own but were counted.
    EXPECT_EQ(describe_all(every.messages), (V{
        "user{T1}@5: image(img=data:image/png;base64,AAAA) text(look at this)",
        "assistant[r1]{T1}@9: thinking(think)",
        "assistant{T1}@10: tool_use(shell|{\n  \"cmd\": \"ls\"\n}|#c1)",
        "user{T1}@12: tool_result(done#c1)",
        "assistant{T1}@14: text(ok)",
        "assistant{T1}@15: tool_use(web_search|q|)",
        "assistant[a1]{T1}@16: agent_event()",
        "user{T1}@19: text(<system-reminder>\nThe user named this session \"named\". This may indicate the session's focus or intent.\n</system-reminder>)",
        "assistant{T1}@20: text(plan it)",
        "assistant@26: text(twice)",
        "assistant@31: text(escaped)",
        "assistant@37: text(last, without a line feed)",
    }));
    EXPECT_EQ(every.messages[1].model, "m2");
    auto passed = convert_rollout(path);
    ASSERT_TRUE(passed) << passed.error();
    codextest::expect_same_conversion(*passed, every, "convert_rollout");
    RolloutStream stream(path);
    uint64_t read = 0;
    bool open_tail = false;
    auto followed = convert_rollout_into(path, stream, read, open_tail);
    ASSERT_TRUE(followed) << followed.error();
    codextest::expect_same_conversion(*followed, every, "convert_rollout_into");
    // Only bytes up to the last line feed are counted as read. The open last line is nevertheless
    // converted, since the messages equal the reference with "last, without a line feed" included,
    // and open_tail reports that such a line was there.
    EXPECT_EQ(read, all.size() - cases.back().line.size());
    EXPECT_TRUE(open_tail);
    // The stream goes on numbering after the lines it passed over.
    std::string next = R"({"timestamp":"t8","type":"event_msg","payload":{"type":"agent_message","message":"more"}})"
                       "\n";
    EXPECT_TRUE(stream.take_line(next));
    auto more = stream.take_messages();
    ASSERT_EQ(more.size(), 1u);
    ASSERT_TRUE(more[0].sourceLocator);
    // The table has 37 lines, so the next one must be number 38. The open last line takes its
    // number although its bytes are not in the count of bytes read.
    EXPECT_EQ(std::get<JsonlLocator>(*more[0].sourceLocator).line, cases.size() + 1);

    // A file of several MiB is read ahead of its conversion, on another
    // thread, in batches of lines: the same conversion, numbering and bytes.
    const std::string body = all.substr(0, all.size() - cases.back().line.size());
    std::string large;
    while (large.size() < (size_t{5} << 20)) large += body;
    large += cases.back().line;
    const std::string large_path = dir.write("large.jsonl", large).string();
    const RolloutConversion large_every = codextest::convert_every_line(large_path);
    auto large_passed = convert_rollout(large_path);
    ASSERT_TRUE(large_passed) << large_passed.error();
    codextest::expect_same_conversion(*large_passed, large_every, "convert_rollout, large");
    RolloutStream large_stream(large_path);
    auto large_followed = convert_rollout_into(large_path, large_stream, read, open_tail);
    ASSERT_TRUE(large_followed) << large_followed.error();
    codextest::expect_same_conversion(*large_followed, large_every, "convert_rollout_into, large");
    // The expected count is taken from the large file, so a value left from the smaller one, held
    // in the same variable, would not match.
    EXPECT_EQ(read, large.size() - cases.back().line.size());
    EXPECT_TRUE(open_tail);
}

// A rollout read in blocks of whole lines, its records parsed on the pool's
// threads, converts as one read line by line on one thread, at any block size:
// what ties a record to the ones before it (turns and models, a call and its
// output, a patch and its result, an image joining its path, a user message
// waiting for its prompt, repeated call ids) crosses the blocks' edges; line
// numbers count blank, damaged and non-UTF-8 lines; a follower's start learns
// the same bytes, the same open last line and the same numbering after.
TEST(RolloutConvert, BlocksOfLinesGiveTheOneThreadConversion) {
    const std::string code = R"(const patch = \"*** Begin Patch\\n*** Update File: a.txt\\n@@\\n-x\\n+y\\n*** End Patch\";\ntext(await tools.apply_patch(patch))\n)";
    // The completed item for c2 comes before its call here, the reverse of the usual order, and c3
    // is called after the turn has ended and is never answered. With the lines repeated, the same
    // ids come back while earlier calls are already settled or still open.
    const std::vector<std::string> turn = {
        R"({"timestamp":"t1","type":"event_msg","payload":{"type":"task_started","turn_id":"T1"}})",
        R"({"timestamp":"t1","type":"turn_context","payload":{"turn_id":"T1","model":"m2"}})",
        R"({"timestamp":"t1","type":"event_msg","payload":{"type":"token_count","info":{"total":1}}})",
        R"j({"timestamp":"t2","type":"response_item","payload":{"type":"message","role":"user","id":"u0","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}})j",
        "",
        R"({"timestamp":"t2","type":"event_msg","payload":{"type":"user_message","message":"look at this","id":"u1"}})",
        R"({"timestamp":"t3","type":"response_item","payload":{"type":"reasoning","id":"r1","summary":[{"type":"summary_text","text":"think"}]}})",
        R"({"timestamp":"t3","type":"response_item","payload":{"type":"function_call","name":"view_image","call_id":"c1","arguments":"{\"path\":\"/w/shot.png\"}"}})",
        "not json",
        R"({"timestamp":"t4","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"seen"},{"type":"input_image","image_url":"data:image/png;base64,BBBB"}]}})",
        R"({"timestamp":"t4","type":"event_msg","payload":{"type":"item_completed","item":{"type":"commandExecution","id":"c2","command":"ls","exitCode":1,"aggregatedOutput":"out","cwd":"/w"}}})",
        R"({"timestamp":"t4","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c2","arguments":"{\"cmd\":\"ls\"}"}})",
        "{\"timestamp\":\"t4\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"\xff\"}}",
        R"({"timestamp":"t4","type":"response_item","payload":{"type":"function_call_output","call_id":"c2","output":"again"}})",
        R"({"timestamp":"t5","type":"response_item","payload":{"type":"custom_tool_call","name":"exec","call_id":"x1","input":")" + code + R"("}})",
        R"({"timestamp":"t5","type":"event_msg","payload":{"type":"patch_apply_end","call_id":"other","changes":{"a.txt":{"type":"update","unified_diff":"@@ -1 +1 @@\n-x\n+z\n"}}}})",
        R"({"timestamp":"t5","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"x1","output":"Patch FAILED"}})",
        R"({"timestamp":"t5","type":"response_item","payload":{"type":"web_search_call","action":{"query":"q"}}})",
        R"({"timestamp":"t5","type":"response_item","payload":{"type":"agent_message","id":"a1","author":"x"}})",
        R"({"timestamp":"t6","type":"event_msg","payload":{"type":"agent_message","message":"done","phase":"final_answer"}})",
        R"({"timestamp":"t6","type":"event_msg","payload":{"type":"task_complete","turn_id":"T1"}})",
        R"({"timestamp":"t6","type":"turn_context","payload":{"model":"m3"}})",
        R"({"timestamp":"t6","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c3","arguments":"{}"}})",
    };
    std::string body = kMeta + "\n";
    // Three rounds of 23 lines after the meta line make 70 lines. Those at positions 1, 5, 9 and
    // so on in each round end in a carriage return and a line feed, so both endings occur within
    // one file and must give the same records.
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < turn.size(); ++i) body += turn[i] + (i % 4 == 1 ? "\r\n" : "\n");
    const std::string last = R"({"timestamp":"t7","type":"event_msg","payload":{"type":"agent_message","message":"open"}})";
    tmtest::TempDir dir;
    // The three endings are a file closed by a line feed, one with a complete record still lacking
    // its line feed, and one with only spaces after the last line feed. The stream is made anew
    // for each, since it carries its numbering and state along.
    for (const std::string& tail : {std::string(), last, std::string("  ")}) {
        SCOPED_TRACE("last line: " + tail);
        const std::string path = dir.write("blocks.jsonl", body + tail).string();
        // Makes sure that the reference holds enough messages for the comparisons to mean
        // something; two empty conversions would also be alike.
        ASSERT_GT(codextest::convert_every_line(path).messages.size(), 30u);
        RolloutStream stream(path);
        uint64_t read = 0;
        bool open = false;
        ASSERT_TRUE(convert_rollout_into(path, stream, read, open));
        // The tail is left out of the count in all three cases, so the number is the same. Only
        // the real record counts as an open line; two trailing spaces do not.
        EXPECT_EQ(read, body.size());
        EXPECT_EQ(open, tail == last);
        // Blocks of 1 and 7 bytes are shorter than any record, so they force the edges between
        // lines as close together as they can be; 300 and 2000 put a few lines into a block, and 1
        // MiB holds the whole file at once.
        codextest::expect_blocks_convert_alike(path, {1, 7, 300, 2000, std::size_t{1} << 20});
    }
}
