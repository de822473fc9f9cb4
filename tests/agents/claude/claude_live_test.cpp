// Claude Code's streamed-run command line and the meaning of its output lines.
#include <gtest/gtest.h>

#include "agents/claude/claude_adapter.hpp"

using namespace tallow;

namespace {

// Shared by the tests below; being const, it only accepts const member calls.
const ClaudeAdapter live_claude;

using Args = std::vector<std::string>;

TEST(ClaudeLiveRun, CommandLines) {
    // The ten arguments each run starts with. The list ends in a flag that still needs its value,
    // so every tail below must begin with the permission mode.
    const Args base = {"--print",         "--input-format",
                       "stream-json",     "--output-format",
                       "stream-json",     "--verbose",
                       "--include-partial-messages", "--permission-prompt-tool",
                       "stdio",           "--permission-mode"};
    struct Case {
        std::optional<std::string> session, model, effort;
        bool fork;
        Args tail;
    };
    // The order is fixed: mode, model, effort, then the session. Asking for a fork without a
    // session adds nothing, because --fork-session only goes with --resume. A session id that
    // starts with a dash is passed on unchanged as its own argument.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false, {"plan"}},
        {std::nullopt, std::nullopt, std::nullopt, true, {"plan"}},
        {"s1", "opus", "high", true, {"plan", "--model", "opus", "--effort", "high", "--resume", "s1", "--fork-session"}},
        {"-x", std::nullopt, std::nullopt, false, {"plan", "--resume", "-x"}},
    };
    for (const Case& c : cases) {
        auto cmd = live_claude.live_run_args(c.session, "plan", c.model, c.effort, c.fork);
        ASSERT_TRUE(cmd);
        Args want = base;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(cmd->program, "claude");
        EXPECT_EQ(cmd->args, want);
        EXPECT_EQ(cmd->extra, "");
    }
    // Ten base arguments plus "plan" make 11, so unset options leave no empty arguments behind.
    EXPECT_EQ(live_claude.live_run_args(std::nullopt, "plan", std::nullopt, std::nullopt, false)->args.size(), 11u);
    EXPECT_EQ(live_claude.cli_program(), (CliCommand{"claude", {}, {}}));
    // Resuming outside a streamed run carries none of the streaming flags, just the session id.
    EXPECT_EQ(live_claude.resume_command("abc"), (CliCommand{"claude", {"--resume", "abc"}, {}}));
    EXPECT_EQ(live_claude.input_mode(), 0);
}

// Each line is parsed by itself, with blanks around it allowed. Text that is not JSON, an unknown
// type or a missing part gives RunIgnored rather than an error, so one odd line does not end a
// run.
TEST(ClaudeLiveRun, StreamEvents) {
    TokenUsage usage;
    usage.inputTokens = 5;
    usage.outputTokens = 2;
    usage.cacheReadInputTokens = 1;
    // The JSON below carries no total; it is the sum 5 + 2 + 1 = 8.
    usage.total = 8;
    struct Case {
        const char* line;
        LiveRunEvent want;
    };
    // Wrongly typed values are treated as absent. A result succeeds only with subtype "success"
    // and no boolean true in "is_error", so the string "true" does not make it fail. A block index
    // that is negative, fractional or missing becomes 0. A request without a string id is ignored,
    // but an init line without one still counts. Tool input is written out again with sorted keys,
    // or as "null" when missing, and AskUserQuestion passes on just its questions.
    const Case cases[] = {
        {"   ", RunIgnored{}},
        {"not json", RunIgnored{}},
        {R"({"type":5})", RunIgnored{}},
        {R"({"subtype":"init"})", RunIgnored{}},
        {R"(  {"type":"system","subtype":"init","session_id":"s","apiKeySource":"none"}  )", RunInit{"s", "none"}},
        {R"({"type":"system","subtype":"init","session_id":3})", RunInit{std::nullopt, std::nullopt}},
        {R"({"type":"system","subtype":"compact"})", RunIgnored{}},
        {R"({"type":"result","subtype":"success","is_error":true})", RunResult{false, std::nullopt}},
        {R"({"type":"result","subtype":"success","is_error":"true"})", RunResult{true, std::nullopt}},
        {R"({"type":"result","subtype":"error_max_turns"})", RunResult{false, std::nullopt}},
        {R"({"type":"result","subtype":"success","usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1}})",
         RunResult{true, usage}},
        {R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"thinking"}}})",
         RunBlock{"start", "thinking", std::nullopt, 2}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"hi"}}})",
         RunBlock{"delta", "text", "hi", 0}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
         RunBlock{"delta", "thinking", "hm", 0}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":1}}})",
         RunIgnored{}},
        {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta"}}})",
         RunIgnored{}},
        {R"({"type":"stream_event","event":{"type":"content_block_stop","index":1.5}})",
         RunBlock{"stop", std::nullopt, std::nullopt, 0}},
        {R"({"type":"stream_event","event":{"type":"message_start"}})", RunIgnored{}},
        {R"({"type":"stream_event"})", RunIgnored{}},
        {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"z":1,"a":"ls"},"description":"run","permission_suggestions":[]}})",
         RunPermissionRequest{"r1", "Bash", R"({"a":"ls","z":1})", "run", "[]"}},
        {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Edit"}})",
         RunPermissionRequest{"r2", "Edit", "null", std::nullopt, std::nullopt}},
        {R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"q":1}]}}})",
         RunQuestionRequest{"r3", R"([{"q":1}])"}},
        {R"({"type":"control_request","request_id":4,"request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
         RunIgnored{}},
        {R"({"type":"control_request","request_id":"r5","request":{"subtype":"interrupt","tool_name":"Bash"}})",
         RunIgnored{}},
    };
    for (const Case& c : cases) {
        const LiveRunEvent got = live_claude.parse_stream_event(c.line);
        // Comparing the index first shows which kind of event came back; the equality check after
        // it reports only true or false.
        EXPECT_EQ(got.index(), c.want.index()) << c.line;
        EXPECT_TRUE(got == c.want) << c.line;
    }
}

// A whole assistant line becomes a RunMessage with its content parsed into blocks, while a user
// line without a message is ignored.
TEST(ClaudeLiveRun, MessageLines) {
    auto reply = live_claude.parse_stream_event(
        R"({"type":"assistant","uuid":"u","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"Hello"}]}})");
    // The pointer refers into `reply`, so the event must stay in a named variable while it is
    // used. It is null for any other kind of event, and the assertion stops the test before it is
    // followed.
    auto* m = std::get_if<RunMessage>(&reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message.role, "assistant");
    // Must stop the test on a wrong count, because the next line reads the first block.
    ASSERT_EQ(m->message.blocks.size(), 1u);
    EXPECT_EQ(m->message.blocks[0].text, "Hello");
    EXPECT_TRUE(std::holds_alternative<RunIgnored>(live_claude.parse_stream_event(R"({"type":"user"})")));
}

}  // namespace
