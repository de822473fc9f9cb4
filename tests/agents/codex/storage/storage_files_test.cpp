#include "agents/codex/storage/storage_files.hpp"

#include <gtest/gtest.h>

#include "storage_test_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tallow;

namespace {

// Adds five seconds to the file's own time instead of using the clock, so the new time differs
// even when the file was written in the same tick. Content and size stay the same.
void bump_mtime(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

}  // namespace

TEST(CodexStorageFiles, DatabasesForIdentitiesRolloutsOtherwise) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    tmtest::sql_exec(home / "state_3.sqlite", "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);");
    dir.write("state_3.sqlite-wal", "w");
    tmtest::sql_exec(home / "thread_history_2.sqlite", "CREATE TABLE thread_items (thread_id TEXT);");
    EXPECT_EQ(session_storage_files(home, "codex://x"),
              (std::vector<fs::path>{home / "state_3.sqlite", home / "state_3.sqlite-wal",
                                     home / "thread_history_2.sqlite"}));

    // Both rollouts carry thread id `t`, so asking for `b` returns `a` as well.
    const fs::path a = dir.write("sessions/rollout-2025-01-01T00-00-00-a.jsonl", tmtest::meta_line("t") + "\n");
    const fs::path b = dir.write("archived_sessions/rollout-2025-01-02T00-00-00-b.jsonl", tmtest::meta_line("t") + "\n");
    EXPECT_EQ(session_storage_files(home, b.string()), (std::vector<fs::path>{a, b}));
    // A rollout whose files are gone: the databases.
    EXPECT_EQ(session_storage_files(home, (home / "sessions/gone.jsonl").string()).size(), 3u);
    // Outside the history root: nothing.
    tmtest::TempDir other;
    // The thread id is `t` again, so it is the location that leaves this list empty.
    const fs::path out = other.write("o.jsonl", tmtest::meta_line("t"));
    EXPECT_TRUE(session_storage_files(home, out.string()).empty());

    CodexHomeSnapshot snap(home);
    for (std::string s : {std::string("codex://x"), b.string(), out.string()}) {
        EXPECT_EQ(session_storage_files(snap, s), session_storage_files(home, s)) << s;
        EXPECT_EQ(storage_change_stamp(snap, s), storage_change_stamp(home, s)) << s;
    }
}

TEST(CodexStorageFiles, StampFollowsEveryFileItCovers) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    const fs::path state = dir.write("state_3.sqlite", "s");
    const fs::path hist = dir.write("thread_history_2.sqlite", "h");
    const fs::path rollout = dir.write("sessions/r.jsonl", tmtest::meta_line("t") + "\n");
    tmtest::TempDir other;
    const fs::path out = other.write("o.jsonl", "x");
    // The outside path has no storage files, yet its stamp must still follow the databases. Of the
    // three, the second alone also depends on the rollout.
    const std::vector<std::string> sessions = {"codex://x", rollout.string(), out.string()};

    auto stamps = [&] {
        std::vector<uint64_t> v;
        for (const auto& s : sessions) v.push_back(storage_change_stamp(home, s));
        return v;
    };
    std::vector<uint64_t> before = stamps();
    EXPECT_EQ(stamps(), before);  // nothing changed, nothing moves
    EXPECT_NE(before[0], before[1]);

    // Takes the new stamps as the next baseline, so each step below is measured against the one
    // before it and not against the start.
    auto expect_all_changed = [&](const char* what) {
        std::vector<uint64_t> now = stamps();
        for (std::size_t i = 0; i < now.size(); ++i) EXPECT_NE(now[i], before[i]) << what << " " << sessions[i];
        before = now;
    };
    bump_mtime(state);
    expect_all_changed("state touched");
    // The WAL is empty: its appearance has to move the stamps, not its content.
    dir.write("thread_history_2.sqlite-wal", "");
    expect_all_changed("wal created");
    bump_mtime(hist);
    expect_all_changed("history touched");
    dir.write("state_4.sqlite", "");
    expect_all_changed("newer version");

    // The rollout's own change moves its stamp only.
    dir.write("sessions/r.jsonl", tmtest::meta_line("t") + "\nmore\n");
    // `before` dates from the `state_4.sqlite` step, so the rollout is all that has changed since.
    std::vector<uint64_t> now = stamps();
    EXPECT_EQ(now[0], before[0]);
    EXPECT_NE(now[1], before[1]);
    EXPECT_EQ(now[2], before[2]);
}

TEST(CodexStorageFiles, SnapshotStampsTakeTheDatabasesAsFirstLookedAt) {
    tmtest::TempDir dir;
    const fs::path home = dir.path();
    const fs::path state = dir.write("state_3.sqlite", "s");
    dir.write("thread_history_2.sqlite", "h");
    const fs::path rollout = dir.write("sessions/r.jsonl", tmtest::meta_line("t") + "\n");
    const std::vector<std::string> sessions = {"codex://x", rollout.string()};

    CodexHomeSnapshot snap(home);
    std::vector<uint64_t> first;
    // Has to run before the databases change below: these values are the view that `snap` must
    // keep giving.
    for (const auto& s : sessions) first.push_back(storage_change_stamp(snap, s));
    bump_mtime(state);
    dir.write("thread_history_2.sqlite-wal", "w");
    CodexHomeSnapshot later(home);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // The snapshot's one view of the databases; any later look sees the change.
        EXPECT_EQ(storage_change_stamp(snap, sessions[i]), first[i]) << sessions[i];
        EXPECT_NE(storage_change_stamp(later, sessions[i]), first[i]) << sessions[i];
        EXPECT_EQ(storage_change_stamp(later, sessions[i]), storage_change_stamp(home, sessions[i])) << sessions[i];
    }
    EXPECT_EQ(session_storage_files(later, "codex://x"), session_storage_files(home, "codex://x"));
    // A rollout the snapshot did not read is still looked at each time.
    dir.write("sessions/r.jsonl", tmtest::meta_line("t") + "\nmore\n");
    // The loop above showed this stamp still equal to `first[1]` after the databases changed, so
    // the difference can come from the rollout alone.
    EXPECT_NE(storage_change_stamp(snap, rollout.string()), first[1]);
}
