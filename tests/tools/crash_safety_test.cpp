// Changes that must survive another process and a kill at any moment: two
// processes applying MCP changes to one file, a Skill change killed between
// any two of its steps (old state or new one after the next change), and the
// temporary files a killed write leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tools/mcp_write.hpp"
#include "tools/skill_executor.hpp"
#include "tools/skill_links.hpp"
#include "tools/staged_write.hpp"
#include "util/file_write.hpp"

namespace fs = std::filesystem;

namespace {

int wait_child(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

tallow::McpEdit put_server(const std::string& name) {
    tallow::McpServerInput def;
    def.command = "npx";
    def.args = {name};
    return {"claude", name, tallow::McpOp::put, def};
}

}  // namespace

// The second of two processes applying at once either waits and is refused
// as stale or lands on top; the first one's change is never lost. The first
// process holds still between its last check and its rename while the second
// one starts.
TEST(CrossProcess, TwoMcpAppliesNeverLoseAChange) {
    tmtest::IsolatedEnv env;
    const fs::path claude = env.home() / ".claude.json";
    tmtest::write_bytes(claude, "{\n  \"mcpServers\": {}\n}\n");
    auto first = tallow::apply_mcp({put_server("first")}, std::nullopt, true, {});
    auto second = tallow::apply_mcp({put_server("second")}, std::nullopt, true, {});
    ASSERT_TRUE(first && second);

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t parent = ::getpid();
    int renames = 0;
    tallow::set_staged_write_fault([&](std::string_view step) {
        // The configuration's own rename comes after its backup's.
        if (::getpid() == parent && step == "rename" && ++renames == 2) {
            (void)!::write(go[1], "x", 1);
            ::usleep(300'000);
        }
        return 0;
    });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pollfd p{go[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) ::_exit(9);
        auto r = tallow::apply_mcp({put_server("second")}, std::nullopt, false, second->stamps);
        ::_exit(r && !r->failed ? 0 : 1);
    }
    auto r = tallow::apply_mcp({put_server("first")}, std::nullopt, false, first->stamps);
    const int child_code = wait_child(child);
    tallow::set_staged_write_fault(nullptr);
    ::close(go[0]);
    ::close(go[1]);

    ASSERT_TRUE(r && !r->failed) << (r ? "failed" : r.error());
    const std::string text = tmtest::read_file(claude);
    EXPECT_NE(text.find("\"first\""), std::string::npos) << text;
    ASSERT_TRUE(child_code == 0 || child_code == 1) << child_code;
    if (child_code == 0) EXPECT_NE(text.find("\"second\""), std::string::npos) << text;
    // It started while the first held the lock, so its preview is out of date.
    EXPECT_EQ(child_code, 1);
}

// A Skill change killed after any step (before or after that step is on
// record, and inside a folder deletion) ends, once the next change has
// recovered it, in the old state or the new one: never a Skill only in its
// hidden backup, never a folder with half its files.
TEST(CrossProcess, SkillChangeKilledAnywhereEndsOldOrNew) {
    tmtest::IsolatedEnv env;
    const fs::path root = env.home() / "skills";
    const fs::path store = root / "store";
    const fs::path central = root / "central";

    auto build = [&] {
        fs::remove_all(root);
        tmtest::write_bytes(store / "adopted/SKILL.md", "---\nname: adopted\n---\n");
        tmtest::write_bytes(store / "adopted/notes.txt", "notes");
        tmtest::write_bytes(central / "adopted/SKILL.md", "---\nname: adopted\n---\n");
        tmtest::write_bytes(store / "gone/SKILL.md", "---\nname: gone\n---\n");
        for (int i = 0; i < 6; ++i) tmtest::write_bytes(store / "gone" / ("f" + std::to_string(i)), "x");
        fs::create_directory_symlink(central / "adopted", store / "linked");
    };
    std::vector<tallow::PlanOp> ops = tallow::replace_with_link_ops(store / "adopted", central / "adopted");
    ops.push_back(tallow::PlanOp::unlink(store / "linked", central / "adopted"));
    ops.push_back(tallow::PlanOp::delete_dir(store / "gone"));
    ops = tallow::order_plan_ops(ops);

    // Runs the change in a child killed at the `kill_at`-th hook call; 0 when
    // it ran to the end.
    auto run_killed_at = [&](int kill_at) {
        const pid_t child = ::fork();
        if (child == 0) {
            int calls = 0;
            auto tick = [&] {
                if (++calls == kill_at) ::_exit(7);
            };
            tallow::set_skill_step_hook([&](size_t, bool) { tick(); });
            tallow::set_skill_fs_fault([&](std::string_view step, const fs::path&) {
                if (step == "rmtree" || step == "move") tick();
                return 0;
            });
            auto r = tallow::apply_plan(ops, {});
            ::_exit(r ? 0 : 1);
        }
        return wait_child(child);
    };

    build();
    const auto old_state = tmtest::tree_contents(root);
    ASSERT_EQ(run_killed_at(-1), 0);
    const auto new_state = tmtest::tree_contents(root);
    ASSERT_NE(old_state, new_state);
    EXPECT_TRUE(std::any_of(new_state.begin(), new_state.end(),
                            [](const std::string& e) { return e.starts_with("store/adopted -> "); }))
        << ::testing::PrintToString(new_state);

    int kills = 0;
    for (int k = 1; k < 64; ++k) {
        build();
        const int code = run_killed_at(k);
        if (code == 0) break;
        ASSERT_EQ(code, 7) << k;
        ++kills;
        ASSERT_TRUE(tallow::recover_skill_plan()) << k;  // what the next change does first
        const auto state = tmtest::tree_contents(root);
        EXPECT_TRUE(state == old_state || state == new_state) << "killed at " << k << ": "
                                                               << ::testing::PrintToString(state);
    }
    EXPECT_GE(kills, static_cast<int>(2 * ops.size()));
    // Nothing left on record to replay.
    EXPECT_TRUE(tallow::recover_skill_plan());
    EXPECT_EQ(tmtest::tree_contents(root), new_state);
}

// Our own temporary files older than this process go when the next write to
// that folder starts; a link or folder under such a name, another program's
// file and a file of this process's own time stay.
TEST(CrossProcess, StaleTemporaryFilesGoWithTheNextWrite) {
    tmtest::IsolatedEnv env;
    const fs::path dir = env.home() / "conf";
    const fs::path target = dir / "config.toml";
    tmtest::write_bytes(target, "a = 1\n");

    // A write killed after its temporary file was flushed.
    const pid_t child = ::fork();
    if (child == 0) {
        tallow::set_staged_write_fault([](std::string_view step) {
            if (step == "rename") ::_exit(7);
            return 0;
        });
        (void)tallow::stage_file_write(target, "a = 2\n", false, {target, *tallow::mcp_file_stamp(target), "t"});
        ::_exit(0);
    }
    ASSERT_EQ(wait_child(child), 7);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tallowmere-")) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(tmtest::read_file(target), "a = 1\n");

    // The killed process ran before this one would start again.
    const fs::path outside = env.home() / "keep.txt";
    tmtest::write_bytes(outside, "keep");
    fs::create_symlink(outside, dir / ".tallowmere-link.tmp");
    fs::create_directory(dir / ".tallowmere-folder.tmp");
    tmtest::write_bytes(dir / "other-program.tmp", "x");
    tmtest::write_bytes(dir / ".tallowmere-fresh.tmp", "x");
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (const char* name : {".tallowmere-link.tmp", ".tallowmere-folder.tmp", "other-program.tmp"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, left[0].c_str(), old_times, 0), 0);
    ::utimensat(AT_FDCWD, outside.c_str(), old_times, 0);

    ASSERT_TRUE(tallow::stage_file_write(target, "a = 3\n", false, {target, *tallow::mcp_file_stamp(target), "t"}));
    EXPECT_EQ(tmtest::read_file(target), "a = 3\n");
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::is_symlink(dir / ".tallowmere-link.tmp"));
    EXPECT_EQ(tmtest::read_file(outside), "keep");
    EXPECT_TRUE(fs::is_directory(dir / ".tallowmere-folder.tmp"));
    EXPECT_TRUE(fs::exists(dir / "other-program.tmp"));
    EXPECT_TRUE(fs::exists(dir / ".tallowmere-fresh.tmp"));
}
