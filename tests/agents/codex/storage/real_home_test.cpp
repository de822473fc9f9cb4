/*
 * Runs discovery and listing over a temporary copy of real Codex homes, and is skipped where there
 * are none. A plain directory walk counts the rollout files, and both the snapshot and the
 * finished listing must arrive at that number. In between, answers taken from the snapshot are
 * compared with those worked out from the home directly.
 */
#include <gtest/gtest.h>

#include "agents/codex/storage/rollout_discovery.hpp"
#include "agents/codex/storage/session_listing.hpp"
#include "agents/codex/storage/storage_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// Stands in for reading rollout contents: summaries are empty, and a file's modification time
// serves as its last message time.
class PlainFacts final : public RolloutFacts {
public:
    RolloutSummary summarize_rollout(const std::string&, int64_t, uint64_t) const override { return {}; }
    int64_t rollout_last_message_ms(const std::string&, int64_t modified_ms, uint64_t,
                                    const CodexSessionMeta&) const override {
        return modified_ms;
    }
};

}  // namespace

// Discovery, thread files, stamps and the listing over a temporary copy of
// real Codex installs.
TEST(CodexStorageRealHome, EveryRolloutIsFoundAndListed) {
    tmtest::TempDir dir;
    if (!tmtest::copy_real_homes(dir.path() / "home") || !fs::is_directory(dir.path() / "home/.codex"))
        GTEST_SKIP() << "real homes not present";
    const fs::path home = dir.path() / "home/.codex";
    std::size_t files = 0;
    // The extension of "x.jsonl.zst" is just ".zst", so compressed rollouts are matched by the end
    // of the whole path.
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (e.is_regular_file() && (e.path().extension() == ".jsonl" || e.path().native().ends_with(".jsonl.zst")))
            ++files;

    CodexHomeSnapshot snap(home);
    ASSERT_EQ(snap.rollouts().size(), files);
    for (const RolloutEntry& e : snap.rollouts()) {
        EXPECT_FALSE(e.meta.id.empty()) << e.path;
        EXPECT_TRUE(rollout_sort_time(e).has_value()) << e.path;
        auto thread = snap.thread_rollout_files(e.path);
        ASSERT_TRUE(thread.has_value()) << thread.error();
        // The snapshot has to agree with a lookup that starts from the home, both here and for the
        // change stamp below.
        EXPECT_EQ(*thread, thread_rollout_files(home, e.path).value());
        EXPECT_NE(std::find(thread->begin(), thread->end(), e.path), thread->end());
        EXPECT_EQ(session_storage_files(snap, e.path), *thread);
        EXPECT_EQ(storage_change_stamp(snap, e.path), storage_change_stamp(home, e.path));
    }

    PlainFacts facts;
    auto listed = collect_codex_sessions(snap, true, true, facts);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::size_t in_entries = 0;
    for (const auto& entry : *listed) {
        // An entry may cover several files. One left out or listed twice would move this sum away
        // from the count of the walk.
        in_entries += entry.rollout_files.size();
        auto summary = codex_session_summary(entry, {}, nullptr, facts);
        ASSERT_TRUE(summary.has_value()) << summary.error();
        EXPECT_EQ(summary->id, entry.meta().id);
        // With empty summaries and no other source of titles passed in, the listing falls back to
        // its placeholder title.
        EXPECT_EQ(summary->title, "(untitled session)");
    }
    EXPECT_EQ(in_entries, files);
}
