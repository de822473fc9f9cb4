#include <gtest/gtest.h>

#include <filesystem>

#include "agents/adapter.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "support/test_support.hpp"

using namespace tallow;
namespace fs = std::filesystem;

// Every rollout of real Codex installs reads, from a temporary copy, into
// messages whose tool results each answer one call.
TEST(CodexRealHome, EveryRolloutReads) {
    fs::path real = tmtest::real_homes_dir();
    if (real.empty() || !fs::is_directory(real / ".codex")) GTEST_SKIP() << "real homes not present";
    tmtest::TempDir dir;
    fs::copy(real / ".codex", dir.path() / ".codex", fs::copy_options::recursive);
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    tmtest::ScopedEnv test_home("TALLOWMERE_TEST_HOME", dir.path().c_str());
    tmtest::ScopedEnv home("HOME", dir.path().c_str());
    tmtest::ScopedEnv data("TALLOWMERE_DATA_DIR", (dir.path() / "data").c_str());
    tmtest::ScopedEnv codex_home("CODEX_HOME", nullptr);
    tmtest::ScopedEnv claude("CLAUDE_CONFIG_DIR", nullptr);
    tmtest::ScopedEnv trace("CODEX_ROLLOUT_TRACE_ROOT", nullptr);
    tmtest::ScopedEnv otel("OTEL_LOG_RAW_API_BODIES", nullptr);

    const AgentAdapter& codex = **agent_for("codex");
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / ".codex" / "sessions")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        ++files;
        auto conv = convert_rollout(e.path().string());
        ASSERT_TRUE(conv) << e.path() << ": " << conv.error();
        auto messages = codex.read_session(e.path().string());
        ASSERT_TRUE(messages) << e.path() << ": " << messages.error();
        EXPECT_FALSE(messages->empty()) << e.path();
        std::set<std::string> ids, results;
        for (const auto& m : *messages) {
            EXPECT_EQ(m.msgId.size(), 64u);
            EXPECT_TRUE(ids.insert(m.msgId).second) << "repeated msgId in " << e.path();
            for (const auto& b : m.blocks) {
                if (b.kind == "tool_result" && b.toolId && b.text)
                    EXPECT_TRUE(results.insert(*b.toolId).second) << "second result for " << *b.toolId << " in " << e.path();
            }
        }
    }
    EXPECT_GT(files, 0u);
}
