/*
 * Checks how a shell command is reduced to its program name, how a server name is cut from a tool
 * name, and how model names and token counts become a cost. The cost estimate reads a price table
 * installed for the whole process, so a test that uses it installs its own table first.
 */
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

#include "agents/usage/pricing.hpp"
#include "agents/usage/shell_programs.hpp"

using namespace tallow;

// Leading assignments and wrappers such as sudo or env are passed over, and a path is cut to its
// last part. JSON input gives its "command" text, or "input" when "command" is no string; other
// JSON is read as plain text, hence the odd "cmd" row. An option after a wrapper is not skipped,
// so "command -v git" gives "-v".
TEST(ShellPrograms, ProgramOfACommand) {
    struct Case {
        std::string input;
        std::optional<std::string> program;
    } cases[] = {
        {"FOO=1 BAR=2 /usr/local/bin/python3 -m x", "python3"},
        {"sudo env time nohup ./run.sh", "run.sh"},
        {"command -v git", "-v"},
        {R"({"command":"git status"})", "git"},
        {R"({"command":""})", std::nullopt},
        {R"({"cmd":["ls"],"x":1})", R"(cmd":["ls"],"x":1)"},
        {R"({"command":5,"input":"make all"})", "make"},
        {"\"npm\" install", "npm"},
        {"!= x", std::nullopt},
        {"=foo", "foo"},
        {"   ", std::nullopt},
        {"env A=1", std::nullopt},
        {"  cargo\u3000build", "cargo"},
        // Malformed bytes are no white space: they end a word's edges, or make it.
        {"printf\xff\xfe x", "printf"},
        {"\xe3\x80 ls", std::nullopt},
        {"A=1 \xe3\x80\x80 ls -la\n" + std::string(100000, 'x'), "ls"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_program(c.input), c.program) << c.input;
}

// The name runs from "mcp__" to the next double underscore or the end; an empty name counts as
// none.
TEST(ShellPrograms, McpServerName) {
    EXPECT_EQ(mcp_server_name("mcp__github__create_issue"), "github");
    EXPECT_EQ(mcp_server_name("mcp__github"), "github");
    EXPECT_EQ(mcp_server_name("mcp____x"), std::nullopt);
    EXPECT_EQ(mcp_server_name("mcp_x"), std::nullopt);
    EXPECT_EQ(mcp_server_name("Bash"), std::nullopt);
}

TEST(Pricing, NoTableCostsNothing) {
    install_pricing_table({});
    EXPECT_EQ(estimate_call_cost("claude-sonnet-4-5", TokenUsage{1000, 1000, 0, 0, 0, 0, 2000}), 0.0);
}

TEST(Pricing, OneHourCacheWritesCostOnePointSixTimes) {
    TokenUsage u;
    u.cacheCreationInputTokens = 1'000'000;
    u.cacheCreation1hInputTokens = 1'000'000;
    // One million tokens at 3.75 per million, times 1.6, is 6.0. The one-hour tokens are part of
    // the creation count, not added to it.
    EXPECT_EQ(call_cost(ModelCosts{0, 0, 3.75 * 1e-6, 0, 0}, u), 6.0);
    // The subtraction gives a double one bit above the literal 0.6, so swapping in 0.6 could
    // change the last digits of a cost.
    EXPECT_EQ(std::bit_cast<uint64_t>(1.6 - 1.0), 0x3FE3333333333334u);
}

TEST(Pricing, Lookup) {
    // The first price differs per entry, so a result shows which key matched.
    const ModelCosts sonnet{1, 0, 0, 0, 0}, gpt5{2, 0, 0, 0, 0}, codex{3, 0, 0, 0, 0}, deepseek{4, 0, 0, 0, 0};
    PriceTable t{{"claude-sonnet-4-5", sonnet}, {"gpt-5", gpt5}, {"gpt-5-codex", codex}, {"deepseek/deepseek-chat", deepseek}};
    EXPECT_EQ(lookup_model_costs(t, "claude-sonnet-4-5-20250929"), sonnet);
    EXPECT_EQ(lookup_model_costs(t, "claude-sonnet-4-5@20250929"), sonnet);
    EXPECT_EQ(lookup_model_costs(t, "anthropic/claude-sonnet-4.5"), sonnet);
    EXPECT_EQ(lookup_model_costs(t, "router/deepseek/deepseek-chat"), deepseek);
    // The longer key wins over "gpt-5", which also begins this name. "gpt-5x" matches neither, as
    // the rest must start at a separator.
    EXPECT_EQ(lookup_model_costs(t, "gpt-5-codex-high"), codex);
    EXPECT_EQ(lookup_model_costs(t, "gpt-5x"), std::nullopt);
    // Unlike "anthropic/", this prefix is not dropped to reach the "gpt-5" entry.
    EXPECT_EQ(lookup_model_costs(t, "ollama/gpt-5"), std::nullopt);
    EXPECT_EQ(lookup_model_costs(t, ""), std::nullopt);
    EXPECT_EQ(fallback_model_costs(t), std::nullopt);
    PriceTable f{{"claude-opus-4-7", ModelCosts{1, 2, 3, 4, 200000}}, {"claude-sonnet-4-6", ModelCosts{3, 2, 1, 0, 1}}};
    // The first four prices are the means of the two entries, (1+3)/2 and so on; the last field is
    // 0, not a mean.
    EXPECT_EQ(fallback_model_costs(f), (ModelCosts{2, 2, 2, 2, 0}));
    install_pricing_table(f);
    // No key matches, so the fallback prices one input token at 2. The empty table installed next
    // keeps these prices from later tests.
    EXPECT_EQ(estimate_call_cost("ollama/llama3", TokenUsage{1, 0, 0, 0, 0, 0, 1}), 2.0);
    install_pricing_table({});
}
