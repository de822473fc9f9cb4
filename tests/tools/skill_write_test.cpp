// Skill store changes below the commands: plan ordering and backup names, the
// managed-copy marker and fingerprint, links made and removed only as
// expected, the executor's rollback, and the lock after a fault. Failures come
// from links, markers and injected faults (tests run as root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"
#include "tools/skill_changes.hpp"
#include "tools/skill_editor.hpp"
#include "tools/skill_executor.hpp"
#include "tools/skill_links.hpp"
#include "tools/skill_plan.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using tallow::PlanOp;

namespace {

const std::string kEio = tallow::os_error_text(EIO);

struct FsFault {
    FsFault(std::string step, int err = EIO) {
        tallow::set_skill_fs_fault(
            [step, err](std::string_view s, const fs::path&) { return s == step ? err : 0; });
    }
    ~FsFault() { tallow::set_skill_fs_fault(nullptr); }
};

std::string kinds(const std::vector<tallow::PlanStep>& steps) {
    std::string out;
    for (const auto& s : steps) out += (out.empty() ? "" : ",") + s.kind;
    return out;
}

// Every entry below root with its kind (a link with its target); folder times,
// which any rename changes, are left out.
std::string entries(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else out.push_back(rel + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    std::string text;
    for (const auto& e : out) text += e + "\n";
    return text;
}

void write_skill(const fs::path& dir, const std::string& extra = "") {
    tmtest::write_bytes(dir / "SKILL.md", "---\nname: x\n---\n" + extra);
}

}  // namespace

TEST(SkillPlan, OrderStepsAndBackupNames) {
    const std::vector<PlanOp> ops{PlanOp::delete_dir("/s/a"), PlanOp::move("/s/b", "/s/.b.bak", true),
                                  PlanOp::delete_dir("/s/c"), PlanOp::unlink("/s/d", std::nullopt),
                                  PlanOp::move("/s/e", "/t/e", false), PlanOp::link("/s/e", "/t/e")};
    std::vector<tallow::PlanStep> steps;
    for (const auto& op : tallow::order_plan_ops(ops)) steps.push_back(tallow::step_for_op(op));
    EXPECT_EQ(kinds(steps), "backup,unlink,move,link,deleteDir,deleteDir");
    EXPECT_EQ(steps[4].path, "/s/a");
    EXPECT_EQ(steps[1].note, "deadLink");
    EXPECT_FALSE(steps[1].target);

    tmtest::TempDir t;
    fs::create_directories(t.path() / ".foo.quill-barrow-backup");
    fs::create_directories(t.path() / ".foo.quill-barrow-backup-2");
    fs::create_directory_symlink(t.path() / "nowhere", t.path() / ".foo.quill-barrow-backup-3");  // broken: free
    EXPECT_EQ(tallow::backup_path_for(t.path() / "foo"), t.path() / ".foo.quill-barrow-backup-3");
}

TEST(SkillPlan, FingerprintAndMarkerRules) {
    tmtest::TempDir t;
    const fs::path d = t.path() / "copy";
    fs::create_directories(d / "empty");
    EXPECT_EQ(*tallow::folder_fingerprint(d), "cbf29ce484222325");
    tmtest::write_bytes(d / "sub" / ".quill-barrow-link.json", "{}");  // deeper: counted
    const auto with_sub = *tallow::folder_fingerprint(d);
    EXPECT_NE(with_sub, "cbf29ce484222325");

    const std::string ok_kind = R"("kind":"quillbarrow/skill-copy")";
    const std::string rest = R"("original":"/src","source_fingerprint":"a","copy_fingerprint":"b","copy_path":")" +
                             d.string() + "\"";
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"{" + ok_kind + "," + rest + "}", true},
        {"{" + ok_kind + "," + rest + R"(,"extra":1})", true},
        {R"({"kind":"QuillBarrow/skill-copy",)" + rest + "}", false},
        {"{" + ok_kind + "," + rest + "," + ok_kind + "}", false},  // repeated member
        {R"({"kind":"quillbarrow/skill-copy","original":"","source_fingerprint":"a","copy_fingerprint":"b","copy_path":")" +
             d.string() + "\"}",
         false},
        {R"({"kind":"quillbarrow/skill-copy","original":"/src","source_fingerprint":1,"copy_fingerprint":"b","copy_path":")" +
             d.string() + "\"}",
         false},
        {"{" + ok_kind + R"(,"original":"/src","source_fingerprint":"a","copy_fingerprint":"b","copy_path":"/moved"})",
         false},
    };
    for (const auto& c : cases) {
        tmtest::write_bytes(d / ".quill-barrow-link.json", c.text);
        EXPECT_EQ(tallow::is_managed_copy(d).has_value(), c.valid) << c.text;
        // The root marker never changes the fingerprint.
        EXPECT_EQ(*tallow::folder_fingerprint(d), with_sub);
    }
    // A marker that is a link to a valid one is not accepted.
    tmtest::write_bytes(t.path() / "real-marker", cases[0].text);
    fs::remove(d / ".quill-barrow-link.json");
    fs::create_symlink(t.path() / "real-marker", d / ".quill-barrow-link.json");
    EXPECT_FALSE(tallow::is_managed_copy(d));
}

TEST(SkillLinks, ChainsAndGuardedRemoval) {
    tmtest::TempDir t;
    const fs::path body = t.path() / "body", other = t.path() / "other";
    write_skill(body);
    write_skill(other);
    // 15 links resolve, 16 do not.
    for (int n : {15, 16}) {
        const fs::path dir = t.path() / ("chain" + std::to_string(n));
        fs::create_directories(dir);
        fs::path prev = body;
        for (int i = n; i >= 1; --i) {
            fs::create_directory_symlink(prev, dir / std::to_string(i));
            prev = dir / std::to_string(i);
        }
        auto chain = tallow::follow_link_chain(dir / "1");
        EXPECT_EQ(chain.hops.size(), size_t(n));
        EXPECT_EQ(chain.target.has_value(), n == 15);
        // Without an expectation only a link that leads nowhere goes.
        EXPECT_EQ(tallow::remove_link_or_copy(dir / "1", std::nullopt).has_value(), n == 16);
    }
    const fs::path live = t.path() / "live", dead = t.path() / "dead";
    fs::create_directory_symlink("body", live);  // relative: joined to the link's folder
    fs::create_directory_symlink(t.path() / "gone", dead);
    EXPECT_EQ(tallow::follow_link_chain(live).target, t.path() / "body");

    struct Case {
        fs::path path;
        std::optional<fs::path> expected;
        std::string error;
    } cases[] = {
        {live, other, "Refusing to remove " + live.string() + ": it does not point at " + other.string()},
        {live, std::nullopt,
         "Refusing to remove " + live.string() +
             ": it still resolves to something. Use PointingAt when you know what it should point to."},
        {body, std::nullopt,
         "Refusing to remove " + body.string() + ": it is not a link, so there is no broken link to clean up"},
        {body, other, "Refusing to remove " + body.string() + ": it is not a link or a managed copy"},
    };
    for (const auto& c : cases) EXPECT_EQ(tallow::remove_link_or_copy(c.path, c.expected).error(), c.error);
    {
        FsFault fault("unlink");
        EXPECT_EQ(tallow::remove_link_or_copy(live, body).error(), "Failed to remove link: " + kEio);
    }
    EXPECT_TRUE(tallow::remove_link_or_copy(live, body));
    EXPECT_TRUE(tallow::remove_link_or_copy(dead, std::nullopt));
    EXPECT_FALSE(fs::exists(fs::symlink_status(live)));
    EXPECT_TRUE(fs::exists(body / "SKILL.md"));
}

TEST(SkillLinks, ManagedCopyWhenNoLinkCanBeMade) {
    tmtest::TempDir t;
    const fs::path src = t.path() / "src", store = t.path() / "store", at = store / "foo";
    write_skill(src);
    tmtest::write_bytes(src / "bin/run.sh", "echo\n");
    fs::permissions(src / "bin/run.sh", fs::perms(0755));
    {
        FsFault no_symlinks("symlink");
        ASSERT_TRUE(tallow::create_link(src, at));
    }
    ASSERT_FALSE(fs::is_symlink(fs::symlink_status(at)));
    EXPECT_EQ(fs::status(at / "bin/run.sh").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::last_write_time(at / "bin/run.sh"), fs::last_write_time(src / "bin/run.sh"));
    const std::string fp = *tallow::folder_fingerprint(src);
    EXPECT_EQ(*tallow::folder_fingerprint(at), fp);
    EXPECT_EQ(tmtest::read_file(at / ".quill-barrow-link.json"),
              "{\n  \"kind\": \"quillbarrow/skill-copy\",\n  \"original\": \"" + src.string() +
                  "\",\n  \"source_fingerprint\": \"" + fp + "\",\n  \"copy_fingerprint\": \"" + fp +
                  "\",\n  \"copy_path\": \"" + at.string() + "\"\n}");
    EXPECT_EQ(tallow::is_managed_copy(at), src);

    // A copy of something else is not removed; the copy of src is.
    EXPECT_EQ(tallow::remove_link_or_copy(at, t.path() / "else").error(),
              "Refusing to remove " + at.string() + ": it is a copy of " + src.string() + ", not of " +
                  (t.path() / "else").string());
    EXPECT_TRUE(tallow::remove_link_or_copy(at, src));
    EXPECT_FALSE(fs::exists(at));
    EXPECT_TRUE(fs::is_empty(store));

    // A source holding a link cannot be copied, and nothing is left behind.
    fs::create_directory_symlink(t.path(), src / "loop");
    FsFault no_symlinks("symlink");
    auto refused = tallow::create_link(src, at);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("it contains a nested link"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_empty(store));
}

TEST(SkillExecutor, RollsBackOrReportsWhatStays) {
    tmtest::TempDir t;
    // A plan's journal is written to the data folder while it runs: a folder
    // of the test's own, apart from the tree the test compares.
    tmtest::TempDir data;
    tmtest::ScopedEnv in_data("TALLOWMERE_DATA_DIR", data.path().c_str());
    const fs::path store = t.path() / "store", main = t.path() / "main";
    write_skill(store / "foo");
    write_skill(main / "foo");
    const std::string before = entries(t.path());

    // Replace foo by a link, then an operation fails: the link goes, the folder comes back.
    auto ops = tallow::replace_with_link_ops(store / "foo", main / "foo");
    ops.insert(ops.begin() + 2, PlanOp::link(store / "taken", main / "foo"));
    fs::create_directories(store / "taken");
    const std::string with_taken = entries(t.path());
    auto failed = tallow::apply_plan(ops, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Link target already exists: " + (store / "taken").string() + "\nRolled back, nothing changed.");
    EXPECT_EQ(entries(t.path()), with_taken);
    fs::remove(store / "taken");

    // A folder made by the plan is removed again once the move into it is undone.
    ops = {PlanOp::ensure_dir(t.path() / "new"), PlanOp::move(store / "foo", t.path() / "new/foo", false),
           PlanOp::link(store / "foo", t.path() / "missing")};
    failed = tallow::apply_plan(ops, {});
    EXPECT_EQ(failed.error(),
              "Link source is not a directory: " + (t.path() / "missing").string() + "\nRolled back, nothing changed.");
    EXPECT_EQ(entries(t.path()), before);

    // An undo that fails leaves a mixed state, named.
    {
        FsFault no_rmdir("rmdir");
        failed = tallow::apply_plan(ops, {});
    }
    EXPECT_EQ(failed.error(), "Link source is not a directory: " + (t.path() / "missing").string() +
                                  "\nRollback also failed — the tree is in a mixed state: RemoveDir { path: \"" +
                                  (t.path() / "new").string() + "\" }: Failed to remove " + (t.path() / "new").string() +
                                  ": " + kEio);
    fs::remove(t.path() / "new");

    // A failing deletion is never rolled back.
    ops = tallow::replace_with_link_ops(store / "foo", main / "foo");
    {
        FsFault no_delete("rmtree");
        failed = tallow::apply_plan(ops, {});
    }
    const fs::path backup = store / ".foo.quill-barrow-backup";
    EXPECT_EQ(failed.error(), "Failed to delete " + backup.string() + ": " + kEio + "\nAlready applied and NOT rolled back: " +
                                  (store / "foo").string() + ", " + (store / "foo").string());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store / "foo")));
    // The folder left the store whole, under a hidden name, before its removal failed.
    EXPECT_FALSE(fs::exists(backup));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store))
        if (e.path().filename().string().starts_with(".tallowmere-deleting-") && fs::exists(e.path() / "SKILL.md"))
            ++aside;
    EXPECT_EQ(aside, 1);

    // Deleting a tree removes links inside it, never what they lead to.
    fs::create_directories(backup);
    fs::create_directory_symlink(main, backup / "inner");
    auto done = tallow::apply_plan({PlanOp::delete_dir(backup)}, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->steps[0].done);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(main / "foo/SKILL.md"));

    // A move never replaces, even a broken link.
    fs::create_directory_symlink(t.path() / "gone", t.path() / "dead");
    EXPECT_EQ(tallow::move_entry(main / "foo", t.path() / "dead").error(),
              "Move target already exists: " + (t.path() / "dead").string());
}

TEST(SkillChanges, FaultUnderTheLockDisablesChanges) {
    // In a child process: the broken lock stays broken for the process.
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                tmtest::IsolatedEnv env;
                write_skill(env.home() / ".agents/skills/foo");
                const std::string store = (env.home() / ".claude/skills").string();
                const std::string body = (env.home() / ".agents/skills/foo").string();
                tallow::set_skill_change_probe([] { throw std::runtime_error("fault"); });
                auto first = tallow::toggle_skill("foo", store, body, true, true, std::nullopt, std::nullopt);
                tallow::set_skill_change_probe(nullptr);
                auto later = tallow::toggle_skill("foo", store, body, true, true, std::nullopt, std::nullopt);
                auto write =
                    tallow::write_skill_file(body, "SKILL.md", "x", tallow::file_rev(body + "/SKILL.md"), std::nullopt);
                ok = !first && first.error() == "Skill changes unavailable" && !later &&
                     later.error() == "Skill changes unavailable" && !write &&
                     write.error() == "Skill changes unavailable" && !fs::exists(store);
            }
            // _Exit runs no destructor: the scratch home goes before it.
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
