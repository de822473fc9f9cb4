/*
 * Checks that codex_prompt_from_line turns one rollout line into a trimmed, one-line prompt or
 * nothing, and that the same function can drive a search from the end of a file.
 */
#include <gtest/gtest.h>

#include "agents/codex/codex_prompt_line.hpp"
#include "agents/model/last_prompt.hpp"
#include "support/test_support.hpp"

using namespace tallow;

TEST(CodexPromptLine, LinesAndBackwardScan) {
    struct Case { std::string line; std::optional<std::string> prompt; } cases[] = {
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"  fix   the bug\nsecond line"}})", "fix the bug"},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"<environment_context>x</environment_context>"}})", std::nullopt},
        {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# Files mentioned by the user:\n## a.png: /x/a.png\n## My request for Codex:\nlook"}]}})", "[Image #1] look"},
        {R"({"type":"event_msg","payload":{"type":"agent_message","message":"answer"}})", std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"user_message","message":"   "}})", std::nullopt},
        {"{half a line", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(codex_prompt_from_line(c.line), c.prompt) << c.line;

    tmtest::TempDir dir;
    // The last two lines give no prompt (an agent's answer, then an injected context), so the scan
    // has to step back over both to reach cases[0]. The rows are picked by index: moving one in
    // the table changes this file.
    auto path = dir.write("r.jsonl", cases[0].line + "\n" + cases[1].line + "\n" + cases[3].line + "\n");
    EXPECT_EQ(find_last_line_backwards(path, codex_prompt_from_line), "fix the bug");
}
