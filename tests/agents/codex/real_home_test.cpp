#include <gtest/gtest.h>

#include <filesystem>

#include "agents/adapter.hpp"
#include "agents/codex/rollout_convert.hpp"
#include "rollout_fixture.hpp"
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
                if (b.kind == "tool_result" && b.toolId && b.text) answered.emplace(*b.toolId);
            for (const auto& id : answered)
                EXPECT_TRUE(results.insert(id).second) << "second result for " << id << " in " << e.path();
        }
    }
    EXPECT_GT(files, 0u);
}

// The lines a search passes over in real rollouts take no text away from what
// the search looks at: a file of only the kept lines, and a conversion that
// passes over the others, give the same texts.
TEST(CodexRealHome, LinesPassedOverBySearchGiveNoUserText) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home()) || !fs::is_directory(env.home() / ".codex"))
        GTEST_SKIP() << "real homes not present";
    tmtest::TempDir out;
    std::size_t files = 0, passed_over = 0;
    for (auto& e : fs::recursive_directory_iterator(env.home() / ".codex" / "sessions")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        ++files;
        const std::string bytes = tmtest::read_file(e.path());
        std::string kept;
        for (size_t from = 0; from < bytes.size();) {
            size_t end = bytes.find('\n', from);
            end = end == std::string::npos ? bytes.size() : end + 1;
            const std::string_view line(bytes.data() + from, end - from);
            if (rollout_line_user_part(line) != UserTextPart::None) kept.append(line);
            else ++passed_over;
            from = end;
        }
        const auto full = codextest::search_texts(e.path().string(), false);
        EXPECT_EQ(codextest::search_texts(out.write("kept.jsonl", kept).string(), false), full) << e.path();
        EXPECT_EQ(codextest::search_texts(e.path().string(), true), full) << e.path();
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(passed_over, 0u);
}

// Every real rollout converts the same when the lines that change nothing are
// passed over as when every line is parsed.
TEST(CodexRealHome, PassingOverLinesChangesNoConversion) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home()) || !fs::is_directory(env.home() / ".codex"))
        GTEST_SKIP() << "real homes not present";
    std::size_t files = 0, passed_over = 0;
    for (auto& e : fs::recursive_directory_iterator(env.home() / ".codex" / "sessions")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        ++files;
        const std::string path = e.path().string();
        const std::string bytes = tmtest::read_file(e.path());
        for (size_t from = 0; from < bytes.size();) {
            size_t end = bytes.find('\n', from);
            end = end == std::string::npos ? bytes.size() : end + 1;
            passed_over += rollout_line_changes_nothing(std::string_view(bytes).substr(from, end - from));
            from = end;
        }
        auto passed = convert_rollout(path);
        ASSERT_TRUE(passed) << path << ": " << passed.error();
        codextest::expect_same_conversion(*passed, codextest::convert_every_line(path), path);
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(passed_over, 0u);
}

// Every real rollout converts the same read in blocks of whole lines, their
// records parsed on the pool's threads, as read line by line on one thread,
// whatever the blocks' size; and a follower's start learns the same bytes.
TEST(CodexRealHome, BlocksOfLinesGiveTheOneThreadConversion) {
    tmtest::IsolatedEnv env;
    if (!tmtest::copy_real_homes(env.home()) || !fs::is_directory(env.home() / ".codex"))
        GTEST_SKIP() << "real homes not present";
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(env.home() / ".codex" / "sessions")) {
        if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
        ++files;
        codextest::expect_blocks_convert_alike(e.path().string(), {1, 5000, std::size_t{1} << 20});
    }
    EXPECT_GT(files, 0u);
}
