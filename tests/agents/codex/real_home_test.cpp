#include <gtest/gtest.h>

#include <filesystem>

#include "agents/adapter.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

// Every rollout of real Codex installs reads, from a temporary copy, into
// messages of which at most one answers each call (an output given as an
// array of parts holds one result block per part). Excerpts that keep no
// response items (only metadata and token counts) read as empty sessions.
TEST(CodexRealHome, EveryRolloutReads) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home()) || !fs::is_directory(env.home() / ".codex"))
        GTEST_SKIP() << "real homes not present";
    const AgentAdapter& codex = **agent_for("codex");
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(env.home() / ".codex" / "sessions")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        ++files;
        auto conv = convert_rollout(e.path().string());
        ASSERT_TRUE(conv) << e.path() << ": " << conv.error();
        auto messages = codex.read_session(e.path().string());
        ASSERT_TRUE(messages) << e.path() << ": " << messages.error();
        if (tmtest::read_file(e.path()).find("\"response_item\"") != std::string::npos)
            EXPECT_FALSE(messages->empty()) << e.path();
        std::set<std::string> ids, results;
        for (const auto& m : *messages) {
            EXPECT_EQ(m.msgId.size(), 64u);
            EXPECT_TRUE(ids.insert(m.msgId).second) << "repeated msgId in " << e.path();
            std::set<std::string> answered;
            for (const auto& b : m.blocks)
                if (b.kind == "tool_result" && b.toolId && b.text) answered.insert(*b.toolId);
            for (const auto& id : answered)
                EXPECT_TRUE(results.insert(id).second) << "second result for " << id << " in " << e.path();
        }
    }
    EXPECT_GT(files, 0u);
}
