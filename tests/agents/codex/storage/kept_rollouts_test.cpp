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
    // A fact that grows or shrinks before another leaves that one as it was.
    for (uint64_t ms : {uint64_t{1767225600000}, uint64_t{4}}) {
        keep_rollout_activity(path, stamp.modified_ms, stamp.size, KeptActivity{true, ms});
        EXPECT_EQ(activity_ms(), ms);
        EXPECT_EQ(kept_rollout_summary(path, stamp.modified_ms, stamp.size), summary);
    }
    keep_rollout_meta(path, st, meta);
    EXPECT_FALSE(activity_ms());
    EXPECT_FALSE(kept_rollout_summary(path, stamp.modified_ms, stamp.size));
    std::optional<KeptActivity> beside = KeptActivity{true, 1};
    EXPECT_EQ(kept_rollout_meta(path, st, &beside), meta);
    EXPECT_FALSE(beside) << "a record started afresh keeps no activity to take beside its meta";
    reload_kept_rollouts();
}

// What a new process takes back is what was kept, whatever the texts hold:
// the usual forms and those with escapes, quotes, brackets or no text.
TEST(KeptRollouts, MetaAndActivityComeBackAsKept) {
    tmtest::IsolatedEnv env;
    struct Case {
        CodexSessionMeta meta;
        KeptActivity activity;
    };
    const Case cases[] = {
        {{"t1", "/w", "2026-01-01T00:00:00Z", std::nullopt, "p1"}, {true, 1767225600000}},
        {{"t2", "/home/ü/项目", std::nullopt, "parent", std::nullopt}, {false, 0}},
        {{"t3", "C:\\work\\\"q\"", "ts", "p", "s"}, {true, 7}},
        {{"t4", "/a,b]null[\"", std::nullopt, std::nullopt, std::nullopt}, {true, UINT64_MAX}},
        {{"", "", "", "", ""}, {false, 10}},
        {{"t6", "/tab\there\nline", "null", std::nullopt, "\u0001"}, {true, 0}},
    };
    std::vector<fs::path> files;
    reload_kept_rollouts();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        files.push_back(env.root() / ("rollout-" + std::to_string(i) + ".jsonl"));
        tmtest::write_bytes(files.back(), std::string(i + 1, '\n'));
        const struct stat st = status_of_kept(files.back());
        keep_rollout_meta(files.back().string(), st, cases[i].meta);
        keep_rollout_activity(files.back().string(), stamp_of(st).modified_ms, stamp_of(st).size, cases[i].activity);
    }
    save_kept_rollouts();
    reload_kept_rollouts();  // as a new process
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const struct stat st = status_of_kept(files[i]);
        // As a walk takes it: the activity beside the meta, in one look.
        std::optional<KeptActivity> beside;
        EXPECT_EQ(kept_rollout_meta(files[i].string(), st, &beside), cases[i].meta) << i;
        EXPECT_EQ(beside, cases[i].activity) << i;
        auto activity = kept_rollout_activity(files[i].string(), stamp_of(st).modified_ms, stamp_of(st).size);
        ASSERT_TRUE(activity) << i;
        EXPECT_EQ(activity->found, cases[i].activity.found) << i;
        EXPECT_EQ(activity->ms, cases[i].activity.ms) << i;
    }
    reload_kept_rollouts();
}

// A walk leaves a file's listing facts unread only when the record holds
// every one the listing asks for: of a compressed file, that is no activity.
TEST(KeptRollouts, FactsCountAsKeptWhenTheListingNeedsNoOther) {
    tmtest::IsolatedEnv env;
    struct Case {
        const char* name;
        bool activity, summary, kept;
    };
    const Case cases[] = {
        {"rollout-a.jsonl", true, true, true},       {"rollout-b.jsonl", false, true, false},
        {"rollout-c.jsonl", true, false, false},     {"rollout-d.jsonl.zst", true, true, true},
        {"rollout-e.jsonl.zst", false, true, true}, {"rollout-f.jsonl.zst", false, false, false},
    };
    const CodexSessionMeta meta{"t1", "/w", "2026-01-01T00:00:00Z", std::nullopt, "p1"};
    reload_kept_rollouts();
    for (const Case& c : cases) {
        const fs::path file = env.root() / c.name;
        tmtest::write_bytes(file, "{}\n");
        const struct stat st = status_of_kept(file);
        const FileStamp stamp = stamp_of(st);
        EXPECT_FALSE(kept_rollout_facts(file.string(), st)) << c.name << ": nothing kept yet";
        keep_rollout_meta(file.string(), st, meta);
        if (c.activity) keep_rollout_activity(file.string(), stamp.modified_ms, stamp.size, KeptActivity{true, 5});
        if (c.summary) keep_rollout_summary(file.string(), stamp.modified_ms, stamp.size, RolloutSummary{"p", "t", 1});
        EXPECT_EQ(kept_rollout_facts(file.string(), st), c.kept) << c.name;
    }
    reload_kept_rollouts();
}
