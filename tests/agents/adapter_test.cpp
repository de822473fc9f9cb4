/*
 * Checks adapters through their results: lookup by name, the refusals for trees and forks, the
 * order of the restore target checks, and chained command arguments. Refusals are compared by
 * their exact text.
 */
#include <gtest/gtest.h>

#include "agents/adapter.hpp"

TEST(AgentFor, PicksByExactName) {
    ASSERT_TRUE(tallow::agent_for("claude").has_value());
    EXPECT_EQ((*tallow::agent_for("claude"))->agent_id(), "claude");
    EXPECT_EQ((*tallow::agent_for("codex"))->agent_id(), "codex");
    // Lookup neither folds case nor trims, and an empty name yields the message with nothing after
    // the colon.
    for (const char* bad : {"Claude", " codex", "CODEX", "", "pi"})
        EXPECT_EQ(tallow::agent_for(bad).error(), std::string("Unknown agent: ") + bad);
}

TEST(AgentFor, DefaultsRefuseTreesAndForks) {
    auto codex = *tallow::agent_for("codex");
    EXPECT_EQ(codex->session_tree("x").error(), "此 agent 不支持会话树");
    EXPECT_EQ(codex->fork_session("a", "b", "c").error(), "此 agent 不支持 fork 会话");
}

TEST(AgentAdapterDefaults, RestoreTargetChecksInOrder) {
    auto claude = *tallow::agent_for("claude");
    struct Case {
        const char* target;
        const char* expected;
        bool flag;
        const char* error;  // nullptr: accepted
    };
    // The first row would also fail the flag check, so the path error shows that absoluteness is
    // tested first. The flag refuses even equal paths, ".jsonl" alone is a name without an
    // extension, and a doubled slash still matches.
    const Case cases[] = {
        {"rel/a.jsonl", "/x/a.jsonl", true, "Restore target must be an absolute path"},
        {"/x/a.jsonl", "x/a.jsonl", false, "Restore target must be an absolute path"},
        {"/x/a.jsonl", "/x/a.jsonl", true, "Invalid file-backed session restore target"},
        {"/x/a.jsonl", "/x/b.jsonl", false, "Invalid file-backed session restore target"},
        {"/x/a.JSONL", "/x/a.JSONL", false, "Restore target is not a JSONL file"},
        {"/x/.jsonl", "/x/.jsonl", false, "Restore target is not a JSONL file"},
        {"/x//a.jsonl", "/x/a.jsonl", false, nullptr},
    };
    for (const auto& c : cases) {
        auto r = claude->validate_restore_target(c.target, c.expected, c.flag);
        if (c.error)
            EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.target;
        else
            EXPECT_TRUE(r.has_value()) << c.target;
    }
}

TEST(CliCommand, ArgChainsInCallOrder) {
    const tallow::CliCommand base{"claude", {}, {}};
    // Each call returns a new command, which is why the const base stays empty.
    auto cmd = base.arg("-p").arg("--verbose");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-p", "--verbose"}));
    EXPECT_TRUE(base.args.empty());
    EXPECT_TRUE(cmd.extra.empty());
}
