#include "agents/codex/storage/kept_rollouts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/codex/storage/rollout_meta.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

struct stat status_of_kept(const fs::path& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st;
}

}  // namespace

// A walk takes a file's kept record whole; the facts the listing keeps of the
// file afterwards are the ones it then looks up, in this process and the next,
// and a record started afresh (the file read again) drops them.
TEST(KeptRollouts, FactsKeptAfterTheWalkAreTheOnesLookedUp) {
    tmtest::IsolatedEnv env;
    const fs::path file = env.root() / "rollout.jsonl";
    tmtest::write_bytes(file, "{}\n");
    const struct stat st = status_of_kept(file);
    const FileStamp stamp = stamp_of(st);
    const std::string path = file.string();
    const CodexSessionMeta meta{"t1", "/w", "2026-01-01T00:00:00Z", std::nullopt, "p1"};
    const RolloutSummary summary{"first prompt", "named", 3};
    auto activity_ms = [&]() -> std::optional<uint64_t> {
        auto kept = kept_rollout_activity(path, stamp.modified_ms, stamp.size);
        if (!kept) return std::nullopt;
        return kept->ms;
    };

    reload_kept_rollouts();
    keep_rollout_meta(path, st, meta);
    keep_rollout_activity(path, stamp.modified_ms, stamp.size, KeptActivity{true, 5});
    EXPECT_EQ(activity_ms(), 5u);
    save_kept_rollouts();

    reload_kept_rollouts();  // as a new process
    EXPECT_FALSE(activity_ms()) << "not looked at by a walk yet";
    EXPECT_EQ(kept_rollout_meta(path, st), meta);
    EXPECT_EQ(activity_ms(), 5u);
    EXPECT_FALSE(kept_rollout_summary(path, stamp.modified_ms, stamp.size));
    keep_rollout_activity(path, stamp.modified_ms, stamp.size, KeptActivity{true, 9});
    keep_rollout_summary(path, stamp.modified_ms, stamp.size, summary);
    EXPECT_EQ(activity_ms(), 9u);
    EXPECT_EQ(kept_rollout_summary(path, stamp.modified_ms, stamp.size), summary);
    EXPECT_FALSE(kept_rollout_activity(path, stamp.modified_ms + 1, stamp.size));
    save_kept_rollouts();

    reload_kept_rollouts();
    EXPECT_EQ(kept_rollout_meta(path, st), meta);
    EXPECT_EQ(activity_ms(), 9u);
    EXPECT_EQ(kept_rollout_summary(path, stamp.modified_ms, stamp.size), summary);
    keep_rollout_meta(path, st, meta);
    EXPECT_FALSE(activity_ms());
    EXPECT_FALSE(kept_rollout_summary(path, stamp.modified_ms, stamp.size));
    reload_kept_rollouts();
}
