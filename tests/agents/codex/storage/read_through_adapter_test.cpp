// Sessions held by Codex storage read through the Codex side of the agent
// interface: paginated-history threads and trash previews.
#include <gtest/gtest.h>

#include "agents/adapter.hpp"
#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

TEST(CodexStorageThroughAdapter, PaginatedThreadsAndTrashPreviews) {
    tmtest::TempDir dir;
    const fs::path codex = dir.path() / ".codex";
    fs::create_directories(codex);
    // The adapter finds the home through CODEX_HOME, so the variable is set before the first read.
    tmtest::ScopedEnv codex_home("CODEX_HOME", codex.c_str());
    // Both rows have ordinal 2 and the later message is stored first, so the item ids "a" and "b"
    // alone decide the order.
    tmtest::sql_exec(codex / "thread_history_1.sqlite",
                     "CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, "
                     "item_id TEXT, rollout_ordinal INTEGER);"
                     "INSERT INTO thread_items VALUES "
                     "('t', '{\"type\":\"userMessage\",\"content\":[{\"type\":\"text\",\"text\":\"second\"}]}', 2, 'u', "
                     "'b', 2),"
                     "('t', '{\"type\":\"userMessage\",\"content\":[{\"type\":\"text\",\"text\":\"first\"}]}', 1, 'u', "
                     "'a', 2);");
    const AgentAdapter& adapter = **agent_for("codex");

    auto msgs = adapter.read_session("codex://t");
    ASSERT_TRUE(msgs.has_value()) << msgs.error();
    ASSERT_EQ(msgs->size(), 2u);
    EXPECT_EQ((*msgs)[0].blocks.at(0).text, "first");
    EXPECT_EQ((*msgs)[1].blocks.at(0).text, "second");
    for (const Msg& m : *msgs) {
        // The plain history read leaves msgId empty; by the time a message leaves the adapter it
        // has one of 64 characters, and two messages of the same turn get different ones.
        EXPECT_EQ(m.msgId.size(), 64u);
        ASSERT_TRUE(m.sourceLocator.has_value());
        const auto& loc = *std::get<Boxed<CodexProjectionLocator>>(*m.sourceLocator);
        EXPECT_EQ(loc.path, fs::canonical(codex / "thread_history_1.sqlite").string());
        EXPECT_EQ(loc.threadId, "t");
        EXPECT_EQ(loc.turnId, "u");
    }
    EXPECT_NE((*msgs)[0].msgId, (*msgs)[1].msgId);

    auto missing = adapter.read_session("codex://absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Codex paginated history not found for this session");
    auto malformed = adapter.read_session("codex://a.b");
    ASSERT_FALSE(malformed.has_value());
    // A malformed id is refused with the adapter's own wording, "identity", where the history read
    // says "path".
    EXPECT_EQ(malformed.error(), "Invalid Codex history identity");

    // The preview is a single JSON line that holds the title and the messages together, unlike the
    // rows above.
    const fs::path trash = dir.write(".codex/sessions/trash/x/session.jsonl",
                                     "{\"kind\":\"qlbw-codex-trash-v1\",\"title\":\"T\",\"messages\":[{\"role\":\"user\","
                                     "\"blocks\":[{\"kind\":\"text\",\"text\":\"a\"},{\"kind\":\"text\",\"text\":\"b\"}]}]}\n");
    auto shown = adapter.read_session(trash.string());
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ((*shown)[0].msgId.size(), 64u);
    // Block ids count from one within the message, so the block at index 1 is "B2".
    EXPECT_EQ((*shown)[0].blocks.at(1).blockId, "B2");
}
