/*
 * Checks how the first line of a rollout becomes session metadata, and which values pass as thread
 * ids or mark a session as internal. The calls take literals, so these tests need no files and
 * share no state.
 */
#include <gtest/gtest.h>

#include "agents/codex/items/session_meta.hpp"

using namespace tallow;

TEST(SessionMeta, ReadsFirstRecord) {
    auto m = session_meta_from_first_line(
        R"({"type":"session_meta","timestamp":"x","payload":{"id":"t1","cwd":"/w","timestamp":"2025-01-01T00:00:00Z",)"
        R"("source":{"subagent":{"thread_spawn":{"parent_thread_id":"p-1"}}}}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "t1");
    EXPECT_EQ(m->cwd, "/w");
    // The record's own timestamp is "x", so this value can only come from the payload.
    EXPECT_EQ(m->timestamp, "2025-01-01T00:00:00Z");
    EXPECT_EQ(m->parent_thread_id, "p-1");
    EXPECT_EQ(m->spawn_parent_id, "p-1");
}

TEST(SessionMeta, FallbacksAndRefusals) {
    auto m = session_meta_from_first_line(R"({"type":"session_meta","payload":{"forked_from_id":"f"}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, "");
    EXPECT_EQ(m->cwd, "(未知目录)");
    EXPECT_FALSE(m->timestamp);
    EXPECT_FALSE(m->parent_thread_id);
    // With no spawn source, the fork id alone fills the lineage parent and parent_thread_id stays
    // empty.
    EXPECT_EQ(m->spawn_parent_id, "f");
    EXPECT_FALSE(session_meta_from_first_line(R"({"type":"event_msg","payload":{}})"));
    EXPECT_FALSE(session_meta_from_first_line(R"({"type":"session_meta"})"));
    EXPECT_FALSE(session_meta_from_first_line("not json"));
    // A parent id that is no valid thread id still gives the lineage parent.
    auto bad = session_meta_from_first_line(
        R"({"type":"session_meta","payload":{"source":{"subagent":{"thread_spawn":{"parent_thread_id":"a.b"}}},"forked_from_id":"zz"}})");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->parent_thread_id);
    // The fork id "zz" does not step in when a spawn parent is present but invalid.
    EXPECT_FALSE(bad->spawn_parent_id);
}

TEST(SessionMeta, ThreadIdsAndInternalThreads) {
    EXPECT_TRUE(is_valid_thread_id(std::string(128, 'a')));
    EXPECT_FALSE(is_valid_thread_id(std::string(129, 'a')));
    EXPECT_FALSE(is_valid_thread_id(""));
    EXPECT_FALSE(is_valid_thread_id("a b"));
    EXPECT_FALSE(is_valid_thread_id("é"));
    EXPECT_TRUE(is_internal_session("x", "SubAgent", std::nullopt));
    EXPECT_TRUE(is_internal_session("my-GUARDIAN-src", std::nullopt, std::nullopt));
    EXPECT_TRUE(is_internal_session("", std::nullopt, "Codex-Auto-Review"));
    // The third value must match as a whole, in either letter case, while the first matches on a
    // part of it, as my-GUARDIAN-src shows.
    EXPECT_FALSE(is_internal_session("", std::nullopt, "codex-auto-review-2"));
}
