/*
 * Checks how Codex thread items, given as JSON, turn into messages made of blocks, along with the
 * helpers for file changes, patch text, tool names and agent events. A tool item gives a call
 * block and, when there is a result to show, a result block after it. Input that does not fit
 * mostly gives an empty optional instead of an error. The JSON is parsed into a `Doc` whose `root`
 * is handed to the function under test, so the `Doc` has to live through that call.
 */
#include <gtest/gtest.h>

#include "agents/codex/items/agent_blocks.hpp"
#include "agents/codex/items/file_changes.hpp"
#include "agents/codex/items/thread_items.hpp"
#include "util/regex.hpp"
#include "json_fixture.hpp"

using namespace tallow;
using codextest::Doc;

namespace {
// The `Doc` ends with this call while the tests go on reading the message, so the result must not
// point back into the parsed JSON.
std::optional<Msg> item(const std::string& json) {
    Doc d(json);
    return thread_item_blocks(d.root);
}
}  // namespace

TEST(ThreadItems, TextCommandAndGeneric) {
    EXPECT_FALSE(item(R"({"text":"x"})"));
    EXPECT_FALSE(item(R"({"type":""})"));
    EXPECT_FALSE(item(R"({"type":"Reasoning"})"));
    // Text is tested for blankness but not trimmed: three spaces give nothing, while `p` keeps the
    // spaces around it.
    EXPECT_FALSE(item(R"({"type":"plan","text":"   "})"));
    EXPECT_EQ(item(R"({"type":"plan","text":" p "})")->blocks.at(0).text, " p ");

    // Blank output of a completed command adds no result block. The same output of a declined one
    // is kept, in a block that carries the error.
    auto ws = item(R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"  ","status":"completed"})");
    ASSERT_EQ(ws->blocks.size(), 1u);
    EXPECT_EQ(ws->blocks[0].toolName, "shell");
    auto declined = item(R"({"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"  ","status":"declined"})");
    ASSERT_EQ(declined->blocks.size(), 2u);
    EXPECT_EQ(declined->blocks[1].text, "  ");
    EXPECT_TRUE(declined->blocks[1].isError);
    // A nonzero exit code makes an error result even with no output and no status, though the
    // block itself reports no exit code. 1.5 is not an integer and makes no result.
    auto exit2 = item(R"({"type":"commandExecution","command":"x","exitCode":2})");
    EXPECT_TRUE(exit2->blocks.at(1).isError);
    EXPECT_FALSE(exit2->blocks[1].exitCode());
    EXPECT_EQ(item(R"({"type":"commandExecution","command":"x","exitCode":1.5})")->blocks.size(), 1u);

    std::string long_value(1500, 'v');
    // This type passes its fields on as compact JSON, with `a` before `b` whatever their order in
    // the input, cut at 1200 characters.
    auto generic = item(R"({"type":"webSearch","b":1,"a":")" + long_value + "\"}");
    EXPECT_EQ(generic->blocks.at(0).toolName, "webSearch");
    EXPECT_EQ(generic->blocks[0].toolInput->size(), 1200u);
    EXPECT_TRUE(generic->blocks[0].toolInput->starts_with(R"({"a":"vvv)"));
}

TEST(ThreadItems, ToolCalls) {
    // 20001 characters (one outside the BMP) are cut to 20000 plus the marker.
    std::string input = "😀" + std::string(20000, 'a');
    auto cut = item(R"({"type":"mcpToolCall","id":"t","tool":"x","arguments":")" + input + "\",\"status\":\"inProgress\"}");
    ASSERT_EQ(cut->blocks.size(), 1u);
    // The emoji takes four bytes but counts as one character, so 19999 letters follow it. An input
    // of exactly 20000 is left alone and gets no marker.
    EXPECT_EQ(*cut->blocks[0].toolInput, "😀" + std::string(19999, 'a') + "\n\n[truncated]");
    auto exact = item(R"({"type":"dynamicToolCall","arguments":")" + std::string(20000, 'b') + "\"}");
    EXPECT_EQ(exact->blocks[0].toolInput->size(), 20000u);

    // A null `error` is no failure. The blank text is dropped, the entry without text is printed
    // as indented JSON, and an empty line joins the two. With neither `tool` nor `name` given, the
    // tool is called `tool`.
    auto ok = item(R"({"type":"mcpToolCall","error":null,"result":{"isError":false,"content":[{"text":"one"},{"text":"  "},{"k":2}]},"status":"completed"})");
    ASSERT_EQ(ok->blocks.size(), 2u);
    EXPECT_FALSE(ok->blocks[0].isError);
    EXPECT_EQ(ok->blocks[0].toolName, "tool");
    EXPECT_EQ(ok->blocks[1].text, "one\n\n{\n  \"k\": 2\n}");
    // An `error` object marks the call as failed without any status, and becomes the result text.
    auto err = item(R"({"type":"mcpToolCall","name":"n","error":{"message":"bad"}})");
    EXPECT_TRUE(err->blocks[0].isError);
    EXPECT_EQ(err->blocks[1].text, "{\n  \"message\": \"bad\"\n}");
    // Text that starts with this heading is replaced whole by a fixed sentence, so `lots` is gone.
    auto browser = item(R"({"type":"mcpToolCall","result":{"content":[{"text":"# Selected Browser\nlots"}]}})");
    EXPECT_EQ(browser->blocks[1].text, "Chrome connected.");
    auto interrupted = item(R"({"type":"mcpToolCall","status":"interrupted"})");
    EXPECT_TRUE(interrupted->blocks[0].isError);
}

TEST(ThreadItems, FileChanges) {
    // Changes from the item and from its `result` are numbered in one run, `fc:1` to `fc:3`, each
    // giving a call and a result block: 3 x 2 = 6. The third has nothing but a path, hence the
    // fallback text.
    auto three = item(R"({"type":"fileChange","id":"fc","status":"completed",
        "changes":[{"path":"a","kind":"add","content":"x"},{"path":"b","diff":"@@ -1 +1 @@\n-a\n+b"}],
        "result":{"changes":[{"path":"c"}]}})");
    ASSERT_EQ(three->blocks.size(), 6u);
    EXPECT_EQ(three->blocks[0].toolId, "fc:1");
    EXPECT_EQ(three->blocks[0].toolInput, "{\n  \"filePath\": \"a\",\n  \"status\": \"completed\"\n}");
    EXPECT_EQ(three->blocks[1].fileChangeType(), "add");
    EXPECT_EQ(three->blocks[1].toolName, "fileChange");
    EXPECT_EQ(three->blocks[5].toolId, "fc:3");
    EXPECT_EQ(three->blocks[5].text, "File changed.");
    // While in progress there are calls but no results, so two changes give two blocks.
    auto progress = item(R"({"type":"fileChange","status":"inProgress","changes":[{"path":"a"},{"path":"b"}]})");
    EXPECT_EQ(progress->blocks.size(), 2u);
    // Changes may also be keyed by path, and then even a value that is no object, such as `[1]`,
    // still names its file. The numeric id is not used; a fixed `fileChange` takes its place.
    auto keyed = item(R"({"type":"file_change","id":7,"status":"interrupted","changes":{"/f.txt":{"type":"update"},"/g":[1]}})");
    ASSERT_EQ(keyed->blocks.size(), 4u);
    EXPECT_EQ(keyed->blocks[0].toolId, "fileChange:1");
    EXPECT_EQ(keyed->blocks[1].filePath(), "/f.txt");
    EXPECT_EQ(keyed->blocks[1].fileChangeType(), "update");
    EXPECT_FALSE(keyed->blocks[1].isError);
    EXPECT_EQ(keyed->blocks[3].filePath(), "/g");
    EXPECT_FALSE(keyed->blocks[3].fileChangeType());
    // With no changes at all, the single block has the bare call id, without a number.
    auto none = item(R"({"type":"patchApplyEnd","callId":"k"})");
    ASSERT_EQ(none->blocks.size(), 1u);
    EXPECT_EQ(none->blocks[0].toolInput, "{}");
    EXPECT_EQ(none->blocks[0].toolId, "k");
}

TEST(ThreadItems, ExecutedTools) {
    // A null command means that the item is not accepted. A shell called with `-lc` is reduced to
    // its script, here `echo hi`, while `bash -x y` is joined with spaces. A blank script, an
    // argument that is no string, a space in the type or a blank id rejects the item.
    struct Case { const char* json; std::optional<std::string> command; } cases[] = {
        {R"({"id":"1","type":"commandExecution","command":["/bin/zsh","-lc","echo hi"]})", "echo hi"},
        {R"({"id":"1","type":"commandExecution","command":["bash","-x","y"]})", "bash -x y"},
        {R"({"id":"1","type":"commandExecution","command":["sh","-c","  "]})", std::nullopt},
        {R"({"id":"1","type":"commandExecution","command":["ls",1]})", std::nullopt},
        {R"({"id":"1","type":" commandExecution","command":"ls"})", std::nullopt},
        {R"({"id":" ","type":"commandExecution","command":"ls"})", std::nullopt},
    };
    for (auto& c : cases) {
        Doc d(c.json);
        auto t = command_execution_item(d.root);
        EXPECT_EQ(t ? std::optional<std::string>(t->command) : std::nullopt, c.command) << c.json;
    }
    // An exit code of 0 without output gives no result block, and the null `exit_code` beside it
    // does no harm. The third argument ends up as the parent id.
    Doc cmd(R"({"id":"1","type":"commandExecution","command":"ls","exit_code":null,"exitCode":0,"cwd":"/w"})");
    auto msg = tool_result_fields(*command_execution_item(cmd.root), cmd.root, std::string("exec1"));
    ASSERT_EQ(msg->blocks.size(), 1u);
    EXPECT_EQ(msg->blocks[0].toolName, "exec_command");
    EXPECT_EQ(msg->blocks[0].toolInput, "{\n  \"command\": \"ls\",\n  \"cwd\": \"/w\"\n}");
    EXPECT_EQ(msg->blocks[0].codeModeParentId(), "exec1");
    Doc mcp(R"({"id":"m","type":"McpToolCall","server":"srv","tool":"do","appName":"App","result":{"content":[{"text":"r"}]}})");
    auto mm = tool_result_fields(*command_execution_item(mcp.root), mcp.root, std::nullopt);
    EXPECT_EQ(mm->blocks[0].toolName, "srv.do");
    EXPECT_EQ(mm->blocks[0].mcpService(), "srv");
    EXPECT_EQ(mm->blocks[0].mcpApp(), "App");
    EXPECT_EQ(mm->blocks.at(1).text, "r");

    Doc ns(R"({"namespace":"mcp__space"})");
    // The split is at the first `__` after the server, so the tool keeps the rest, `t__u`. When
    // nothing is left for the tool, the server comes from the namespace and the whole name is kept
    // as the tool.
    EXPECT_EQ(split_mcp_tool_name("mcp__s__t__u", ns.root), (std::pair<std::string, std::string>{"s", "t__u"}));
    EXPECT_EQ(split_mcp_tool_name("mcp__s__", ns.root), (std::pair<std::string, std::string>{"space", "mcp__s__"}));
    EXPECT_FALSE(split_mcp_tool_name("plain", Doc(R"({})").root));
    // A name that already has a dot does not get the server put in front.
    EXPECT_EQ(qualified_tool_name("s", "a.b"), "a.b");
    EXPECT_EQ(qualified_tool_name("s", "t"), "s.t");
}

TEST(FileChanges, ChangeObjects) {
    auto fc = [](const char* json, std::optional<std::string_view> hint = std::nullopt) {
        Doc d(json);
        return file_change_blocks(hint, d.root);
    };
    // `Created` counts as `add`. The content becomes one hunk of two lines, as the final line feed
    // starts no third, and the old side starts at 0 because it has no lines. The deletion below
    // has its lines on the old side, which starts at 1.
    auto added = fc(R"({"path":"p","type":"Created","content":"a\nb\n"})");
    EXPECT_EQ(added->kind, "add");
    ASSERT_TRUE(added->diff);
    EXPECT_EQ(added->diff->at(0).oldStart, 0u);
    EXPECT_EQ(added->diff->at(0).newStart, 1u);
    ASSERT_EQ(added->diff->at(0).lines.size(), 2u);
    EXPECT_EQ(added->diff->at(0).lines[1].newNo, 2u);
    EXPECT_FALSE(added->text);
    auto deleted = fc(R"({"path":"p","type":"delete","content":"a\nb\n"})");
    EXPECT_EQ(deleted->diff->at(0).lines[1].kind, "del");
    EXPECT_EQ(deleted->diff->at(0).oldStart, 1u);
    // The type is not trimmed, so the leading space leaves the kind unknown and the content is not
    // turned into a diff.
    auto spaced = fc(R"({"path":"p","type":" add","content":"a"})");
    EXPECT_FALSE(spaced->kind);
    EXPECT_EQ(spaced->text, "File changed.");
    EXPECT_EQ(fc(R"({"path":"p","kind":"modified","content":"x","summary":"s"})")->text, "s");
    // A key that is present but blank still wins: the blank `unified_diff` hides the usable
    // `diff`, and the empty `filePath` below hides `path`.
    auto blank_diff = fc(R"({"path":"p","unified_diff":" ","diff":"@@ -1 +1 @@\n-a\n+b"})");
    EXPECT_FALSE(blank_diff->diff);
    EXPECT_FALSE(fc(R"({"filePath":"","path":"p"})"));
    // Adding an empty file still gives a hunk, one without lines, so callers must not expect a
    // first line.
    auto empty_add = fc(R"({"path":"p","type":"add","content":""})");
    ASSERT_TRUE(empty_add->diff);
    EXPECT_TRUE(empty_add->diff->at(0).lines.empty());
    // A change that is no object still gives a result, since the path comes from the hint.
    auto arr = fc("[1]", "hint");
    EXPECT_EQ(arr->path, "hint");
    EXPECT_EQ(arr->text, "File changed.");
}

TEST(FileChanges, ApplyPatchTexts) {
    // The patch may be passed directly or through a variable, and its escapes are decoded. The
    // variable's name must match whole, so `pp` does not stand for `p`.
    EXPECT_EQ(apply_patch_from_code("const p = \"*** Begin\\nX\";\ntext(await tools.apply_patch( p ))"), "*** Begin\nX");
    EXPECT_FALSE(apply_patch_from_code("const pp = \"x\";\ntools.apply_patch(p)"));
    EXPECT_FALSE(apply_patch_from_code("const p; var p = \"x\"; tools.apply_patch(p)"));
    EXPECT_EQ(apply_patch_from_code("tools.apply_patch(\"a\\\"b\")"), "a\"b");
    EXPECT_FALSE(apply_patch_from_code("tools.apply_patch(`x`)"));
    // Reads the literal at the start and stops at its closing quote, ignoring what follows;
    // without that quote there is no value.
    EXPECT_EQ(json_string_literal(R"("a\"b" rest")"), "a\"b");
    EXPECT_FALSE(json_string_literal("\"open"));

    // The patch sets the order, `b` before `a`, and the changes supply the content, which is why
    // `a` gains the line `y`. `c` is not in the patch and is added at the end; `d`, with type
    // `rename`, is left out. `b` moving to its own path gives no move line.
    std::string patch = "*** Begin Patch\n*** Update File: b\n@@\n*** Add File: a\n+x\n*** End Patch";
    Doc changes(R"({"a":{"type":"add","content":"x\ny"},"b":{"type":"update","move_path":"b","unified_diff":"@@ -1 +1 @@\n-o\n+n\n"},
        "c":{"type":"delete","content":"z"},"d":{"type":"rename"}})");
    EXPECT_EQ(*parse_apply_patch(patch, changes.root),
              "*** Begin Patch\n*** Update File: b\n@@ -1 +1 @@\n-o\n+n\n*** Add File: a\n@@ -0,0 +1,2 @@\n+x\n+y\n"
              "*** Delete File: c\n@@ -1,1 +0,0 @@\n-z\n*** End Patch");
    EXPECT_FALSE(parse_apply_patch(patch, Doc("{}").root));
    // An addition without content is just its header, and its `move_path` adds nothing.
    Doc moved(R"({"type":"add","move_path":"m"})");
    EXPECT_EQ(patch_file_section("p", moved.root), "*** Add File: m");
}

TEST(AgentBlocks, Builders) {
    // The thread id with a space in it is left out, so `c1` is the only child listed.
    Doc ev(R"({"kind":"started","agent_path":"/root/a","agent_thread_id":"bad id","child_thread_id":"c1"})");
    auto e = subagent_event_block(ev.root);
    EXPECT_EQ(e->agentActivity(), "started");
    EXPECT_EQ(e->agentAuthor(), "/root/a");
    EXPECT_EQ(e->childThreadIds(), std::vector<std::string>{"c1"});
    EXPECT_FALSE(subagent_event_block(Doc(R"({"kind":"other"})").root));

    // Header lines may end in CRLF or LF. Here they are stripped and the payload alone is kept,
    // while the `NEW_TASK` text below stays whole, header included.
    Doc msg(R"({"author":"/root","content":"Message Type: MESSAGE\r\nTask name: /x\nSender: /root\nPayload:\nbody\nmore"})");
    EXPECT_EQ(subagent_message_block(msg.root)->text, "body\nmore");
    Doc task(R"({"author":"/root","text":"Message Type: NEW_TASK\nTask name: /other/x\nSender: /root\nPayload:\nbody"})");
    EXPECT_EQ(subagent_message_block(task.root)->text, "Message Type: NEW_TASK\nTask name: /other/x\nSender: /root\nPayload:\nbody");
    // An empty payload gives no text, but the block remains and still names its author.
    Doc last(R"({"author":"/root","text":"Message Type: FINAL_ANSWER\nTask name: /x\nSender: /root\nPayload:"})");
    auto l = subagent_message_block(last.root);
    EXPECT_FALSE(l->text);
    EXPECT_EQ(l->agentAuthor(), "/root");
    EXPECT_FALSE(subagent_message_block(Doc(R"({"author":" "})").root));

    // Plain strings and entries typed `summary_text` count; the other type and the blank string
    // are dropped, and an empty line joins the rest. An empty summary gives no text and sets the
    // flag instead.
    Doc sum(R"({"summary":[{"type":"summary_text","text":"a"},{"type":"other","text":"x"}," ","b"]})");
    auto r = reasoning_summary_block(sum.root);
    EXPECT_EQ(r.text, "a\n\nb");
    EXPECT_FALSE(r.thinkingUnavailable);
    auto none = reasoning_summary_block(Doc(R"({"summary":[]})").root);
    EXPECT_FALSE(none.text);
    EXPECT_EQ(none.thinkingUnavailable, true);
}

TEST(ThreadItems, CodeModePrefix) {
    // The tool's name has to start with `mcp__`, and its argument, if there is one, must be an
    // object of literal values, with a trailing comma allowed; the variable `x` rules a call out.
    // More code may follow on the next line, but `+ 1` on the same line may not.
    struct Case { std::string code; std::optional<std::string> tool; } cases[] = {
        {"text(await tools.mcp__srv__run({a: \"x\\\"y\", $b: 'q', c: 12, d: true, e: null,}))\nmore", "mcp__srv__run"},
        {"  text( await  tools.mcp__s__t() );", "mcp__s__t"},
        {"text(await tools.mcp__s__t({}))", "mcp__s__t"},
        {"text(await tools.mcp__s__t({a: x}))", std::nullopt},
        {"text(await tools.exec())", std::nullopt},
        {"text(await tools.mcp__s__t()) + 1", std::nullopt},
        {"text(await tools.mcp__s__t())\n", "mcp__s__t"},
    };
    for (const auto& c : cases) {
        auto m = code_mode_prefix().find(c.code);
        std::optional<std::string> got;
        // The group has to be resolved against the same string that was searched.
        if (m) got = std::string(m->group(1)->of(c.code));
        EXPECT_EQ(got, c.tool) << c.code;
    }
}
