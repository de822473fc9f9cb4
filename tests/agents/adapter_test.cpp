#include <gtest/gtest.h>

#include "agents/adapter.hpp"

TEST(AgentFor, PicksByExactName) {
    ASSERT_TRUE(tallow::agent_for("claude").has_value());
    EXPECT_EQ((*tallow::agent_for("claude"))->agent_id(), "claude");
    EXPECT_EQ((*tallow::agent_for("codex"))->agent_id(), "codex");
    for (const char* bad : {"Claude", " codex", "CODEX", "", "pi"})
        EXPECT_EQ(tallow::agent_for(bad).error(), std::string("Unknown agent: ") + bad);
}

TEST(AgentFor, DefaultsRefuseTreesAndForks) {
    auto codex = *tallow::agent_for("codex");
    EXPECT_EQ(codex->session_tree("x").error(), "此 agent 不支持会话树");
    EXPECT_EQ(codex->fork_session("a", "b", "c").error(), "此 agent 不支持 fork 会话");
}
