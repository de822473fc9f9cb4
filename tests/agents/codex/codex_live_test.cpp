// Codex's command lines, the meaning of its "exec --json" output lines, and
// the read-only look-ups beside them (display title, lost-rollout notice).
#include <gtest/gtest.h>

#include "agents/codex/codex_adapter.hpp"
#include "agents/codex/codex_live.hpp"
#include "rollout_fixture.hpp"

using namespace tallow;
namespace fs = std::filesystem;

namespace {

// Checks one shared, constant adapter from three sides: the commands it builds, the events it
// makes of single output lines, and its look-ups on disk. The first two are tables of input and
// expected result that need no files; describe flattens an event into a short string so that a
// table row can state it whole. The look-ups run in an isolated home with a rollout, a compressed
// rollout and a thread database written for them.
const CodexAdapter live_codex;
using Args = std::vector<std::string>;

TEST(CodexLiveRun, ExecArgs) {
    struct Case {
        std::optional<std::string> resume;
        std::string prompt, mode;
        std::optional<std::string> model, effort;
        Args want;
    };
    // The modes are matched by exact case: "ask" gives a read-only sandbox, while "Ask" and the
    // empty mode add no sandbox setting. The prompt comes last, and one that starts with a dash is
    // preceded by "--" so that it is not parsed as an option. In the last row the quotes,
    // backslash and line feed of the effort are escaped, so the text stays inside its TOML string
    // and cannot open a second setting.
    const Case cases[] = {
        {std::nullopt, "p", "default", std::nullopt, std::nullopt,
         {"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"", "p"}},
        {"abc", "p", "bypassPermissions", "m1", "high",
         {"exec", "resume", "abc", "--json", "--skip-git-repo-check", "-m", "m1", "-c",
          "model_reasoning_effort=\"high\"", "--dangerously-bypass-approvals-and-sandbox", "p"}},
        {std::nullopt, "p", "plan", std::nullopt, std::nullopt,
         {"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"", "p"}},
        {std::nullopt, "p", "Ask", std::nullopt, std::nullopt, {"exec", "--json", "--skip-git-repo-check", "p"}},
        {std::nullopt, "p", "", std::nullopt, std::nullopt, {"exec", "--json", "--skip-git-repo-check", "p"}},
        // Texts that could pass for options or configuration stay values.
        {std::nullopt, "--dangerously-bypass-approvals-and-sandbox", "ask", std::nullopt, "x\" sandbox_mode=\"y\\\n",
         {"exec", "--json", "--skip-git-repo-check", "-c", "model_reasoning_effort=\"x\\\" sandbox_mode=\\\"y\\\\\\n\"",
          "-c", "sandbox_mode=\"read-only\"", "--", "--dangerously-bypass-approvals-and-sandbox"}},
    };
    for (const Case& c : cases) {
        auto cmd = live_codex.exec_args(c.resume, c.prompt, c.mode, c.model, c.effort);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->program, "codex");
        EXPECT_EQ(cmd->args, c.want) << c.mode;
    }
    EXPECT_EQ(std::string("sandbox_mode=\"workspace-write\"").size(), 30u);
    // A session id that looks like an option is refused here, whereas resume_command below accepts
    // one and puts "--" before it.
    EXPECT_FALSE(live_codex.exec_args("--last", "p", "ask", std::nullopt, std::nullopt));
    EXPECT_EQ(toml_basic_string(std::string("a\x01\x7f", 3)), "\"a\\u0001\\u007F\"");
    EXPECT_EQ(live_codex.cli_program(), (CliCommand{"codex", {}, {}}));
    EXPECT_EQ(live_codex.resume_command("abc"), (CliCommand{"codex", {"resume", "abc"}, {}}));
    EXPECT_EQ(live_codex.resume_command("-x"), (CliCommand{"codex", {"resume", "--", "-x"}, {}}));
    EXPECT_EQ(live_codex.input_mode(), 2);
    EXPECT_FALSE(live_codex.live_run_args(std::nullopt, "ask", std::nullopt, std::nullopt, false));
    // The text says that this agent does not support forking sessions; it is compared word for
    // word.
    EXPECT_EQ(live_codex.fork_session("p", "s", "t").error(), "此 agent 不支持 fork 会话");
}

// "role:kind(toolName|toolInput|text|toolId|E when an error)…" of a message
// event, the finish or start of a turn; "-" for nothing.
std::string describe(const LiveRunEvent& e) {
    if (auto* r = std::get_if<RunResult>(&e)) {
        std::string s = r->success ? "done" : "failed";
        // A result without usage prints just the word, which keeps missing usage apart from usage
        // whose counts are all zero. The order is input, cached input, output, reasoning, total.
        if (r->usage)
            s += " " + std::to_string(r->usage->inputTokens) + "/" + std::to_string(r->usage->cacheReadInputTokens) +
                 "/" + std::to_string(r->usage->outputTokens) + "/" +
                 std::to_string(r->usage->reasoningOutputTokens) + "/" + std::to_string(r->usage->total);
        return s;
    }
    if (auto* i = std::get_if<RunInit>(&e)) return "started " + i->sessionId.value_or("?");
    auto* m = std::get_if<RunMessage>(&e);
    if (!m) return "-";
    std::string s = m->message.role + ":";
    for (const Block& b : m->message.blocks) {
        // An absent field and an empty one print alike, so the tables cannot tell them apart.
        s += b.kind + "(" + b.toolName.value_or("") + "|" + b.toolInput.value_or("") + "|" + b.text.value_or("") +
             "|" + b.toolId.value_or("") + "|" + (b.isError ? "E" : "") + ")";
        // These expectations run for each message described: blocks from the live stream carry no
        // block id and no exit code, and the message has no id or timestamp. A failing command
        // shows in the error flag alone.
        EXPECT_TRUE(b.blockId.empty());
        EXPECT_FALSE(b.exitCode());
    }
    EXPECT_TRUE(m->message.msgId.empty());
    EXPECT_FALSE(m->message.timestamp);
    return s;
}

TEST(CodexLiveRun, StreamEvents) {
    // An item of another type whose compact JSON is exactly `n` characters.
    auto sized = [](size_t n) {
        const std::string head = R"({"pad":")", tail = R"(","type":"web_search"})";
        // The head has 8 characters and the tail 22, so 1200 leaves 1170 of padding. An n below 30
        // would wrap around, as the subtraction is unsigned.
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    // The two sizes on either side of the limit: 1200 characters pass whole, 1201 are cut to the
    // first 1200 followed by a space and an ellipsis.
    const std::string at1200 = sized(1200), at1201 = sized(1201);
    struct Case {
        std::string line;
        std::string want;
    };
    // The total is input plus output, 10 + 3 = 13, without adding the cached 4. Negative,
    // fractional or quoted counts become 0. Text after the JSON object voids the line. An error
    // item is shown as a system event, except the deprecation notice, which is dropped. Agent text
    // is trimmed, command output is not. Empty output with an exit code still gives a tool_result;
    // blank output without one gives none.
    const Case cases[] = {
        {"", "-"},
        {"  {\"type\":\"turn.completed\"} trailing", "-"},
        {R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3}})",
         "done 10/4/3/0/13"},
        {R"({"type":"turn.completed","usage":{"input_tokens":-1,"output_tokens":2.5,"reasoning_output_tokens":"7"}})",
         "done 0/0/0/0/0"},
        {R"({"type":"turn.completed","usage":[]})", "done 0/0/0/0/0"},
        {R"({"type":"turn.completed"})", "done"},
        {R"({"type":"turn.failed","error":{}})", "failed"},
        {R"({"type":"error","message":"x"})", "failed"},
        {R"({"type":"thread.started","thread_id":5})", "started ?"},
        {R"({"type":"thread.started","thread_id":"t1"})", "started t1"},
        {R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})", "-"},
        {R"({"type":"item.completed"})", "-"},
        {R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})", "-"},
        {R"({"type":"item.completed","item":{"type":""}})", "-"},
        {R"({"type":"item.completed","item":{"type":"error","message":"model x is deprecated"}})", "-"},
        {R"({"type":"item.completed","item":{"type":"error","message":"boom"}})",
         "assistant:system_event(||boom||)"},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})", "-"},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":" Done "}})", "assistant:text(||Done||)"},
        {R"({"type":"item.completed","item":{"type":"command_execution","id":"c1","command":"ls","aggregated_output":"","exit_code":0}})",
         "assistant:tool_use(shell|ls||c1|)tool_result(|||c1|)"},
        {R"({"type":"item.completed","item":{"type":"command_execution","command":"ls","aggregated_output":"   "}})",
         "assistant:tool_use(shell|ls|||)"},
        {R"({"type":"item.completed","item":{"type":"command_execution","command":"false","aggregated_output":" out ","exit_code":1}})",
         "assistant:tool_use(shell|false|||)tool_result(|| out ||E)"},
        {R"({"type":"item.completed","item":)" + at1200 + "}", "assistant:tool_use(web_search|" + at1200 + "|||)"},
        {R"({"type":"item.completed","item":)" + at1201 + "}",
         "assistant:tool_use(web_search|" + at1201.substr(0, 1200) + " \u2026|||)"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(live_codex.parse_stream_event(c.line)), c.want) << c.line;

    // Agent text wrapped in thinking tags must become one block of kind "thinking", not a text
    // block.
    auto thinking = live_codex.parse_stream_event(
        R"({"type":"item.completed","item":{"type":"agent_message","text":"<thinking>hm</thinking>"}})");
    auto* m = std::get_if<RunMessage>(&thinking);
    // Both asserts guard the accesses after them: a null pointer or an empty block list would
    // otherwise be dereferenced.
    ASSERT_TRUE(m);
    ASSERT_EQ(m->message.blocks.size(), 1u);
    EXPECT_EQ(m->message.blocks[0].kind, "thinking");
}

TEST(CodexLiveRun, DisplayTitleAndMissingRolloutNotice) {
    tmtest::IsolatedEnv env;
    const fs::path root = env.home() / ".codex";
    const fs::path rollout = root / "sessions" / "r.jsonl";
    // The title has to come from the fourth line: the broken line is skipped, and so is the user
    // message that holds just an environment_context. Runs of spaces shrink to one and the ends
    // are trimmed.
    codextest::write_bytes(rollout, codextest::join_lines({
                                        R"({"type":"session_meta","payload":{"id":"t1"}})",
                                        "broken",
                                        R"({"type":"event_msg","payload":{"type":"user_message","message":"<environment_context>x</environment_context>"}})",
                                        R"({"type":"event_msg","payload":{"type":"user_message","message":"  Fix   the build  "}})",
                                    }));
    EXPECT_EQ(live_codex.display_title(rollout.string()), "Fix the build");
    // A rollout that does not exist yields the placeholder title rather than an error.
    EXPECT_EQ(live_codex.display_title((root / "sessions" / "none.jsonl").string()), "(untitled session)");

    // The moved rollout is found in its compressed form beside the recorded path.
    const fs::path moved = root / "sessions" / "moved.jsonl";
    // The plain moved.jsonl is never written, so t2 can be found through the .zst file alone.
    codextest::write_bytes(fs::path(moved.string() + ".zst"), tmtest::zstd_compress("{}\n"));
    // Records one path that exists, one that exists in compressed form and one that is gone, for
    // t1, t2 and t3. No row is written for t9.
    codextest::sql_run(root / "state_5.sqlite",
                       "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                       "INSERT INTO threads VALUES ('t1','" + rollout.string() + "','/w'),('t2','" + moved.string() +
                           "','/w'),('t3','" + (root / "lost.jsonl").string() + "','/w');");
    // Taken after the last setup write, so a difference at the end can come only from the
    // look-ups.
    const std::string before = tmtest::tree_state(root);
    struct Case {
        std::string thread, path;
        bool notice;
    };
    const Case cases[] = {
        {"t1", rollout.string(), false}, {"t2", moved.string(), false}, {"t3", "x", true},
        {"t9", "codex://t9", true},      {"t9", rollout.string(), false},
    };
    for (const Case& c : cases) {
        auto notice = live_codex.missing_history_notice(c.thread, c.path);
        EXPECT_EQ(notice.has_value(), c.notice) << c.thread;
        if (c.notice) {
            EXPECT_EQ(*notice, kMissingRolloutNotice);
        }
    }
    // Pins the length of the notice in bytes, so a change to its wording that alters the length
    // shows up here even though the comparison above uses the constant itself.
    EXPECT_EQ(kMissingRolloutNotice.size(), 110u);
    EXPECT_EQ(tmtest::tree_state(root), before);  // the database is only read
}

}  // namespace
